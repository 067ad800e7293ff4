// A FAT volume that dosfstools makes and checks and that mtools reads and fills.
#pragma once

#include <string>

#include "common/byte_view.h"
#include "support/disk/test_disk.h"
#include "support/filesys/tree.h"
#include "support/host.h"

struct FatFormat {
  const char* name;
  const char* options;  // Of mkfs.fat; without any, the image stays all zeros.
  uint32_t kib;
  uint32_t sectorSize = 512;
};

inline constexpr FatFormat kFat12 = {"Fat12", "-F 12", 1440};
inline constexpr FatFormat kFat16 = {"Fat16", "-F 16 -s 1", 4096};
inline constexpr FatFormat kFat32 = {"Fat32", "-F 32 -s 1", 34000};

class FatImage {
 public:
  explicit FatImage(const FatFormat& format) : disk(Format(format), format.sectorSize) {}

  const std::string& Path() const { return image_; }

  // Runs a command of mtools on the volume.
  std::string Tool(const std::string& tool, const std::string& arguments) const;
  void Fill(const Tree& tree) const;

  // What fsck.fat finds, and how the contents as mtools reads them differ from `expected`.
  std::string Faults(const Tree& expected) const;

  // The file's clusters, as "<2-5> <9>".
  std::string Chain(const std::string& name) const;

  template <class T>
  T Peek(uint64_t offset) const {
    return ByteView(disk.Peek(offset, sizeof(T))).Read<T>();
  }
  template <class T, class Change>
  void Patch(uint64_t offset, Change change) {
    T value = Peek<T>(offset);
    change(value);
    disk.Poke(offset, AsBytes(value));
  }

 private:
  std::string Format(const FatFormat& format) const;

  TempDir folder_;
  const std::string image_ = folder_ / "image";

 public:
  TestDisk disk;
};
