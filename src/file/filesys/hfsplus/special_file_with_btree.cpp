/*
 * Grows a B-tree file by a clump of nodes. AllocateNewUnusedNodesBunch first tries to add to the
 * present extents and, if that fails, moves the whole file to newly allocated blocks. Both ways
 * end in Adopt, which zeroes the space after the nodes and switches the file over. The logical
 * size is raised only afterwards.
 */
#include "file/filesys/hfsplus/special_file_with_btree.h"

#include <algorithm>
#include <utility>

#include "common/arithmetic.h"
#include "common/file_error.h"
#include "common/scope_exit.h"

namespace hfsplus {

SpecialFileWithBTree::SpecialFileWithBTree(Volume& volume, AllocationFile& allocation,
                                           ForkData& fork, ExtentsDescriptorArray extents)
    : SpecialFile(volume, fork, std::move(extents)), allocation_(allocation) {}

uint32_t SpecialFileWithBTree::BlocksPerNode() const {
  return std::max(1u, NodeSize() / volume_.Io().BlockSize());
}

uint32_t SpecialFileWithBTree::AllocateNewUnusedNodesBunch() {
  const uint64_t unit = volume_.Io().BlocksToBytes(BlocksPerNode());
  // A clump holds whole nodes and whole blocks. With nodes of 8192 and blocks of 4096 bytes, a
  // clump size of 10000 becomes 16384, which is 4 blocks and 2 nodes. A clump size of 0 gives one
  // unit.
  const uint64_t clump = std::max(unit, AlignUp(fork_.clumpSize, unit));
  const auto blocks = static_cast<uint32_t>(clump / volume_.Io().BlockSize());
  const auto nodes = static_cast<uint32_t>(clump / NodeSize());
  const size_t oldExtentCount = extents_.Extents().size();
  if (!RangeFits(TotalNodes(), nodes, UINT32_MAX) ||
      !RangeFits(extents_.TotalBlocks(), blocks, volume_.Header().totalBlocks) ||
      !(Extend(blocks) || Relocate(blocks))) {
    throw MakeError(FileError::DiskFull);
  }
  fork_.logicalSize += clump;
  if (extents_.Extents().size() != oldExtentCount + 1) {
    fork_.clumpSize = volume_.Header().dataClumpSize;
  }
  return nodes;
}

bool SpecialFileWithBTree::Extend(uint32_t blocks) {
  const auto added = allocation_.Allocate(extents_, blocks, BlocksPerNode());
  if (!added) {
    return false;
  }
  ScopeExit giveBack([&] { allocation_.Free(*added); });
  ExtentsDescriptorArray grown = extents_;
  grown.Add(*added);
  if (!CanHold(grown)) {
    return false;
  }
  Adopt(grown);
  giveBack.Dismiss();
  return true;
}

bool SpecialFileWithBTree::Relocate(uint32_t blocks) {
  const ExtentsDescriptorArray old = extents_;
  allocation_.CheckCanFree(old);
  const auto total = static_cast<uint32_t>(AlignUp(old.TotalBlocks() + blocks, BlocksPerNode()));
  const auto moved = allocation_.DefragmentAndAllocate(total, BlocksPerNode());
  if (!moved) {
    return false;
  }
  ScopeExit giveBack([&] { allocation_.Free(*moved); });
  if (!CanHold(*moved)) {
    return false;
  }
  // The loop below copies what the file's blocks hold, so nodes changed in memory must be written
  // to the old blocks first.
  WriteDirtyNodes();
  Bytes node(NodeSize());
  for (uint64_t index = 0; index < TotalNodes(); ++index) {
    Read(index * NodeSize(), node);
    volume_.Io().WriteData(*moved, index * NodeSize(), node);
  }
  Adopt(*moved);
  giveBack.Dismiss();
  // Comes last, because the old blocks are the file's own until Adopt has succeeded.
  allocation_.Free(old);
  return true;
}

// Makes the extents the file's own, with zeros after the present nodes.
void SpecialFileWithBTree::Adopt(const ExtentsDescriptorArray& extents) {
  VolumeIo& io = volume_.Io();
  // Goes past Write, which would refuse offsets beyond the logical size that has not been raised
  // yet.
  io.ZeroData(extents, uint64_t{TotalNodes()} * NodeSize(),
              io.BlocksToBytes(extents.TotalBlocks()));
  SaveOverflowExtents(extents);
  extents_ = extents;
  extents_.StoreIn(fork_);
}

}  // namespace hfsplus
