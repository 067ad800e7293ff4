#pragma once

#include "fdisk/ver2/simple_disk.h"

// A volume as it would be after its journal was replayed, while nothing has been written to it.
class JournalOverlay : public Fdisk::SimpleDisk {
 public:
  // Writes the replayed changes to the volume beneath.
  [[nodiscard]] virtual Common::Error Commit() = 0;

 protected:
  using SimpleDisk::SimpleDisk;
};
