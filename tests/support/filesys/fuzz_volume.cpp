/*
 * Stores a disk as its non-zero chunks, rebuilds one from arbitrary bytes, and drives a
 * file-system driver over it. After mounting, the root is backed up and then walked recursively:
 * entries are questioned, looked up, backed up and read, and with `write` some directories are
 * changed. Budgets shared by the whole walk keep the work for one input bounded, whatever sizes or
 * loops the volume claims to have.
 */
#include "support/filesys/fuzz_volume.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "common/byte_view.h"
#include "file/control.h"

namespace {

constexpr uint32_t kSmallestSector = 512;

struct PackedHeader {
  le32 sectorCount;
  uint8_t sectorSizeShift;  // Modulo 4, from 512 bytes.
};

// `index` counts chunks of 64 bytes from the start of the disk, whatever its sector size.
struct PackedChunk {
  le32 index;
  std::array<uint8_t, 64> bytes;
};

// Takes the first blocks of each backup and then cancels it.
class DiscardingSink final : public file_backup_sink, public file_backup_callback {
 public:
  std::unique_ptr<file_backup_stream> GetStream(BackupStreamKind) override {
    struct Stream : file_backup_stream {
      void Write(std::unique_ptr<raw_data>) override {}
    };
    return std::make_unique<Stream>();
  }
  void Progress(uint64_t) override {}
  // Answers no twelve times and yes from the thirteenth call on.
  bool IsCancelled() override { return --blocksLeft_ < 0; }
  BackupErrorAnswer HandleError(const Common::Error&, std::u16string_view) override { return {}; }

 private:
  int blocksLeft_ = 12;
};

// Adds the requests that go to the directory rather than to the entry itself.
void AskEverything(rio_dir& directory, i_dir::iterator& entry) {
  AskEverything(entry);
  PhysicalLocationRequest location;
  location.entry = &entry;
  directory.IOCTL(location);

  // As large as reparse data can be.
  Bytes reparse(16 * kKiB);
  const std::u16string name(entry.FileName());
  ReparsePointRequest link;
  link.name = name;
  link.buffer = reparse;
  directory.IOCTL(link);
}

void BackUp(rio_dir& directory, const file_identifier* entry) {
  DiscardingSink sink;
  BackupRequest request;
  request.parameters = {&sink, &sink};
  request.entry = entry;
  directory.IOCTL(request);
}

// One object serves the whole tree, so its two budgets hold across all directories and not for
// each.
class VolumeWalk {
 public:
  explicit VolumeWalk(bool write) : write_(write) {}

  // A directory is changed only after its own listing has ended and its names were looked up
  // again. Changes to its subdirectories, however, happen while it is still being listed. Since
  // the innermost directories finish first, they use up `changesLeft_` first.
  void Visit(rio_dir& directory, int depth) {
    std::vector<std::u16string> names;
    for (auto entry = directory.GetIterator(); entry && !entry->HasError() && entriesLeft_-- > 0;
         entry->Next()) {
      names.emplace_back(entry->FileName());
      VisitEntry(directory, *entry, depth);
      // Dropped before `Next`, so that only a failure to advance ends the listing.
      entry->TakeError();
    }
    for (const std::u16string& name : names) {
      directory.GetIterator(name);
    }
    if (write_ && changesLeft_-- > 0) {
      Change(directory, names);
    }
  }

 private:
  // The root has depth 0, so directories down to six levels below it are listed. This also ends
  // the descent into a directory that contains itself.
  static constexpr int kMaxDepth = 6;
  static constexpr int64_t kReadSize = 20'000;

  void VisitEntry(rio_dir& directory, i_dir::iterator& entry, int depth) {
    AskEverything(directory, entry);
    if (const auto identifier = entry.GetIdentifier()) {
      directory.GetIterator(identifier.get());
      BackUp(directory, identifier.get());
    }
    if (entry.FileType() != EntryKind::Directory) {
      if (const auto file = directory.OpenI(&entry, /*share=*/true)) {
        Read(*file);
      }
    } else if (const auto subdirectory = directory.OpenDir(&entry);
               subdirectory && depth < kMaxDepth) {
      Visit(*subdirectory, depth + 1);
    }
  }

  void Read(ri_file& file) {
    // A damaged size may have its top bit set; clearing it keeps the offsets below from being
    // negative.
    const auto size = static_cast<int64_t>(file.Size() & INT64_MAX);
    // Start, middle and last 20,000 bytes. A size of 50,001 gives 0, 25,000 and 30,001; the odd
    // offset also shifts the memory by one byte, so that unaligned buffers occur. For files up to
    // 20,000 bytes the last offset is 0.
    for (const int64_t offset : {int64_t{0}, size / 2, std::max<int64_t>(size - kReadSize, 0)}) {
      VolumeSectorRequest location;
      uint64_t done = 0;
      file.Seek(offset);
      file.Read(buffer_.Span().subspan(offset % 2), done);
      file.TakeError();
      // The location is asked for at a multiple of 512 bytes: 25,000 becomes 24,576.
      file.Seek(offset - offset % kSmallestSector);
      file.IOCTL(location);
      file.TakeError();
    }
    AllocationMapRequest map;
    map.length = kMiB;
    file.IOCTL(map);
  }

  // `new directory` comes first because the new file and the renamed entry go into it. The first
  // name is written to, the middle one moved and the last one removed. With one or two names the
  // moved entry is also the last, so its removal then meets a name that may be gone.
  void Change(rio_dir& directory, const std::vector<std::u16string>& names) {
    uint64_t done = 0;
    directory.CreateDir(u"new directory");
    if (const auto file = directory.Create(u"new directory/a new file", /*share=*/false)) {
      file->Write(buffer_.Span(), done);
    }
    if (names.empty()) {
      return;
    }
    if (const auto file = directory.OpenIO(names.front(), /*share=*/false)) {
      file->Write(buffer_.Span().subspan(1), done);
      file->Truncate(kReadSize / 2);
    }
    directory.Rename(names[names.size() / 2], u"new directory/moved");
    // The list does not tell files from directories, so both ways of removal are tried.
    directory.Remove(names.back());
    directory.RemoveDir(names.back());
  }

  const bool write_;
  int entriesLeft_ = 100;
  int changesLeft_ = 3;
  AlignedBuffer buffer_{kReadSize};
};

}  // namespace

void AskEverything(i_dir::iterator& entry) {
  using Entry = i_dir::iterator;
  // Calls the members from left to right, discards each result and takes the error before the next
  // call, so that no question sees the error of an earlier one.
  const auto ask = [&](auto... questions) {
    ((void((entry.*questions)()), entry.TakeError()), ...);
  };
  ask(&Entry::ShortName, &Entry::Size, &Entry::SizeOnDisk, &Entry::ModificationTime,
      &Entry::StatusChangeTime, &Entry::CreationTime, &Entry::AccessTime, &Entry::DOSAttributes,
      &Entry::UnixPermissions, &Entry::IsHidden, &Entry::OwnerID, &Entry::GroupID,
      &Entry::HardLinkCount, &Entry::DeviceMajor, &Entry::DeviceMinor, &Entry::InodeId,
      &Entry::SymbolicLinkTarget, &Entry::FileType, &Entry::FileName, &Entry::GetIdentifier);
  GetRawSecurityRequest security;
  entry.IOCTL(security);
  entry.TakeError();
}

Bytes PackVolume(const TestDisk& disk) {
  // 512 bytes are stored as 0 and 4096 as 3. Unpacking takes the shift modulo 4, so larger blocks
  // would not come back with their size.
  const PackedHeader header = {static_cast<uint32_t>(disk.GetSectorCount()),
                               static_cast<uint8_t>(Log2(disk.GetBlockSize() / kSmallestSector))};
  Bytes packed;
  Append(packed, AsBytes(header));
  for (uint64_t start = 0; start < disk.SizeInBytes(); start += kMiB) {
    const Bytes part = disk.Peek(start, std::min(kMiB, disk.SizeInBytes() - start));
    PackedChunk chunk;
    for (uint64_t offset = 0; offset < part.size(); offset += chunk.bytes.size()) {
      chunk.index = static_cast<uint32_t>((start + offset) / chunk.bytes.size());
      chunk.bytes = ByteView(part).Read<decltype(chunk.bytes)>(offset);
      // Chunks of zeros are left out, which works because unpacking starts from a disk of zeros.
      if (!IsAllZero(chunk.bytes)) {
        Append(packed, AsBytes(chunk));
      }
    }
  }
  return packed;
}

std::unique_ptr<TestDisk> UnpackVolume(ConstByteSpan packed) {
  const ByteView input(packed);
  // Input too short for a header counts as all zeros and gives a disk of one sector of 512 bytes.
  const auto header =
      input.size() < sizeof(PackedHeader) ? PackedHeader{} : input.Read<PackedHeader>();
  // Scanning the allocation table of a huge volume would pass for a hang.
  const uint32_t sectorSize = kSmallestSector << header.sectorSizeShift % 4;
  // At least one sector and at most 1 GiB, which is 2,097,152 sectors of 512 bytes.
  auto disk = std::make_unique<TestDisk>(
      std::clamp<uint64_t>(header.sectorCount, 1, kGiB / sectorSize), sectorSize);
  // An incomplete chunk at the end is ignored.
  for (uint64_t at = sizeof(header); input.Contains(at, sizeof(PackedChunk));
       at += sizeof(PackedChunk)) {
    const auto chunk = input.Read<PackedChunk>(at);
    // Indexes past the end are skipped. A disk is a whole number of sectors, hence of chunks, so a
    // chunk that starts inside it also ends inside.
    if (const uint64_t offset = chunk.index * chunk.bytes.size(); offset < disk->SizeInBytes()) {
      disk->Poke(offset, chunk.bytes);
    }
  }
  return disk;
}

void ExerciseVolume(DriverFactory factory, Fdisk::SimpleDisk& disk, bool write) {
  if (const auto root = MountFileSystem({factory}, disk, 0, disk.GetSectorCount())) {
    root->GetDriveSize();
    root->GetVolumeLabel();
    BackUp(*root, nullptr);
    VolumeWalk(write).Visit(*root, 0);
  }
}
