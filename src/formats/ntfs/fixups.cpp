#include "formats/ntfs/fixups.h"

#include <algorithm>

#include "common/byte_view.h"
#include "common/file_error.h"

namespace ntfs {
namespace {

constexpr size_t LastWordOfBlock(size_t block) {
  return (block + 1) * kFixupStride - sizeof(le16);
}

constexpr size_t SavedWordOfBlock(size_t arrayOffset, size_t block) {
  return arrayOffset + (block + 1) * sizeof(le16);
}

}  // namespace

bool HasValidUpdateSequenceArray(ConstByteSpan record, uint32_t minimumArrayOffset) {
  if (record.size() < kFixupStride)
    return false;
  const auto header = ByteView(record).Read<MultiSectorHeader>(0);
  return header.arrayCount == record.size() / kFixupStride + 1 &&
         header.arrayOffset >= minimumArrayOffset &&
         header.arrayOffset + header.arrayCount * sizeof(le16) <= LastWordOfBlock(0);
}

bool TryUnpatchRecord(ByteSpan record, uint32_t minimumArrayOffset) {
  if (!HasValidUpdateSequenceArray(record, minimumArrayOffset))
    return false;
  MutableByteView view(record);
  const size_t array = view.Read<MultiSectorHeader>(0).arrayOffset;
  const uint16_t number = view.Read<le16>(array);
  for (size_t block = 0; block < record.size() / kFixupStride; ++block) {
    if (view.Read<le16>(LastWordOfBlock(block)) != number)
      return false;
    view.Write(LastWordOfBlock(block), view.Read<le16>(SavedWordOfBlock(array, block)));
  }
  return true;
}

bool TryPatchRecord(ByteSpan record) {
  if (!HasValidUpdateSequenceArray(record, sizeof(MultiSectorHeader)))
    return false;
  MutableByteView view(record);
  const size_t array = view.Read<MultiSectorHeader>(0).arrayOffset;
  const le16 number = std::max<uint16_t>(static_cast<uint16_t>(view.Read<le16>(array) + 1), 1);
  view.Write(array, number);
  for (size_t block = 0; block < record.size() / kFixupStride; ++block) {
    view.Write(SavedWordOfBlock(array, block), view.Read<le16>(LastWordOfBlock(block)));
    view.Write(LastWordOfBlock(block), number);
  }
  return true;
}

void UnpatchRecord(ByteSpan record, uint32_t minimumArrayOffset) {
  if (!TryUnpatchRecord(record, minimumArrayOffset))
    throw MakeError(FileError::Corrupted);
}

void PatchRecord(ByteSpan record) {
  if (!TryPatchRecord(record))
    throw MakeError(FileError::Corrupted);
}

}  // namespace ntfs
