/*
 * Copies a volume sector by sector, whatever it contains, and at most corrects the geometry and
 * hidden sector count in its boot sector. CalculateParameters takes the description of the content
 * from the source, fits the volume's size to it and decides on that correction; Resize relies on
 * both results. The copy runs in either direction, depending on how the two places overlap.
 * Formatting only clears the head and tail of the volume.
 */
#include "resizer/fsnone/no_fs_processor.h"

#include <algorithm>
#include <optional>

#include "common/byte_view.h"
#include "common/endian.h"
#include "resizer/generic/copy_plan.h"
#include "resizer/generic/processor_factory.h"

namespace resizer {
namespace {

// What the boot sectors of FAT, HPFS and NTFS have in common.
struct BootSector {
  uint8_t jump;
  std::array<uint8_t, 23> beforeGeometry;
  le32 geometry;
  le32 hiddenSectors;
  std::array<uint8_t, 478> afterGeometry;
  le16 signature;
};
static_assert(sizeof(BootSector) == 512);

constexpr uint8_t kNearJump = 0xE9;
constexpr uint8_t kShortJump = 0xEB;
constexpr uint16_t kBootSignature = 0xAA55;

constexpr uint64_t kMinCopyBufferSectors = 64;
// A format clears the places where file systems and volume managers keep their signatures.
constexpr uint64_t kClearedHeadBytes = kMiB + 4 * kKiB;
constexpr uint64_t kClearedTailBytes = 128 * kKiB;

// Not exFAT: it must have zeros in these fields, and its boot region is checksummed.
bool HasBootGeometry(FSType type) {
  using enum FSType;
  return type == NTFS || type == HPFS || type == FAT16 || type == FAT32;
}

// Content of these types cannot be carried over to a volume with another sector size, even when
// the sizes divide evenly.
bool DependsOnSectorSize(FSType type) {
  return HasBootGeometry(type) || type == FSType::ExFAT || type == FSType::XFS;
}

class NoFSProcessor final : public FSProcessor {
 public:
  NoFSProcessor() { volumeId_ = {}; }

  FSType GetFSType() const override { return FSType::None; }
  // Without a known structure, each sector counts as a block.
  void ReadSuperblock() override { blockCount_ = fsSectors_; }
  void ReadControlStructures(uint32_t, const PartitionInformation*) override {}
  void ReadControlStructuresSnapshot() override {}
  void GetUsedBlocks(Bitmap&) override {}
  void CalculateParameters(const FSParameters& parameters, FSProcessor* source) override;
  void Resize(FSProcessor& source) override;
  void Format() override;
  void FixBootSector(const FSParameters& parameters) override;
  void StoreInformation(PartitionInformation& record) override;
  void LoadInformation(const PartitionInformation& record) override;

 private:
  void FitContent();
  void DecideBootFix(const FSParameters& parameters);
  bool PatchBootSector(MutableByteView sector) const;
  void PatchBootSectorInPlace();
  void CopyBackwards(FSProcessor& source);
  void CopyForwards(FSProcessor& source);

  PartitionInformation content_;           // What the sectors hold, as far as the caller has said.
  std::optional<uint32_t> hiddenSectors_;  // Set when the boot sector is to be corrected.
};

// The byte budget is converted to sectors, but large sectors still get a buffer of at least 64.
uint64_t CopyBufferSectors(uint32_t sectorSize) {
  return std::max(kCopyBufferBytes / sectorSize, kMinCopyBufferSectors);
}

void NoFSProcessor::CalculateParameters(const FSParameters& parameters, FSProcessor* source) {
  if (parameters.sectorsPerBlock > 1) {
    throw FormatImpossible();
  }
  if (source != nullptr) {
    // Must precede DecideBootFix, which looks at the type of the content.
    source->StoreInformation(content_);
    FitContent();
  } else {
    if (parameters.smallestLayout) {
      fsSectors_ = 1;
    }
    freeBlocks_ = fsSectors_;
  }
  blockCount_ = fsSectors_;
  DecideBootFix(parameters);
}

// Works in units of the larger of the two sector sizes.
void NoFSProcessor::FitContent() {
  const uint32_t unitBytes = std::max(sectorSize_, content_.sectorSize);
  if (unitBytes % sectorSize_ != 0 || unitBytes % content_.sectorSize != 0) {
    throw ResizeImpossible();
  }
  const uint32_t sourcePerUnit = unitBytes / content_.sectorSize;
  const uint32_t ownPerUnit = unitBytes / sectorSize_;
  // For a known file system, a block must also be a whole number of units, or it could not be
  // expressed in the larger sectors.
  if ((sectorSize_ != content_.sectorSize && DependsOnSectorSize(content_.fsType)) ||
      (content_.fsType != FSType::None && content_.sectorsPerBlock % sourcePerUnit != 0)) {
    throw SectorSizeMismatch();
  }
  const uint64_t units = DivideRoundingUp(content_.fsSectors, sourcePerUnit);
  // Dividing the own size first leaves out an incomplete unit at the end of the volume.
  if (fsSectors_ / ownPerUnit < units) {
    throw ResizeImpossible();
  }
  fsSectors_ = units * ownPerUnit;
  // Only a sector that begins a unit has an exact counterpart: in the same example 80 becomes 10,
  // while 81 is not carried over.
  if (content_.trackedSector < content_.fsSectors && content_.trackedSector % sourcePerUnit == 0) {
    trackedSector_ = content_.trackedSector / sourcePerUnit * ownPerUnit;
  }
}

void NoFSProcessor::Resize(FSProcessor& source) {
  // The content is already where it belongs, so only the boot sector may need a change.
  if (IsSamePlace(*this, source)) {
    PatchBootSectorInPlace();
    return;
  }
  StartCopy(fsSectors_);
  if (MustCopyBackwards(*this, source, fsSectors_)) {
    CopyBackwards(source);
  } else {
    CopyForwards(source);
  }
}

// Working from the end keeps an upward move from overwriting sectors that are still to be read.
// With a capacity of 100 and 250 sectors, the pieces start at 150, 50 and 0. The same sector
// numbers and counts serve both volumes, so their sector sizes must be equal.
void NoFSProcessor::CopyBackwards(FSProcessor& source) {
  const uint64_t capacity = CopyBufferSectors(sectorSize_);
  AlignedBuffer buffer = MakeCopyBuffer(*this, source, capacity * sectorSize_);
  for (uint64_t first = fsSectors_; first != 0;) {
    const uint64_t count = std::min(capacity, first);
    first -= count;
    source.Read(first, count, buffer.data());
    // The piece with the boot sector comes last and is patched in memory, which saves a second
    // write.
    if (first == 0) {
      PatchBootSector(buffer);
    }
    Write(first, count, buffer.data());
    ReportSectorsWritten();
  }
}

// Counts in units, so the sector sizes may differ. Each slot is filled, patched if it holds the
// start, and submitted; the ring's callback does the writing.
void NoFSProcessor::CopyForwards(FSProcessor& source) {
  const uint32_t unitBytes = std::max(sectorSize_, source.SectorSize());
  const uint32_t sourcePerUnit = unitBytes / source.SectorSize();
  const uint32_t ownPerUnit = unitBytes / sectorSize_;
  const uint64_t units = fsSectors_ / ownPerUnit;
  WriteRing ring(*this, source, CopyBufferSectors(unitBytes), unitBytes,
                 [this](const WriteRing::Slot& slot) {
                   Write(slot.first, slot.count, slot.data.data());
                   ReportSectorsWritten();
                 });
  for (uint64_t unit = 0; unit < units;) {
    const WriteRing::Slot& slot = ring.Acquire();
    const uint64_t count = std::min(slot.capacity, units - unit);
    // The source may end inside the last unit.
    const uint64_t sourceSectors =
        std::min(count * sourcePerUnit, source.FsSectors() - unit * sourcePerUnit);
    source.Read(unit * sourcePerUnit, sourceSectors, slot.data.data());
    // Clears what the source could not fill, so that no stale bytes of the slot are written. If
    // 1001 source sectors go into 126 units of 8, the last 7 sectors, 3584 bytes, are zeroed.
    FillBytes(slot.data.first(count * unitBytes).subspan(sourceSectors * source.SectorSize()), 0);
    if (unit == 0) {
      PatchBootSector(slot.data);
    }
    ring.Submit(unit * ownPerUnit, count * ownPerUnit);
    unit += count;
  }
  ring.Finish();
}

void NoFSProcessor::Format() {
  // The tail gets only what the head leaves, so the two do not overlap. With 512-byte sectors the
  // head is 2080 sectors and the tail 256, but a volume of 2200 has a tail of 120. The tail is
  // never longer than the head, so one buffer of zeros serves both.
  const uint64_t head = std::min(DivideRoundingUp(kClearedHeadBytes, sectorSize_), fsSectors_);
  const uint64_t tail =
      std::min(DivideRoundingUp(kClearedTailBytes, sectorSize_), fsSectors_ - head);
  const AlignedBuffer zeros(head * sectorSize_, sectorSize_);
  Write(0, head, zeros.data());
  if (tail != 0) {
    Write(fsSectors_ - tail, tail, zeros.data());
  }
}

void NoFSProcessor::FixBootSector(const FSParameters& parameters) {
  DecideBootFix(parameters);
  PatchBootSectorInPlace();
}

void NoFSProcessor::DecideBootFix(const FSParameters& parameters) {
  // Drops an earlier decision, so that a call that wants no correction really leaves the boot
  // sector alone.
  hiddenSectors_.reset();
  if (!parameters.keepGeometry && HasBootGeometry(content_.fsType)) {
    hiddenSectors_ = static_cast<uint32_t>(startSector_ - parameters.hiddenSectorsBase);
  }
}

// Answers whether the sector was changed. Without the signature and a jump instruction at the
// start, it is not taken for a boot sector and stays as it is.
bool NoFSProcessor::PatchBootSector(MutableByteView sector) const {
  if (!hiddenSectors_) {
    return false;
  }
  BootSector& boot = sector.At<BootSector>();
  if (boot.signature != kBootSignature || (boot.jump != kNearJump && boot.jump != kShortJump)) {
    return false;
  }
  boot.geometry = GetGeometryWord();
  boot.hiddenSectors = *hiddenSectors_;
  return true;
}

void NoFSProcessor::PatchBootSectorInPlace() {
  if (!hiddenSectors_) {
    return;
  }
  AlignedBuffer sector(sectorSize_, sectorSize_);
  Read(0, 1, sector.data());
  // Nothing is written back when the sector was not recognised.
  if (PatchBootSector(sector)) {
    Write(0, 1, sector.data());
  }
}

void NoFSProcessor::StoreInformation(PartitionInformation& record) {
  if (content_.fsType == FSType::None) {
    FSProcessor::StoreInformation(record);
    return;
  }
  // The description of the content is passed on, but the placement is this volume's own. The block
  // size is converted to its sectors: 8 of 512 bytes become 1 of 4096. Multiplying before dividing
  // keeps the result exact.
  record = content_;
  StorePlacement(record);
  record.sectorsPerBlock = content_.sectorsPerBlock * content_.sectorSize / sectorSize_;
}

void NoFSProcessor::LoadInformation(const PartitionInformation& record) {
  // Later calculations divide by the sector size, so a zero must not get past this point.
  if (record.sectorSize == 0 || record.fsSectors == 0) {
    throw InternalError("invalid FS NONE partition information");
  }
  content_ = record;
  sectorSize_ = record.sectorSize;
  fsSectors_ = record.fsSectors;
  blockCount_ = fsSectors_;
}

}  // namespace

std::unique_ptr<FSProcessor> CreateNoFSProcessor() {
  return std::make_unique<NoFSProcessor>();
}

void RegisterNoFSProcessor() {
  RegisterFSProcessor(FSType::None, CreateNoFSProcessor);
}

}  // namespace resizer
