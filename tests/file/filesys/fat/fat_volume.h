// A FAT volume that dosfstools makes and checks and that mtools reads and fills.
#pragma once

#include <algorithm>
#include <string>

#include "file/control.h"
#include "file/filesys/fat/fat_driver.h"
#include "formats/fat/directory_entry.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/filesys/tree.h"
#include "support/host.h"

struct FatFormat {
  const char* name;
  const char* options;
  uint32_t kib;
  uint32_t sectorSize = 512;
};

inline constexpr FatFormat kFat12 = {"Fat12", "-F 12", 1440};
inline constexpr FatFormat kFat16 = {"Fat16", "-F 16 -s 1", 4096};
inline constexpr FatFormat kFat32 = {"Fat32", "-F 32 -s 1", 34000};

class FatVolume {
 public:
  explicit FatVolume(const FatFormat& format) : disk(Format(format), format.sectorSize) {}

  std::unique_ptr<rio_dir> Mount() { return MountVolume(CreateFATDriver, disk); }

  // Runs a command of mtools on the volume.
  std::string Tool(const std::string& tool, const std::string& arguments) const {
    return RunChecked("MTOOLS_SKIP_CHECK=1 " + tool + " -i " + Quote(image_) + " " + arguments);
  }

  void Fill(const Tree& tree) const {
    const TempDir source;
    WriteHostTree(source.Path(), tree);
    RunChecked("find " + Quote(source.Path()) + " -exec touch -d @1700000000 {} +");
    Tool("mcopy", "-s -m " + Quote(source.Path()) + "/* ::/");
  }

  // What fsck.fat finds, and how the contents as mtools reads them differ from `expected`.
  std::string Faults(const Tree& expected) const {
    // A wrong long-name checksum is reported in the output only.
    const ToolResult check = RunTool("fsck.fat -n " + Quote(image_));
    if (check.exitCode != 0 || std::ranges::count(check.output, '\n') != 2) {
      return check.output + check.errors;
    }
    const TempDir target;
    Tool("mcopy", "-s -n :: " + Quote(target.Path()));
    return Differences(ReadHostTree(target.Path()), expected);
  }

  // The file's clusters, as "<2-5> <9>".
  std::string Chain(const std::string& name) const {
    const std::string line = Tool("mshowfat", Quote("::/" + name));
    return line.substr(line.find('<'), line.rfind('>') + 1 - line.find('<'));
  }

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
  std::string Format(const FatFormat& format) const {
    RunChecked("mkfs.fat -C --invariant " + std::string(format.options) + " " + Quote(image_) +
               " " + std::to_string(format.kib));
    return image_;
  }

  TempDir folder_;
  const std::string image_ = folder_ / "image";

 public:
  TestDisk disk;
};

inline std::string ShortNameOf(rio_dir& directory, std::u16string_view name) {
  const auto entry = directory.GetIterator(name);
  directory.ThrowIfError();
  return Utf16ToUtf8(entry->ShortName());
}
