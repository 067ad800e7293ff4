/*
 * Serves the sectors of a mounted volume from the backup, overlaid with those in its changes file.
 * The constructor loads the table at the end of that file into changed_, which maps each changed
 * sector to its file offset, and opens the archive named by the parameters at the start. New
 * sectors are written from dataEnd_ on, over the old table, so the file is complete again only
 * after the destructor has written a new table and trailer.
 */
#include "support/driver/mounted_disk.h"

#include <stdexcept>

#include "kernel/win/kov_divedir/mount/reader.h"
#include "resizer/backup/image_reader.h"

namespace {

constexpr size_t kTrailerSize = 16;

// A run of changed sectors that are stored back to back. It is copied to and from the file as it
// is, so these 24 bytes are the file's format.
struct TableEntry {
  uint64_t firstSector;
  uint64_t sectorCount;
  uint64_t fileOffset;
};

void Require(bool condition, const char* what) {
  if (!condition) {
    throw std::runtime_error(std::string("driver stand-in: ") + what);
  }
}

OVERLAPPED Position(uint64_t offset) {
  // Pointer shares its storage with Offset and OffsetHigh, so one assignment sets both halves of
  // the position.
  OVERLAPPED position{};
  position.Pointer = reinterpret_cast<void*>(offset);
  return position;
}

}  // namespace

MountedDisk::MountedDisk(const DriverStandIn::Device& device, const std::u16string& rawVolumeCopy)
    : MountedDisk(device, rawVolumeCopy, nullptr) {}

MountedDisk::MountedDisk(const DriverStandIn::Device& device, Fdisk::SimpleDisk& rawVolume)
    : MountedDisk(device, {}, &rawVolume) {}

// The handle is only borrowed and must stay open until the destructor has written through it.
MountedDisk::MountedDisk(const DriverStandIn::Device& device, const std::u16string& rawVolumeCopy,
                         Fdisk::SimpleDisk* rawVolume)
    : file_(device.changesFile.Get()) {
  LARGE_INTEGER size;
  Require(GetFileSizeEx(file_, &size), "no changes file");
  const Bytes content = ReadAt(0, size.QuadPart);
  const ByteView file(content);
  // The trailer holds the file's size in 8 bytes, then the table's size and the block size in 4
  // each.
  const ByteView trailer = file.From(file.size() - kTrailerSize);
  Require(AsText(content).starts_with("VSTA") && file.Read<uint32_t>(8) == device.volumeId &&
              trailer.Read<uint64_t>(0) == file.size(),
          "malformed changes file");
  blockSize_ = trailer.Read<uint32_t>(12);
  // In a file of 1000 bytes with two entries, the table starts at 1000 - 16 - 48 = 936 and the
  // loop ends at 984, where the trailer begins.
  dataEnd_ = file.size() - kTrailerSize - trailer.Read<uint32_t>(8);
  for (uint64_t offset = dataEnd_; offset + kTrailerSize < file.size();
       offset += sizeof(TableEntry)) {
    const auto entry = file.Read<TableEntry>(offset);
    for (uint64_t i = 0; i < entry.sectorCount; ++i) {
      changed_[entry.firstSector + i] = entry.fileOffset + i * blockSize_;
    }
  }
  OpenArchive(file, device.key, rawVolumeCopy, rawVolume);
}

void MountedDisk::OpenArchive(ByteView parameters, ConstByteSpan key,
                              const std::u16string& rawVolumeCopy, Fdisk::SimpleDisk* rawVolume) {
  Kernel::KovDivedir::Mount::ArchiveSource source;
  if (rawVolume != nullptr) {
    source.volume = rawVolume;
    source.sectorCount = rawVolume->GetSectorCount();
  }
  // A text whose length in UTF-16 units is at 32 precedes the file names, each of which has its
  // own length in front. After a text of 5 units the first length is at 44 and its name at 46.
  size_t offset = 34 + 2 * parameters.Read<uint16_t>(32);
  for (uint32_t i = 0; i < parameters.Read<uint32_t>(12); ++i) {
    const std::u16string name = parameters.ReadUtf16(offset + 2, parameters.Read<uint16_t>(offset));
    source.fileNames.push_back(rawVolumeCopy.empty() ? name : rawVolumeCopy + u"\\" + name);
    offset += 2 + 2 * name.size();
  }
  // The files of a volume read raw know no locks, and nothing else writes to them: the container
  // is opened as for a mount, without sharing.
  ThrowIfFailed(CreateBackupImageReader(
      Kernel::KovDivedir::Mount::ArchiveTraits(source).OpenArchive(/*forMount=*/rawVolume !=
                                                                   nullptr),
      reader_));
  if (!key.empty()) {
    ThrowIfFailed(reader_->SetRecoveredKey(key));
  }

  const auto volumeId = parameters.Read<uint32_t>(8);
  PartitionInformation information;
  resizer::PartitionImageParameters imageParameters;
  std::unique_ptr<VirtualPartitionImage> partition;
  ThrowIfFailed(reader_->GetPartitionImageParameters(volumeId, information, imageParameters));
  ThrowIfFailed(reader_->GetVirtualPartition(volumeId, partition, /*preload=*/false));
  lastSector_ = information.partitionSectors - 1;
  archived_ = std::move(partition);
}

MountedDisk::~MountedDisk() {
  std::vector<TableEntry> table;
  // The map is ordered by sector, so a run grows while both sector and offset continue it. With
  // 512-byte blocks, sectors 10 and 11 at offsets 1024 and 1536 share an entry; at 1024 and 4096
  // they need two.
  for (const auto& [sector, offset] : changed_) {
    if (!table.empty() && sector == table.back().firstSector + table.back().sectorCount &&
        offset == table.back().fileOffset + table.back().sectorCount * blockSize_) {
      ++table.back().sectorCount;
    } else {
      table.push_back({sector, 1, offset});
    }
  }
  Bytes tail;
  Append(tail, ElementBytes(table));
  // Taken while `tail` holds nothing but the table, because the trailer does not count towards the
  // table's size.
  const std::array<uint32_t, 2> sizes = {static_cast<uint32_t>(tail.size()), blockSize_};
  Append(tail, AsBytes(uint64_t{dataEnd_ + tail.size() + kTrailerSize}));
  Append(tail, AsBytes(sizes));
  WriteAt(dataEnd_, tail);
  // WriteFile on a synchronous handle leaves the file pointer after the last byte written, so this
  // cuts off the rest of a longer old file.
  SetEndOfFile(file_);
}

Bytes MountedDisk::ReadAt(uint64_t offset, size_t size) {
  Bytes bytes(size);
  DWORD done = 0;
  OVERLAPPED position = Position(offset);
  Require(ReadFile(file_, bytes.data(), size, &done, &position) && done == size, "read failed");
  return bytes;
}

void MountedDisk::WriteAt(uint64_t offset, ConstByteSpan data) {
  DWORD done = 0;
  OVERLAPPED position = Position(offset);
  Require(WriteFile(file_, data.data(), data.size(), &done, &position), "write failed");
}

void MountedDisk::WriteSector(uint64_t sector, ConstByteSpan data) {
  // emplace keeps an existing entry, so a sector that was changed before is overwritten in place
  // and only a new one takes space.
  const auto [entry, isNew] = changed_.emplace(sector, dataEnd_);
  WriteAt(entry->second, data);
  dataEnd_ += isNew ? data.size() : 0;
}

Common::Error MountedDisk::IoOp(Fdisk::IoOperation operation, uint64_t firstSector, void* buffer,
                                uint32_t count) {
  Require(RangeFits(firstSector, count, GetSectorCount()), "transfer beyond the disk");
  const ByteSpan bytes(static_cast<uint8_t*>(buffer), size_t{count} * blockSize_);
  const auto sectorAt = [&](uint64_t sector) {
    return bytes.subspan((sector - firstSector) * blockSize_, blockSize_);
  };
  if (operation == Fdisk::IoOperation::Write) {
    for (uint64_t sector = firstSector; sector < firstSector + count; ++sector) {
      WriteSector(sector, sectorAt(sector));
    }
  } else if (operation == Fdisk::IoOperation::Read) {
    // The archive may hold fewer sectors than the disk, and the zeros remain beyond its end. If it
    // has 90, a read of 8 from sector 86 takes 4 from it.
    FillBytes(bytes, 0);
    if (firstSector < archived_->GetSectorCount()) {
      const uint64_t stored = std::min<uint64_t>(count, archived_->GetSectorCount() - firstSector);
      ThrowIfFailed(archived_->ReadSectors(firstSector, bytes.first(stored * blockSize_)));
    }
    // This has to follow the archive's read, so that changed sectors replace the archived ones.
    for (auto entry = changed_.lower_bound(firstSector);
         entry != changed_.end() && entry->first < firstSector + count; ++entry) {
      CopyBytes(sectorAt(entry->first), ReadAt(entry->second, blockSize_));
    }
  }
  return {};
}

Bytes MountedDisk::Content() {
  Bytes content(GetSectorCount() * blockSize_);
  ThrowIfFailed(ReadSectors(0, content));
  return content;
}

// `content` must cover the whole disk. Sectors that are already equal are skipped and so add
// nothing to the changes file.
void MountedDisk::ChangeTo(ConstByteSpan content) {
  const Bytes before = Content();
  for (size_t offset = 0; offset < before.size(); offset += blockSize_) {
    const ConstByteSpan sector = content.subspan(offset, blockSize_);
    if (!EqualBytes(sector, ConstByteSpan(before).subspan(offset, blockSize_))) {
      WriteSector(offset / blockSize_, sector);
    }
  }
}
