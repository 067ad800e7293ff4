#pragma once

#include <string>

#include "support/host.h"

// A temporary folder that Wine also shows as a network share and as a volume without a letter.
class MappedFolder : public TempDir {
 public:
  MappedFolder();
  ~MappedFolder();

  // All without a final backslash.
  std::u16string DrivePath() const;       // Z:\tmp\...
  std::u16string UncPath() const;         // \\server\share
  std::u16string DevicePath() const;      // \Device\...
  std::u16string GlobalRootPath() const;  // \\?\GLOBALROOT\Device\...

 private:
  std::string name_;
};
