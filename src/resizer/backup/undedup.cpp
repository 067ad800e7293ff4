/*
 * Turns a stored chunk back into plain data, taking the blocks that the chunk lacks from an
 * outside store. Undedup decompresses, PlaceStoredBlocks copies what is there, and a single
 * FetchBlocks call gets the rest through pointers into the caller's buffer, which must outlive
 * them.
 */
#include "resizer/backup/undedup.h"

#include <algorithm>

#include "common/arithmetic.h"
#include "resizer/library/errors.h"

namespace resizer {

std::vector<BlockReference> PlaceStoredBlocks(ByteSpan plain, ConstByteSpan compressed,
                                              Compressor& decompressor) {
  const size_t blocks = plain.size() / kDedupBlockSize;
  const size_t bitmapBytes = DivideRoundingUp(blocks, 8);
  Bytes form(bitmapBytes + plain.size());
  const size_t formSize = decompressor.Process(compressed, form);
  const size_t digests = CountBits(form, 0, blocks);
  // Checked before the loop, which reads by the bitmap alone and could otherwise run past the
  // data. A chunk of 65536 bytes with 3 digests must give 2 bitmap bytes, 13 blocks of 4096 and
  // the 3 digests.
  if (formSize !=
      bitmapBytes + (blocks - digests) * kDedupBlockSize + digests * sizeof(BlockDigest)) {
    throw CorruptImage();
  }

  std::vector<BlockReference> missing;
  const uint8_t* next = form.data() + bitmapBytes;
  for (size_t block = 0; block < blocks; ++block) {
    uint8_t* const place = plain.data() + block * kDedupBlockSize;
    if (TestBit(form, block)) {
      missing.push_back({{}, place, kDedupBlockSize});
      std::copy_n(next, sizeof(BlockDigest), missing.back().digest.begin());
      next += sizeof(BlockDigest);
    } else {
      std::copy_n(next, kDedupBlockSize, place);
      next += kDedupBlockSize;
    }
  }
  return missing;
}

void Undedup(ByteSpan plain, ConstByteSpan compressed, Compressor& decompressor, DedupMode mode,
             DedupSource* source) {
  if (mode != DedupMode::Blocks) {
    if (decompressor.Process(compressed, plain) != plain.size()) {
      throw CorruptImage();
    }
    return;
  }
  const std::vector<BlockReference> missing = PlaceStoredBlocks(plain, compressed, decompressor);
  // A chunk without digests needs no source, so a null one is an error only below.
  if (missing.empty()) {
    return;
  }
  if (source == nullptr) {
    throw DedupInvalid();
  }
  source->FetchBlocks(missing);
}

}  // namespace resizer
