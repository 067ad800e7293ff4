/*
 * Reads and stores the extent records that continue a fork behind the eight extents in its fork
 * data. A seek with start block 0 leads to the fork's first record, and a walk ends as soon as the
 * key names another file or fork type. Reading joins the records into one list. Storing compares
 * the tree with the wanted list and changes just the records from the first difference on.
 */
#include "file/filesys/hfsplus/extents_overflow_file.h"

#include <vector>

#include "common/byte_view.h"

namespace hfsplus {
namespace {

bool IsOnFork(const BTree::Cursor& cursor, uint32_t fileId, ForkType type) {
  if (cursor.AtEnd()) {
    return false;
  }
  const auto key = ByteView(cursor.Key()).Read<ExtentKey>();
  return key.fileId == fileId && key.forkType == type;
}

uint32_t StartBlockAt(const BTree::Cursor& cursor) {
  return ByteView(cursor.Key()).Read<ExtentKey>().startBlock;
}

bool StoresRecord(const BTree::Cursor& cursor, const ExtentsDescriptorArray& extents,
                  size_t record) {
  return record < extents.RecordCount() &&
         StartBlockAt(cursor) == extents.StartBlockForRecord(record) &&
         EqualBytes(cursor.Data(), AsBytes(extents.ExtentRecordByIndex(record)));
}

}  // namespace

ExtentsOverflowFile::ExtentsOverflowFile(Volume& volume, AllocationFile& allocation)
    : SpecialFileWithBTree(volume, allocation, volume.Header().extentsFile,
                           FirstExtents(volume, volume.Header().extentsFile)) {
  Open(Size(), kExtentKeys);
}

bool ExtentsOverflowFile::CanHold(const ExtentsDescriptorArray& extents) const {
  return extents.RecordCount() <= 1;
}

ExtentsDescriptorArray ExtentsOverflowFile::ExtentsForFile(uint32_t fileId, ForkType type,
                                                           const ForkData& fork) {
  ExtentsDescriptorArray extents = FirstExtents(volume_, fork);
  if (extents.TotalBlocks() >= fork.totalBlocks) {
    return extents;
  }
  // Each record must start where the blocks so far end: after 100 blocks in the first eight
  // extents, at block 100. A gap ends the walk, so the result can be shorter than the fork's block
  // count.
  for (Cursor cursor = Seek(MakeExtentKey(type, fileId, 0));
       IsOnFork(cursor, fileId, type) && StartBlockAt(cursor) == extents.TotalBlocks();
       cursor.Next()) {
    extents.Add(ByteView(cursor.Data()).Read<ExtentRecord>(), volume_.Header().totalBlocks);
  }
  return extents;
}

void ExtentsOverflowFile::StoreExtents(uint32_t fileId, ForkType type,
                                       const ExtentsDescriptorArray& extents) {
  // A fork changes at its end, so most of its records can stay.
  size_t firstNew = 1;
  std::vector<uint32_t> outdated;
  for (Cursor cursor = Seek(MakeExtentKey(type, fileId, 0)); IsOnFork(cursor, fileId, type);
       cursor.Next()) {
    // After the first difference the rest is outdated as well. If record 2 of 1, 2 and 3 has
    // changed, firstNew stays at 2, and records 2 and 3 are deleted.
    if (outdated.empty() && StoresRecord(cursor, extents, firstNew)) {
      ++firstNew;
    } else {
      outdated.push_back(StartBlockAt(cursor));
    }
  }
  if (outdated.empty() && firstNew >= extents.RecordCount()) {
    return;
  }
  // Deletion comes first, because a changed record can keep its start block and so its key.
  Change([&] {
    for (const uint32_t startBlock : outdated) {
      DeleteRecord(MakeExtentKey(type, fileId, startBlock));
    }
    for (size_t record = firstNew; record < extents.RecordCount(); ++record) {
      AddRecord(MakeExtentKey(type, fileId, extents.StartBlockForRecord(record)),
                AsBytes(extents.ExtentRecordByIndex(record)));
    }
  });
}

}  // namespace hfsplus
