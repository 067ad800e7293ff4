// Archives of the builder's own for fuzz targets, which change them byte by byte: a random input
// seldom gets past the first check of an archive, but a few changed bytes in a sound one reach
// every reader behind it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "backup/crypt/encrypted_object.h"
#include "common/bytes.h"
#include "support/image/test_image.h"

struct MadeArchiveOptions {
  uint32_t points = 2;
  // Opens each later point; left out when the first has no password.
  std::u16string password;
  Crypto::EncryptionParameters encryption;
  bool withExtraFile = true;
  // The change tracker's state at each point, which the partitions' extra record stores keep.
  std::string trackingId;
  // Each point stores the partition anew, in random bytes, which leaves space to free when a
  // point goes; else each point changes a few bytes of the last one.
  uint64_t newSectors = 0;
  // Each point also stores some sectors of a hard disk, and the volume group that the disk and the
  // partition, a spanned volume with its extent table, belong to.
  bool withDisk = false;
  // Every third chunk of the partition holds zeros, which its map leaves out; each point has
  // others.
  bool zeroChunks = false;
};

// Points of one partition, of 96 sectors or `newSectors`, with every side area that a parent can
// have.
Bytes MakeArchive(const MadeArchiveOptions& options);
// The partition's content as the last point stores it.
Bytes MadeArchiveContent(uint32_t points);

// An input that begins with this picks one of the made archives by its next byte and changes it:
// each four bytes after that XOR their last into the place that their first three name, big-endian
// and modulo the archive's size, so that every byte of an archive up to 16 MiB can change.
inline constexpr uint8_t kPatchMark = 'P';
inline constexpr size_t kPatchSize = 4;

// The input as it is, or the archive that it patches. The archives are made only for an input
// that asks for one, so that what an input reaches is its own.
Bytes ArchiveFromInput(ConstByteSpan input, const std::vector<Bytes>& (*made)());
// Calls `change` with the place and the mask of each patch of such an input to an archive of
// `size` bytes.
void ForEachPatch(ConstByteSpan input, size_t size,
                  const std::function<void(size_t place, uint8_t mask)>& change);

// One partition of two sectors, zeros and then `sector`, behind a block-mapped chunk map in blocks
// of `blockSize` bytes, all encrypted under `key` (AES-128 or GOST), which `password` opens.
Bytes MakeEncryptedBlockMappedArchive(uint32_t blockSize, ConstByteSpan sector,
                                      std::u16string_view password,
                                      ConstByteSpan key = TestArchiveKey());

// An image as key recovery sees it, but with every stretched password record of its descriptor
// lowered to a key derivation that a fuzz target can afford: a stored descriptor may rightly ask
// for minutes of it. Records of the made archives are below the bound already.
class BoundedOpener final : public Crypto::EncryptedObjectOpener {
 public:
  static constexpr uint8_t kMostExponent = 6;
  static constexpr uint32_t kMostScryptBlocks = 16;  // r * p

  explicit BoundedOpener(Crypto::EncryptedObjectOpener& image) : image_(image) {}

  bool IsEncrypted() override { return image_.IsEncrypted(); }
  Common::Error GetEncryptionParameters(Bytes& descriptor) override;
  Common::Error SetRecoveredKey(ConstByteSpan key) override { return image_.SetRecoveredKey(key); }

 private:
  Crypto::EncryptedObjectOpener& image_;
};
