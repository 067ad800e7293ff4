#include "resizer/ntfs/resize/block_table.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "resizer/library/lznt1.h"
#include "resizer/ntfs/file.h"

namespace resizer::ntfs {
namespace {

void Grow(NumberArray& array, uint64_t count, uint64_t maximum) {
  NumberArray larger(count, maximum);
  for (uint64_t i = 0; i < array.Size(); ++i)
    larger.Set(i, array.Get(i));
  array = std::move(larger);
}

std::optional<uint64_t> Lookup(const std::map<PieceKey, uint64_t>& map, PieceKey key) {
  const auto found = map.find(key);
  return found == map.end() ? std::nullopt : std::optional(found->second);
}

void DecompressUnit(ByteSpan unit) {
  Ensure(IsPowerOfTwo(unit.size()) && unit.size() >= kMinCompressionUnitBytes &&
             unit.size() <= kMaxCompressionUnitBytes,
         "invalid size to decompress");
  const Bytes compressed(unit.begin(), unit.end());
  DecompressLZNT1(unit, compressed);
}

}  // namespace

// Appends the rows of one non-resident attribute.
class SourceBlockTable::StreamFiller {
 public:
  StreamFiller(SourceBlockTable& table, Bitmap& referenced)
      : table_(table), ratio_(table.ratio_), referenced_(referenced), firstRow_(table.Rows()) {}

  // Answers the VCN after the piece.
  uint64_t FillTableFromAttr(uint64_t holder, const Attribute& piece) {
    Ensure(!piece.IsResident(), "non-resident attribute expected #1");
    const PieceKey key{holder, piece.Header().id};
    const uint64_t firstVcn = piece.FirstVcn();
    if (pieces_++ == 0) {
      unit_ = GetCompressionUnit(piece, table_.source_.volume.ClusterBytes());
      Ensure(unit_ != 0, "invalid compression method");
      if (piece.HasCompressedSize())
        pieceWithSize_ = key;
    }

    Runlist runs(piece, table_.source_.volume.ClusterCount());
    while (const std::optional<Run> run = runs.GetRun()) {
      if (run->IsSparse()) {
        AddHole(*run);
        continue;
      }
      const bool beginsRow = table_.size_ % ratio_ == 0;
      if (beginsRow && AlignDown(run->vcn, ratio_) < firstVcn) {
        table_.sharedClusters_[ownerOfLastCluster_] = run->lcn;
      }
      AddData(*run);
    }
    Ensure(runs.CoversPiece(), "runlist got corrupted");
    if (AlignUp(firstVcn, ratio_) < runs.NextVcn())
      ownerOfLastCluster_ = key;
    return runs.NextVcn();
  }

  void FinishFillTable() {
    if (holeEndsInsideUnit_ && table_.size_ % ratio_ != 0)
      throw FullCopyingRequired();
    PadRowTo(0);
    if (unit_ > ratio_) {
      MarkUnitsOfSeveralRows();
    } else if (unit_ > 1) {
      MarkRowsOfWholeUnits();
    }
    if (pieceWithSize_ && pieces_ > 1) {
      table_.attributeClusters_[*pieceWithSize_] = table_.Rows() - firstRow_;
    }
  }

 private:
  void PadRowTo(uint64_t slot) {
    while (table_.size_ % ratio_ != slot)
      table_.Append(kNoBlock);
  }

  // Whole clusters of a hole take no row.
  void AddHole(const Run& run) {
    if (run.EndVcn() / ratio_ != run.vcn / ratio_)
      PadRowTo(0);
    holeEndsInsideUnit_ = run.EndVcn() % unit_ != 0;
  }

  void AddData(const Run& run) {
    if (holeEndsInsideUnit_)
      throw FullCopyingRequired();
    Ensure(table_.source_.usedClusters.FindClear(run.lcn, run.EndLcn()) == run.EndLcn(),
           "runlist and bitmap not match");
    Ensure(referenced_.FindSet(run.lcn, run.EndLcn()) == kNoBit, "block referenced twice");
    referenced_.SetRange(run.lcn, run.EndLcn(), true);
    PadRowTo(run.vcn % ratio_);
    for (uint64_t i = 0; i < run.length; ++i) {
      if (unit_ > ratio_ && (run.vcn + i) % unit_ == 0)
        unitStarts_.push_back(table_.Rows());
      table_.Append(run.lcn + i);
    }
  }

  void MarkUnitsOfSeveralRows() {
    const uint64_t rowsPerUnit = unit_ / ratio_;
    unitStarts_.push_back(table_.Rows());
    Ensure(unitStarts_.front() == firstRow_, "error in decompress map #1");
    for (size_t i = 0; i + 1 < unitStarts_.size(); ++i) {
      const uint64_t first = unitStarts_[i];
      const uint64_t end = unitStarts_[i + 1];
      Ensure(end - first <= rowsPerUnit, "error in decompress map #2");
      if (end - first == rowsPerUnit && table_.IsCompressedUnit(first * ratio_, unit_)) {
        table_.SetUnitCode(first, kContinuation + Log2(unit_));
        for (uint64_t row = first + 1; row < end; ++row)
          table_.SetUnitCode(row, kContinuation);
      }
    }
  }

  void MarkRowsOfWholeUnits() {
    for (uint64_t entry = firstRow_ * ratio_; entry < table_.size_; entry += unit_) {
      if (table_.IsCompressedUnit(entry, unit_)) {
        table_.SetUnitCode(entry / ratio_, kContinuation + Log2(unit_));
      }
    }
  }

  SourceBlockTable& table_;
  const uint32_t ratio_;
  Bitmap& referenced_;
  const uint64_t firstRow_;
  uint32_t unit_ = 1;
  uint64_t pieces_ = 0;
  std::optional<PieceKey> pieceWithSize_;
  PieceKey ownerOfLastCluster_;  // A cluster belongs to the piece that has its first VCN.
  bool holeEndsInsideUnit_ = false;
  std::vector<uint64_t> unitStarts_;
};

SourceBlockTable::SourceBlockTable(const SourceLayout& source, const TargetLayout& target,
                                   const Bitmap& records)
    : source_(source),
      ratio_(target.sectorsPerCluster / source.volume.SectorsPerCluster()),
      blocks_(target.required[0] * ratio_, source.volume.ClusterCount()) {
  Bitmap referenced(source.volume.ClusterCount());
  RecordBatch batch(source.volume);
  FileRecord record(source.volume);
  for (uint64_t number = records.FindSet(); number != kNoBit;
       number = records.FindSet(number + 1)) {
    record.Load(number, batch.Fetch(number));
    if (record.IsBaseRecord()) {
      File file(record);
      AddFile(file, referenced);
    }
  }
  Ensure(referenced == source.usedClusters, "found unrefernced blocks");
}

void SourceBlockTable::AddFile(File& file, Bitmap& referenced) {
  std::vector<std::pair<AttributeType, std::u16string>> streams;
  const auto note = [&](const Attribute& attribute) {
    if (!attribute.IsResident() && attribute.FirstVcn() == 0 &&
        RoleOf(file.Base().Number(), attribute) == StreamRole::Ordinary) {
      streams.emplace_back(attribute.Type(), attribute.Name());
    }
  };
  if (file.HasAttributeList()) {
    note(*file.FindAttr(AttributeType::AttributeList));
    for (const ListEntry& entry : file.ListEntries()) {
      if (entry.header->firstVcn == 0 && !entry.NamesTheList())
        note(file.FindAttr(entry));
    }
  } else {
    for (const Attribute attribute : file.Base())
      note(attribute);
  }

  for (const auto& [type, name] : streams) {
    StreamFiller filler(*this, referenced);
    file.EnumPieces(type, name, [&](const Attribute& piece) {
      return filler.FillTableFromAttr(file.HolderOf(piece).Number(), piece);
    });
    filler.FinishFillTable();
  }
}

// The required clusters are too few when a piece begins inside a new cluster.
void SourceBlockTable::Append(uint64_t block) {
  if (size_ == blocks_.Size()) {
    Grow(blocks_, AlignUp(size_ + size_ / 8 + 1, ratio_), source_.volume.ClusterCount());
  }
  blocks_.Set(size_++, block + 1);
}

void SourceBlockTable::SetUnitCode(uint64_t row, uint64_t code) {
  if (row >= unitCodes_.Size())
    Grow(unitCodes_, blocks_.Size() / ratio_, kMaxUnitCode);
  unitCodes_.Set(row, code);
}

bool SourceBlockTable::IsCompressedUnit(uint64_t first, uint64_t unit) const {
  return blocks_.Get(first) != 0 && blocks_.Get(first + unit - 1) == 0;
}

uint64_t SourceBlockTable::FirstBlock(uint64_t row) const {
  for (uint32_t slot = 0; slot < ratio_; ++slot) {
    if (const uint64_t block = Block(row, slot); block != kNoBlock)
      return block;
  }
  throw InternalError("empty destination block");
}

void SourceBlockTable::Decompress(uint64_t row, ByteSpan data) const {
  if (UnitCode(row) <= kContinuation)
    return;
  const uint64_t unit = uint64_t{1} << (UnitCode(row) - kContinuation);
  const uint64_t blockBytes = source_.volume.ClusterBytes();
  for (uint64_t slot = 0; slot < ratio_; slot += unit) {
    if (IsCompressedUnit(row * ratio_ + slot, unit)) {
      DecompressUnit(MutableByteView(data).Sub(slot * blockBytes, unit * blockBytes));
    }
  }
}

std::optional<uint64_t> SourceBlockTable::ClustersOfAttribute(PieceKey firstPiece) const {
  return Lookup(attributeClusters_, firstPiece);
}

std::optional<uint64_t> SourceBlockTable::BlockOfSharedCluster(PieceKey piece) const {
  return Lookup(sharedClusters_, piece);
}

}  // namespace resizer::ntfs
