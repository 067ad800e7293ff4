/*
 * Mounts disk images through the two entries of MountHandlers and compares the type name that the
 * mounted root answers. The volumes come from the host's formatting tools, with a fresh image for
 * each case. Random bytes and a failing first read must both give an empty name, and the request
 * log of the test disk then shows what the probe did to the disk.
 */
#include "file/filesys/probe/probe.h"

#include "file/control.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/host.h"

namespace {

// The type of the file system that a handler mounts; empty when it mounts none.
std::string MountedType(const MountHandler& handler, TestDisk& disk, uint64_t start = 0) {
  FileSystemNameRequest request;
  // The sector count runs from start to the end of the disk. Without a root the request keeps its
  // empty name.
  if (const auto root = MountFileSystem(handler, disk, start, disk.GetSectorCount() - start)) {
    root->IOCTL(request);
  }
  return Utf16ToUtf8(request.name);
}

TEST(Probe, FindsTheDriverOfAVolume) {
  struct Case {
    const char* format;
    const char* type;
    bool writable;
  };
  const Case kCases[] = {
      {"mkfs.fat -F 16", "FAT16", true},
      {"mkfs.fat -F 32", "FAT32", true},
      {"mkntfs -F -Q -q", "NTFS", true},
      {"mke2fs -q -t ext4 -O ^has_journal", "Ext4", true},
  };
  for (const auto& [format, type, writable] : kCases) {
    const TempDir folder;
    const std::string image = Quote(folder / "image");
    RunChecked("truncate -s 320M " + image + " && " + format + " " + image);
    TestDisk disk(folder / "image");
    EXPECT_EQ(MountedType(MountHandlers[0], disk), type);
    EXPECT_EQ(MountedType(MountHandlers[1], disk), writable ? type : "");
  }
}

TEST(Probe, MountsNeitherJunkNorAVolumeWhoseFirstSectorCannotBeRead) {
  TestDisk disk(RandomBytes(kMiB));
  EXPECT_EQ(MountedType(MountHandlers[0], disk, 7), "");
  EXPECT_EQ(disk.CountRequests(Fdisk::IoOperation::Write), 0u);

  // Drops the reads of the first probe, so that the list compared below holds the failed read of
  // sector 7 and nothing after it.
  disk.ClearRequests();
  disk.FailNth(1);
  EXPECT_EQ(MountedType(MountHandlers[0], disk, 7), "");
  EXPECT_EQ(disk.Requests(), (std::vector<TestDisk::Request>{{Fdisk::IoOperation::Read, 7, 1}}));
}

}  // namespace
