// Damages the metadata of the sample volume. The first byte chooses the operation and the second
// its variant; each further four are one of the sectors that a full read reads, an offset and a
// byte. A first byte of 250 or more brings a volume of its own instead, packed after the variant,
// such as one whose run lists a resize cuts over new records (make_corpus.py beside this file).
#include <cassert>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "common/checksum.h"
#include "common/file_error.h"
#include "file/filesys/ntfs/ntfs_driver.h"
#include "resizer/generic/operations.h"
#include "resizer/generic/processor_factory.h"
#include "resizer/library/errors.h"
#include "support/disk/test_snapshot.h"
#include "support/filesys/fuzz_volume.h"
#include "support/filesys/tree.h"
#include "support/ntfs_processor/harness.h"

namespace {

using namespace resizer;

constexpr uint64_t kDiskSectors = 12000;
constexpr uint8_t kOwnVolume = 250;

struct Sample {
  Sample() {
    const auto volume = NtfsSampleDisk();
    volumeSectors = volume->GetSectorCount();
    disk.Poke(0, volume->Content());
    filter = FilterKeeping(*volume, [](const std::string& path) { return path.back() % 3 != 1; });
    volume->ClearRequests();
    CheckedNtfs(*volume);
    std::set<uint64_t> read;
    for (const TestDisk::Request& request : volume->Requests()) {
      for (uint64_t i = 0; i < request.count; ++i)
        read.insert(request.firstSector + i);
    }
    metadata.assign(read.begin(), read.end());
  }

  TestDisk disk{kDiskSectors};
  uint64_t volumeSectors = 0;
  Bitmap filter;
  std::vector<uint64_t> metadata;
};

// What the file system driver reads of each file and directory, by path: its kind, size and digest.
using Contents = std::map<std::u16string, std::tuple<EntryKind, uint64_t, uint32_t>>;

// A damaged volume may claim huge sparse files or endless directories; past this the check
// gives up rather than comparing.
constexpr uint64_t kReadBudget = 64 * kMiB;
constexpr uint64_t kDirectoryCost = 4096;
constexpr size_t kMaxPathLength = 1000;

struct Reading {
  // Uses up the budget or throws.
  void Spend(uint64_t bytes) {
    if (bytes > budget)
      throw std::length_error("more to read than the check reads");
    budget -= bytes;
  }

  Contents contents;
  std::map<uint64_t, std::pair<uint64_t, uint32_t>> byInode;  // Each file is read once.
  uint64_t budget = kReadBudget;
};

std::pair<uint64_t, uint32_t> DigestFile(ri_file& file, Reading& reading) {
  Bytes buffer(64 * 1024);
  uint64_t size = 0;
  uint32_t digest = 0;
  for (uint64_t done = 1; done != 0; size += done) {
    file.Read(buffer, done);
    file.ThrowIfError();
    reading.Spend(done);
    digest = Crc32c({buffer.data(), done}, digest);
  }
  return {size, digest};
}

void ReadContents(i_dir& directory, const std::u16string& prefix, Reading& reading) {
  const auto entry = directory.GetIterator();
  directory.ThrowIfError();
  for (; !entry->HasError(); entry->Next()) {
    const std::u16string path = prefix + std::u16string(entry->FileName());
    const EntryKind kind = entry->FileType();
    entry->ThrowIfError();
    std::pair<uint64_t, uint32_t> content{};
    const uint64_t inode = entry->InodeId();
    if (kind == EntryKind::File && inode != 0 && reading.byInode.contains(inode)) {
      content = reading.byInode.at(inode);
    } else if (kind == EntryKind::File) {
      const auto file = directory.OpenI(entry.get(), /*share=*/true);
      directory.ThrowIfError();
      content = DigestFile(*file, reading);
      if (inode != 0)
        reading.byInode[inode] = content;
    } else if (kind == EntryKind::Directory) {
      if (prefix.size() > kMaxPathLength)
        throw std::length_error("deeper than the check reads");
      reading.Spend(kDirectoryCost);
      const auto subdirectory = directory.OpenDir(entry.get());
      directory.ThrowIfError();
      ReadContents(*subdirectory, path + u"/", reading);
    }
    if (!reading.contents.emplace(path, std::tuple{kind, content.first, content.second}).second)
      throw std::runtime_error("a name listed twice");
  }
  if (!entry->GetError().Is(FileError::EndOfFile))
    entry->ThrowIfError();
}

// None where the driver refuses the volume or it holds too much to read.
std::optional<Contents> ContentsOf(Fdisk::SimpleDisk& disk, uint64_t startSector) {
  try {
    Reading reading;
    ReadContents(*MountVolume(ntfs::CreateNTFSDriver, disk, startSector), u"", reading);
    return std::move(reading.contents);
  } catch (const Common::Error&) {
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

void Walk(TestDisk& disk, PartitionInformation& record, uint8_t variant) {
  Selector selector([](const std::string& path, BackupFileInfo& item) {
    AskEverything(item);
    return path.size() + item.ShortName().size() + item.HardLinkCount() == 20
               ? FileSelection::AskAboutContent
               : FileSelection::IncludeAndAskAboutContent;
  });
  TestSnapshot snapshot(disk);
  UsedBlocks used;
  FileSystemBitmaps bitmaps;
  Bitmap filter;
  if (variant % 2 == 0) {
    GetFilteredFileSystemBitmaps(&snapshot, record, used, true, bitmaps, 4, selector, 0, filter);
  } else {
    GetUsedBlocks(&snapshot, record, used, true);
    GetFileSystemBitmaps(&snapshot, record, used, true, bitmaps, 4);
  }
}

void Resize(TestDisk& disk, const PartitionInformation& source, uint8_t variant,
            const Bitmap& filter, bool compareContents) {
  // Only a volume of the input's own is compared, and it has no filter: all of it stays.
  std::optional<Contents> before;
  if (compareContents)
    before = ContentsOf(disk, source.startSector);
  PartitionInformation destination = NtfsPartition(disk, (variant & 8) != 0 ? 33 : 0);
  CopyPartition(destination, source,
                {.fsType = FSType::NTFS,
                 .sectorsPerBlock = 1U << variant % 7,
                 .smallestLayout = (variant & 16) != 0},
                (variant & 32) != 0 ? filter : Bitmap());
  destination.informationComplete = false;
  const Common::Error error = CatchErrors([&] { CheckFileSystem(destination); });
  // What passed the check before a resize passes it afterwards.
  assert(!error);
  // And the driver reads every file as before, where it read them before.
  assert(!before || ContentsOf(disk, destination.startSector) == before);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Sample kSample;
  if (size < 2)
    return 0;
  const bool ownVolume = data[0] >= kOwnVolume;
  std::unique_ptr<TestDisk> disk;
  if (ownVolume) {
    disk = UnpackVolume({data + 2, size - 2});
  } else {
    disk = kSample.disk.Clone();
    for (size_t edit = 2; edit + 4 <= size; edit += 4) {
      const size_t index = (data[edit] | (data[edit + 1] >> 1) << 8) % kSample.metadata.size();
      const size_t offset = data[edit + 2] | (data[edit + 1] & 1) << 8;
      disk->Poke(kSample.metadata[index] * 512 + offset, {&data[edit + 3], 1});
    }
  }
  const Bitmap filter = ownVolume ? Bitmap() : kSample.filter;

  PartitionInformation record = NtfsPartition(*disk, 0, ownVolume ? 0 : kSample.volumeSectors);
  const uint8_t variant = data[1];
  try {
    switch (data[0] % 5) {
      case 0: {
        CheckFileSystem(record, variant % 2 == 0 ? Bitmap() : filter);
        // A layout from the stored findings touches no disk.
        const uint64_t requests = disk->Requests().size();
        PartitionInformation layout = record;
        const Common::Error error = CalculatePartitionParameters(
            layout, record, {.fsType = FSType::NTFS, .sectorsPerBlock = 1U << variant % 7});
        assert(!error.Is(ResizerError::Internal) && disk->Requests().size() == requests);
        break;
      }
      case 1: {
        TestSnapshot snapshot(*disk, variant % 101, variant);
        InitSourceFSProcessor(NtfsPartition(snapshot), FSType::NTFS)
            ->ReadControlStructuresSnapshot();
        break;
      }
      case 2:
        Walk(*disk, record, variant);
        break;
      case 3:
        FixPartition(record, {.markDirty = true}, filter);
        break;
      default:
        Resize(*disk, record, variant, filter, ownVolume);
    }
  } catch (const Common::Error& error) {
    // Only the fix-up may have written before it met the damage.
    assert(data[0] % 5 == 3 || disk->CountRequests(Fdisk::IoOperation::Write) == 0);
    assert(error.Code() >> 16 == static_cast<uint32_t>(ResizerError::Internal) >> 16);
  }
  return 0;
}
