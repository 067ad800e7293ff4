/*
 * Cuts the used clusters of a source into blocks of the destination's cluster size and groups
 * these into parcels. The constructor walks the chains once and records which blocks hold data,
 * which begin a parcel, and which rank leads each cluster's group. The other methods only read
 * these records: Describe turns a block number into sectors to read, and ForEachParcel uses the
 * leaders to visit parcels in disk order.
 */
#include "resizer/fat/source_blocks.h"

#include <algorithm>

namespace resizer {

bool SourceBlocks::Parcel::IsContiguousFileData() const {
  const auto leavesGap = [](const Extent& one, const Extent& next) {
    return one.sector + one.count != next.sector;
  };
  return kind == Kind::FileData && std::ranges::adjacent_find(extents, leavesGap) == extents.end();
}

// At least one of split_ and merge_ is 1. Source clusters of 32 sectors and new ones of 8 give a
// split of 4, while 4 and 16 give a merge of 4. The root's numbers begin after those of the last
// rank, and Limit() needs them before the bitmaps can be sized.
SourceBlocks::SourceBlocks(const FatLayout& layout, const FatContent& content,
                           const FatLayout& destination)
    : layout_(layout),
      content_(content),
      table_(*content.table),
      blockSectors_(destination.sectorsPerCluster),
      split_(std::max(layout.sectorsPerCluster / blockSectors_, 1U)),
      merge_(std::max(blockSectors_ / layout.sectorsPerCluster, 1U)),
      rootBlock_(uint64_t{table_.UsedCount()} * split_),
      rootBlocks_(destination.isFat32 ? destination.ClustersForEntries(content.demand.rootEntries)
                                      : 0),
      blocks_(Limit()),
      parcels_(Limit()),
      leaders_(table_.UsedCount(), table_.UsedCount()) {
  InitReverseFAT();
  if (rootBlocks_ != 0) {
    blocks_.SetRange(rootBlock_, Limit(), true);
    parcels_.Set(rootBlock_);
  }
}

// A rank that no other points to begins a chain. Of these, the ones that hold data and are not
// directories are cut as files.
void SourceBlocks::InitReverseFAT() {
  Bitmap successors(table_.UsedCount());
  for (uint32_t rank = 0; rank < table_.UsedCount(); ++rank) {
    leaders_.Set(rank, rank);
    if (const uint32_t next = table_.Next(rank); CompactFat::IsRank(next)) {
      successors.Set(next);
    }
  }
  for (const auto& [first, liveSectors] : content_.liveSectors) {
    CutDirectory(first, liveSectors);
  }
  for (uint32_t rank = 0; rank < table_.UsedCount(); ++rank) {
    if (!successors.Test(rank) && table_.HoldsData(rank) &&
        !content_.directoryClusters.Test(rank)) {
      CutFile(rank);
    }
  }
}

// The whole chain gets `first` as leader, since a directory is one parcel. Only its live part
// makes blocks: 20 live sectors in blocks of 8 give three.
void SourceBlocks::CutDirectory(uint32_t first, uint32_t liveSectors) {
  table_.ForEachInChain(first, [&](uint32_t rank) { leaders_.Set(rank, first); });
  uint64_t block = uint64_t{first} * split_;
  parcels_.Set(block);
  for (uint32_t done = 0; done < liveSectors; done += blockSectors_, block = Step(block)) {
    blocks_.Set(block);
  }
}

void SourceBlocks::CutFile(uint32_t first) {
  uint32_t position = 0;
  uint32_t leader = first;
  table_.ForEachInChain(first, [&](uint32_t rank) {
    if (position++ % merge_ == 0) {
      leader = rank;
      // Slack at the end of the cluster makes no blocks: 32 sectors with 18 of slack leave 14,
      // which is two blocks of 8.
      const uint64_t sectors = layout_.sectorsPerCluster - content_.slackSectors.Get(rank);
      const uint64_t begin = uint64_t{rank} * split_;
      const uint64_t end = begin + DivideRoundingUp(sectors, blockSectors_);
      blocks_.SetRange(begin, end, true);
      parcels_.SetRange(begin, end, true);
    }
    leaders_.Set(rank, leader);
  });
}

// Inside a split cluster, and in the root, the next number follows directly. With a split of 4,
// block 9 leads to 10, but 11 is the last of rank 2 and leads to the first block of the next rank
// in the chain. Merged groups follow merge_ links instead.
uint64_t SourceBlocks::Step(uint64_t block) const {
  if (block >= rootBlock_ || (block + 1) % split_ != 0) {
    return block + 1;
  }
  auto rank = static_cast<uint32_t>(block / split_);
  for (uint32_t i = 0; i < merge_ && CompactFat::IsRank(rank); ++i) {
    rank = table_.Next(rank);
  }
  return CompactFat::IsRank(rank) ? uint64_t{rank} * split_ : kNoBlock;
}

uint64_t SourceBlocks::GetNextBlock(uint64_t block) const {
  const uint64_t next = Step(block);
  // `next` may be Limit() or kNoBlock, both beyond the bitmap, so the test goes through a window.
  return BitmapWindow{&blocks_}.Test(next) ? next : kNoBlock;
}

uint64_t SourceBlocks::BlockAt(uint32_t cluster) const {
  // A root in clusters is answered first, because its blocks are numbered at the end and not by
  // its rank.
  if (cluster == layout_.rootCluster) {
    return RootBlock();
  }
  const uint64_t block = uint64_t{table_.RankOf(cluster)} * split_;
  return blocks_.Test(block) ? block : kNoBlock;
}

void SourceBlocks::Describe(uint64_t firstBlock, Parcel& parcel) const {
  parcel.blocks = {firstBlock};
  parcel.extents.clear();
  auto rank = static_cast<uint32_t>(firstBlock / split_);
  const auto sectorOf = [&](uint32_t at) { return layout_.ClusterSector(table_.ClusterOf(at)); };

  if (firstBlock == rootBlock_) {
    parcel.kind = Parcel::Kind::Root;
  } else if (content_.directoryClusters.Test(rank)) {
    parcel.kind = Parcel::Kind::Directory;
    table_.ForEachInChain(rank, [&](uint32_t at) {
      parcel.extents.push_back({sectorOf(at), layout_.sectorsPerCluster});
    });
  } else {
    parcel.kind = Parcel::Kind::FileData;
    const uint32_t unit = blockSectors_ / merge_;
    // With a split of 4 and blocks of 8 sectors, block 10 is 16 sectors into the cluster of rank
    // 2. A merged block has one extent per source cluster, and fewer if the chain ends early.
    for (uint32_t i = 0; i < merge_ && CompactFat::IsRank(rank); ++i, rank = table_.Next(rank)) {
      parcel.extents.push_back({sectorOf(rank) + firstBlock % split_ * unit, unit});
    }
    return;
  }
  // Only directories and the root get here; their parcels take in the remaining blocks too.
  for (uint64_t block = GetNextBlock(firstBlock); block != kNoBlock; block = GetNextBlock(block)) {
    parcel.blocks.push_back(block);
  }
}

void SourceBlocks::ForEachParcel(Bitmap wanted, uint32_t firstCluster,
                                 const std::function<void(const Parcel&)>& visit) const {
  Parcel parcel;
  const auto offer = [&](uint64_t block) {
    if (wanted.Test(block)) {
      // Clusters with a common leader offer the same block repeatedly; clearing the bit in this
      // private copy makes the visit happen once.
      wanted.Clear(block);
      Describe(block, parcel);
      visit(parcel);
    }
  };
  if (rootBlocks_ != 0) {
    offer(rootBlock_);
  }
  const uint64_t firstRank = table_.RankOf(firstCluster);
  for (uint64_t i = 0; i < table_.UsedCount(); ++i) {
    const uint64_t leader = leaders_.Get((firstRank + i) % table_.UsedCount());
    for (uint32_t part = 0; part < split_; ++part) {
      offer(leader * split_ + part);
    }
  }
}

}  // namespace resizer
