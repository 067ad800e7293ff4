#pragma once

#include <memory>
#include <string>

#include "file/control.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/filesys/tree.h"
#include "support/host.h"

inline const std::string kExt2 = "-t ext2";
inline const std::string kExt4 = "-t ext4 -O ^metadata_csum,uninit_bg";

// An image file that mke2fs formatted over junk, and the other tools of e2fsprogs around it.
class ExtVolume {
 public:
  // Blocks have 1 KiB unless the options say otherwise. The tree lists no lost+found.
  explicit ExtVolume(const std::string& options, const Tree& tree = {}, uint64_t size = 8 * kMiB);

  // Mounts when not mounted. The tools unmount first.
  rio_dir& Root();
  void Unmount();
  TestDisk& Disk() { return *disk_; }
  std::unique_ptr<rio_file> Open(std::u16string_view path);
  std::unique_ptr<i_dir::iterator> Entry(std::u16string_view name);

  // Runs commands, one a line, in the folder of the image, and answers the output.
  std::string Debugfs(const std::string& commands);
  void PutHostFile(const std::string& name, ConstByteSpan content) const;
  // What `e2fsck -fn` objects to; empty for a sound volume.
  std::string Complaints();
  // `e2fsck -fyD`: replays the journal and builds the hashed indexes.
  void Repair();
  Tree ReadWithDriver();
  Tree ReadWithDebugfs();

 private:
  const TempDir folder_;
  const std::string image_ = folder_ / "image";
  std::unique_ptr<TestDisk> disk_;
  std::unique_ptr<rio_dir> root_;
};

void WriteAt(rio_file& file, uint64_t offset, ConstByteSpan data);
Bytes ReadAt(rio_file& file, uint64_t offset, uint64_t size);

#define EXPECT_HAS(text, part) EXPECT_PRED_FORMAT2(testing::IsSubstring, part, text)
