/*
 * Decides whether a page is an intact version 1 superblock or checkpoint. The page number in its
 * header and in its self reference must match its place, and the stored checksum must match the
 * one SelfChecksum computes.
 */
#include "formats/refs/v1_volume.h"

#include "common/byte_view.h"
#include "formats/refs/checksums.h"

namespace refs::v1 {
namespace {

template <class Block>
bool IsSelfChecked(ConstByteSpan page, uint64_t number) {
  if (page.size() != kPageSize) {
    return false;
  }
  const ByteView view(page);
  const auto stored = view.Read<Block>();
  const uint32_t offset = stored.selfReferenceOffset;
  // Bounding the offset here keeps the read below and the subspan in SelfChecksum inside the page.
  if (stored.header.page != number || stored.selfReferenceLength != sizeof(PageReference) ||
      offset < Block::kMinOffset || offset > kPageSize - sizeof(PageReference)) {
    return false;
  }
  const auto self = view.Read<PageReference>(offset);
  return self.page == number && self.checksumKind == kPageChecksumKind &&
         self.checksumLength == sizeof(uint64_t) && SelfChecksum(page, offset) == self.checksum;
}

}  // namespace

uint64_t SelfChecksum(ConstByteSpan page, uint32_t referenceOffset) {
  // A copy is zeroed because the page is read-only and contains its own checksum.
  Bytes covered(page.begin(), page.end());
  FillBytes(ByteSpan(covered).subspan(referenceOffset, sizeof(PageReference)), 0);
  return resizer::TableChecksum64(covered);
}

bool IsValidSuperblock(ConstByteSpan page, uint64_t number) {
  return IsSelfChecked<Superblock>(page, number);
}

bool IsValidCheckpoint(ConstByteSpan page, uint64_t number) {
  return IsSelfChecked<Checkpoint>(page, number);
}

}  // namespace refs::v1
