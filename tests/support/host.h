// The Linux machine that the tests run on: its files and its tools. This works in both builds;
// paths are always Linux paths. Failures throw std::runtime_error.
#pragma once

#include <string>

#include "common/bytes.h"

// A new folder that is removed with everything in it.
class TempDir {
 public:
  TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir();

  const std::string& Path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// A folder that holds at most `size` bytes, a memory file system of its own. It is mounted in the
// process's mount namespace, so the test must run in one of its own (run-wine --own-mounts).
class SmallFolder {
 public:
  explicit SmallFolder(uint64_t size);
  SmallFolder(const SmallFolder&) = delete;
  SmallFolder& operator=(const SmallFolder&) = delete;
  ~SmallFolder();

  const std::string& Path() const { return folder_.Path(); }
  // Fills it with a file until only `room` bytes are free.
  void FillUpTo(uint64_t room) const;
  // Removes that file again.
  void Unfill() const;

 private:
  TempDir folder_;
};

Bytes ReadHostFile(const std::string& path);
void WriteHostFile(const std::string& path, ConstByteSpan content);

// The path of a file of the source tree, such as "tests/data/x.img.xz".
std::string SourcePath(std::string_view relative);

// The path under which Wine shows a Linux path: /tmp/x is Z:\tmp\x.
std::u16string WindowsPath(std::string_view path);

struct ToolResult {
  int exitCode = 0;
  std::string output;
  std::string errors;
};

// Runs a bash command line (with pipefail) and waits for it. Throws when a tool is missing.
ToolResult RunTool(const std::string& command);
// The same for a command that must succeed; answers its standard output.
std::string RunChecked(const std::string& command);
// One word of a command line.
std::string Quote(std::string_view word);
