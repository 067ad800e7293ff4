// The FAT processor's changes to an existing volume: the fix-up after a restore, and the label.
#include <algorithm>

#include "common/bytes.h"
#include "resizer/fat/fs_fat.h"

namespace resizer {
namespace {

// Bounds the buffer of CopyActiveFat, whatever the size of the FAT.
constexpr uint64_t kFatCopyBytes = 4 * kMiB;

// Whether a sector that a FAT32 boot sector names can be what it is said to be.
bool IsSpareReservedSector(const FatLayout& layout, uint32_t sector) {
  // Sector 0 is the boot sector itself, and the FATs begin behind the reserved sectors. On FAT12
  // and FAT16 the bytes of these fields hold other data, so no number read from them counts.
  return layout.isFat32 && sector != 0 && sector < layout.reservedSectors;
}

}  // namespace

template <class Change>
void FATProcessor::ChangeBootSector(Change change, bool onlyIfChanged) {
  AlignedBuffer sector(sectorSize_);
  Read(0, 1, sector.data());
  // A copy from before the change, as `change` edits the buffer in place.
  const Bytes asFound(sector.Span().begin(), sector.Span().end());
  change(sector.Span());
  if (onlyIfChanged && EqualBytes(asFound, sector.Span())) {
    return;
  }
  Write(0, 1, sector.data());
  // Taken from the sector after the change, so the backup goes where the new contents say and
  // equals the main sector.
  const uint32_t backup = ByteView(sector).At<fat::BootSector32>().fat32.backupBootSector;
  if (IsSpareReservedSector(layout_, backup)) {
    Write(backup, 1, sector.data());
  }
}

void FATProcessor::FixBootSector(const FSParameters& parameters) {
  // With a filter the volume is read twice: this pass only reads and throws on damage while
  // nothing has been written, and Prune then reads again and deletes.
  if (filter_) {
    // Pruning writes as it goes, so damage has to be found beforehand.
    DoReadControlStructures({.mode = FatReadMode::Full});
  }
  if (!parameters.keepGeometry || parameters.markDirty) {
    ChangeBootSector(
        [&](ByteSpan sector) {
          if (!parameters.keepGeometry) {
            SetGeometry(sector, GetGeometryWord(),
                        static_cast<uint32_t>(startSector_ - parameters.hiddenSectorsBase));
          }
          if (parameters.markDirty) {
            SetDirtyFlag(sector, layout_.isFat32);
          }
        },
        parameters.keepSectorsPastFileSystem);
  }
  // A volume kept whole holds every FAT copy as its writer left it; a backup by used blocks stores
  // only the active one.
  if (filter_) {
    // No separate copying is needed on this branch, since Prune writes the FATs from the table.
    Prune();
  } else if (layout_.fatCount > 1 && !parameters.keepSectorsPastFileSystem) {
    CopyActiveFat();
  }
}

void FATProcessor::CopyActiveFat() {
  // At 512 bytes per sector a step is at most 8192 sectors, so a FAT of 20000 is copied in runs of
  // 8192, 8192 and 3616. A smaller FAT gets a buffer of just its own size.
  const uint64_t step = std::min<uint64_t>(layout_.fatSectors, kFatCopyBytes / sectorSize_);
  AlignedBuffer buffer(step * sectorSize_);
  for (uint64_t done = 0; done < layout_.fatSectors; done += step) {
    const uint64_t count = std::min(step, layout_.fatSectors - done);
    Read(layout_.FatStart(layout_.activeFat) + done, count, buffer.data());
    for (uint32_t copy = 0; copy < layout_.fatCount; ++copy) {
      if (copy != layout_.activeFat) {
        Write(layout_.FatStart(copy) + done, count, buffer.data());
      }
    }
  }
}

void FATProcessor::Prune() {
  // This read removes the dropped entries from the directories; the FATs on disk follow only with
  // the next call, from the table it leaves in memory.
  DoReadControlStructures({.mode = FatReadMode::Prune});
  Table().WriteFATs(*this, layout_);
  // Replaces the count that the read set, so that it reflects the data clusters still in the
  // table, with bad clusters counted as neither free nor data.
  freeBlocks_ = blockCount_ - badBlocks_ - Table().DataClusters().Count();

  AlignedBuffer sector(sectorSize_);
  const MutableByteView view(sector);
  Read(0, 1, sector.data());
  const uint32_t infoSector = view.At<fat::BootSector32>().fat32.fsInfoSector;
  if (!IsSpareReservedSector(layout_, infoSector)) {
    return;
  }
  Read(infoSector, 1, sector.data());
  // The sector is rewritten only if its signatures show that it holds this structure; anything
  // else there stays untouched.
  if (auto& info = view.At<fat::FsInfoSector>(); info.HasSignatures()) {
    info.freeClusters = static_cast<uint32_t>(freeBlocks_);
    Write(infoSector, 1, sector.data());
  }
}

void FATProcessor::SetVolumeLabel(const FSParameters& parameters) {
  if (parameters.label) {
    const fat::ShortName label = EncodeFatLabel(*parameters.label);
    DoReadControlStructures({.mode = FatReadMode::Shallow});
    // Has to follow the read, which sets the label to the one found on the volume.
    SetLabel(label);
    // From here on the root directory and the boot sector are written one after the other; a
    // cancel in between would leave them with different labels.
    DisableCancel();
    DoSetVolumeLabel(parameters.markDirty);
  } else if (parameters.markDirty) {
    ChangeBootSector([&](ByteSpan sector) {
      SetDirtyFlag(sector, layout_.isFat32);
      // Called inside the change, so cancelling stays possible during the read and ends just
      // before the write.
      DisableCancel();
    });
  }
}

void FATProcessor::DoSetVolumeLabel(bool markDirty) {
  const FatEntries root = AsFatEntries(content_.root.Span());
  // The demand includes an entry for the label even if the volume has none. A root of 512 entries,
  // all taken by files, needs 513 and is refused before anything is written.
  if (demand_.rootEntries > root.size()) {
    throw ResizeRequired();
  }
  const auto convert = [&](fat::DirectoryEntry& entry) {
    // Clusters stay where they are, so the relocation is the identity.
    return ConvertEntry(entry, layout_, Table(), Filter(), layout_.isFat32, std::identity());
  };
  // Source and destination are the same buffer: the root is rewritten in place with the new label.
  ConvertRootDirectory(root, root, convert, label_);
  TransferDirectory(*this, layout_, Fdisk::IoOperation::Write, content_.rootClusters,
                    content_.root.data());
  ChangeBootSector([&](ByteSpan sector) {
    IdentityOf(sector, layout_.isFat32).label = fat::BootSectorLabel(label_);
    if (markDirty) {
      SetDirtyFlag(sector, layout_.isFat32);
    }
  });
}

}  // namespace resizer
