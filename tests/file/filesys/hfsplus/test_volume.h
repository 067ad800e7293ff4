#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "file/control.h"
#include "file/filesys/hfsplus/layout.h"
#include "support/disk/test_disk.h"
#include "support/expect.h"
#include "support/filesys/tree.h"
#include "support/host.h"

namespace hfsplus {

// An image file, made and checked by the scripts in tests/oracle.
class TestVolume {
 public:
  // Takes the options of hfsplus_format.py.
  explicit TestVolume(const std::string& options = {}, uint32_t sectorSize = 512);

  // With the hand-laid files of hfsplus_format.py; Sample answers their contents.
  static constexpr char kWithSamples[] = "--samples .";
  Bytes Sample(std::string_view name) const { return ReadHostFile(folder / name); }

  std::unique_ptr<rio_dir> Mount();

  // Throws for a damaged volume; answers figures such as "catalog.depth".
  std::map<std::string, int> Check() const;

  VolumeHeader Header() const;
  void ChangeHeader(uint64_t offset, void (*change)(VolumeHeader&));
  uint64_t AlternateHeaderOffset() const { return disk->SizeInBytes() - kVolumeHeaderDistance; }

  uint64_t CountWrites() const { return disk->CountRequests(Fdisk::IoOperation::Write); }

  const TempDir folder;
  const std::string image = folder / "image";
  std::unique_ptr<TestDisk> disk;
};

std::string Oracle(std::string_view script);

// Each name as the format stores it, by the model of tests/oracle, which shares nothing with the
// driver. The list is written into `folder`.
std::vector<std::string> StoredForms(const TempDir& folder, const std::vector<std::string>& names);

// The iterator of an entry; throws when there is none.
std::unique_ptr<i_dir::iterator> Stat(rio_dir& directory, std::u16string_view name);

// The backup streams of an entry, by kind and in order. Throws the backup's error.
using Streams = std::vector<std::pair<int, Bytes>>;
Streams BackUp(rio_dir& directory, std::u16string_view name, uint32_t flags = 0);

// The names and values in the last of the streams, in order.
using Attributes = std::vector<std::pair<std::string, Bytes>>;
Attributes ExtendedAttributesIn(const Streams& streams);

}  // namespace hfsplus
