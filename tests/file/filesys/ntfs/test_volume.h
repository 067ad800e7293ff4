#pragma once

#include <memory>
#include <string>

#include "file/control.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/filesys/backup_streams.h"
#include "support/filesys/tree.h"
#include "support/ntfs/ntfs_image.h"

namespace ntfs {

// What tests/data/ntfs/make_features.py made. "plain" holds the content of the WOF-compressed and
// the compressed files, and "short" that of the encrypted ones.
const Bytes& FeaturesImage();

std::unique_ptr<rio_dir> Mount(TestDisk& disk);

// An image file that the driver and the tools take turns on.
class TestVolume {
 public:
  explicit TestVolume(const NtfsGeometry& geometry = {.bytes = 16 * kMiB})
      : image(geometry), disk(image.Path(), geometry.sectorSize) {}
  explicit TestVolume(ConstByteSpan content) : image(content), disk(image.Path()) {}

  // Mounts the volume unless it is mounted.
  rio_dir& Root();
  void Unmount();

  // These unmount the volume and judge it with independent tools: the metadata, and also that the
  // tools extract the tree and find its files by name.
  void ExpectSound();
  void ExpectHolds(const Tree& tree);

  NtfsImage image;
  TestDisk disk;

 private:
  std::unique_ptr<rio_dir> root_;
};

// These throw the error of the directory or file.
std::unique_ptr<i_dir::iterator> Stat(rio_dir& directory, std::u16string_view name);
std::unique_ptr<rio_dir> Subdirectory(rio_dir& directory, std::u16string_view name);
std::unique_ptr<rio_file> OpenFile(rio_dir& directory, std::u16string_view name);
Bytes SecurityOf(rio_dir& directory, std::u16string_view name);

// Reads the file at aligned and odd offsets, lengths and addresses.
void ExpectReadsInPieces(rio_dir& directory, std::u16string_view name, const Bytes& content);

Common::Error SetShortName(rio_dir& directory, std::u16string_view name,
                           std::u16string_view shortName);

// A sub-stream in the Win32 backup format.
Bytes NtStream(uint32_t id, uint32_t attributes, std::u16string_view name, ConstByteSpan data);

// The offset of the first copy of `pattern`; throws when there is none.
size_t OffsetOf(ConstByteSpan bytes, ConstByteSpan pattern);

}  // namespace ntfs
