#include "resizer/fat/compact_fat.h"

#include <algorithm>

#include "resizer/generic/fs_processor.h"

namespace resizer {
namespace {

// These count from an entry of all ones, whatever its width.
constexpr uint32_t kEndOfChainValues = 8;
constexpr uint32_t kMediaValues = 16;

constexpr uint32_t kFixedMediaEntry = 0xFFFFFFF8;

// The buffer through which a FAT is read or written. A FAT12 table always fits in one.
class FatChunk {
 public:
  explicit FatChunk(const FatLayout& layout)
      : bits_(layout.EntryBits()),
        sectors_(layout.isFat32 ? 127 : 126),
        buffer_(size_t{sectors_} * layout.sectorSize),
        view_(buffer_.Span()) {}

  uint32_t Sectors() const { return sectors_; }
  uint32_t Entries() const { return static_cast<uint32_t>(buffer_.size() * 8 / bits_); }
  ByteSpan Span() { return buffer_.Span(); }

  uint32_t AllOnes() const { return bits_ == 32 ? fat::kFat32EntryMask : (1U << bits_) - 1; }
  uint32_t BadMark() const { return AllOnes() - kEndOfChainValues; }

  uint32_t Get(uint32_t index) const {
    if (bits_ == 32) {
      return view_.Read<le32>(index * sizeof(le32)) & fat::kFat32EntryMask;
    }
    return bits_ == 16 ? view_.Read<le16>(index * sizeof(le16)).Value()
                       : fat::ReadFat12Entry(view_, index);
  }

  void Set(uint32_t index, uint32_t value) {
    if (bits_ == 32) {
      view_.Write(index * sizeof(le32), le32(value));
    } else if (bits_ == 16) {
      view_.Write(index * sizeof(le16), le16(static_cast<uint16_t>(value)));
    } else {
      fat::WriteFat12Entry(view_, index, value);
    }
  }

 private:
  const uint32_t bits_;
  const uint32_t sectors_;
  AlignedBuffer buffer_;
  const MutableByteView view_;
};

// Calls visit(cluster, successor) for each cluster in use until it answers false. The successor is
// a cluster or one of CompactFat's special values.
template <class Visit>
bool ScanFat(FSProcessor& volume, const FatLayout& layout, uint32_t copy, uint32_t& conditions,
             Visit visit) {
  FatChunk chunk(layout);
  const auto successorOf = [&](uint32_t value) {
    if (value - fat::kFirstCluster < layout.clusterCount) {
      return value - fat::kFirstCluster;
    }
    if (value < chunk.BadMark()) {
      return CompactFat::kInvalid;
    }
    return value == chunk.BadMark() ? CompactFat::kBad : CompactFat::kEnd;
  };

  const uint32_t sectors = layout.GetFATSectors(layout.clusterCount);
  const uint32_t endEntry = layout.clusterCount + fat::kFirstCluster;
  for (uint32_t done = 0, first = 0; done < sectors;
       done += chunk.Sectors(), first += chunk.Entries()) {
    volume.Read(layout.FatStart(copy) + done, std::min(chunk.Sectors(), sectors - done),
                chunk.Span().data());
    if (first == 0 &&
        (chunk.AllOnes() - chunk.Get(0) >= kMediaValues || chunk.Get(1) != chunk.AllOnes())) {
      conditions |= fat_condition::kNeedsRepair;
    }
    const uint32_t end = std::min(endEntry, first + chunk.Entries());
    for (uint32_t entry = std::max(first, fat::kFirstCluster); entry < end; ++entry) {
      const uint32_t value = chunk.Get(entry - first);
      if (value != fat::kFreeCluster && !visit(entry - fat::kFirstCluster, successorOf(value))) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

CompactFat::CompactFat(Bitmap used) : used_(std::move(used)), index_(used_) {
  const uint64_t count = index_.Rank(used_.Size());
  successors_.Init(count, count + kBias - 1);
}

std::unique_ptr<CompactFat> CompactFat::ReadFAT(FSProcessor& volume, const FatLayout& layout,
                                                bool compareCopies, uint32_t& conditions) {
  // Ranks are known only once the whole table has been seen.
  Bitmap used(layout.clusterCount);
  CompactMap stored(layout.clusterCount, 0, layout.clusterCount + kBias - 1);
  ScanFat(volume, layout, layout.activeFat, conditions, [&](uint32_t cluster, uint32_t successor) {
    used.Set(cluster);
    stored.Append(0, successor + kBias);
    return true;
  });
  const auto storedAt = [&](uint32_t rank) {
    return static_cast<uint32_t>(stored.GetValue(rank)) - kBias;
  };

  const auto equalsActive = [&](uint32_t copy) {
    uint32_t rank = 0;
    return ScanFat(volume, layout, copy, conditions,
                   [&](uint32_t cluster, uint32_t successor) {
                     return used.Test(cluster) && storedAt(rank++) == successor;
                   }) &&
           rank == stored.Size();
  };
  for (uint32_t copy = 0; compareCopies && layout.mirrored && copy < layout.fatCount; ++copy) {
    if (copy != layout.activeFat && !equalsActive(copy)) {
      conditions |= fat_condition::kDifferentFatCopies;
      break;
    }
  }

  auto table = std::make_unique<CompactFat>(std::move(used));
  for (uint32_t rank = 0; rank < table->UsedCount(); ++rank) {
    const uint32_t successor = storedAt(rank);
    if (!IsRank(successor)) {
      table->SetNext(rank, successor);
    } else if (table->IsUsed(successor)) {
      table->SetNext(rank, table->RankOf(successor));
    }
  }
  return table;
}

void CompactFat::WriteFATs(FSProcessor& volume, const FatLayout& layout) const {
  FatChunk chunk(layout);
  const auto entryOf = [&](uint32_t successor) {
    switch (successor) {
      case kEnd:
        return chunk.AllOnes();
      case kBad:
        return chunk.BadMark();
      case kInvalid:
        return fat::kFreeCluster;
      default:
        return ClusterOf(successor) + fat::kFirstCluster;
    }
  };

  // One copy is finished before the next is touched.
  for (uint32_t copy = 0; copy < layout.fatCount; ++copy) {
    uint64_t cluster = used_.FindSet();
    uint32_t rank = 0;
    for (uint64_t done = 0, first = 0; done < layout.fatSectors;
         done += chunk.Sectors(), first += chunk.Entries()) {
      FillBytes(chunk.Span(), 0);
      if (first == 0) {
        chunk.Set(0, kFixedMediaEntry);
        chunk.Set(1, fat::kEndOfChain);
      }
      for (; cluster < first + chunk.Entries() - fat::kFirstCluster;
           cluster = used_.FindSet(cluster + 1)) {
        chunk.Set(static_cast<uint32_t>(cluster + fat::kFirstCluster - first),
                  entryOf(Next(rank++)));
      }
      volume.Write(layout.FatStart(copy) + done,
                   std::min<uint64_t>(chunk.Sectors(), layout.fatSectors - done),
                   chunk.Span().data());
      volume.ReportSectorsWritten();
    }
  }
}

Bitmap CompactFat::ToClusterBitmap(const Bitmap& ranks) const {
  const auto end = static_cast<uint32_t>(ranks.SetBitsEnd());
  Bitmap clusters(end == 0 ? 1 : ClusterOf(end - 1) + 1);
  for (uint64_t rank = ranks.FindSet(); rank != kNoBit; rank = ranks.FindSet(rank + 1)) {
    clusters.Set(index_.Select(rank));
  }
  return clusters;
}

Bitmap CompactFat::DataClusters() const {
  Bitmap clusters = used_;
  ForEachUsed([&](uint32_t rank, uint32_t cluster) {
    if (!HoldsData(rank)) {
      clusters.Clear(cluster);
    }
  });
  return clusters;
}

}  // namespace resizer
