#pragma once

#include <map>
#include <memory>

#include "file/file.h"
#include "kernel/win/kov_divedir/mount/changes_file_format.h"

namespace Kernel::KovDivedir::Mount {

// The sectors written to a volume, kept in its changes file; all others come from ReadSource.
// Buffers hold whole sectors inside the volume. One object serves one thread at a time.
class ChangedRegionStorage {
 public:
  virtual ~ChangedRegionStorage() = default;

  [[nodiscard]] Common::Error Read(uint64_t firstSector, ByteSpan buffer);
  // Sectors that were written before are overwritten in place. Unseals the file.
  [[nodiscard]] Common::Error Write(uint64_t firstSector, ConstByteSpan data);
  // Seals the file with the region table and the trailer, unless it is sealed.
  [[nodiscard]] Common::Error WriteRegionsTable();

  // Whether anything was to be written, whether or not it landed.
  bool WasWritten() const { return wasWritten_; }

  // The first region that overlaps the sectors [first, end); null when none does.
  const ChangedRegion* FindOverlappingRegion(uint64_t first, uint64_t end) const;

 protected:
  enum class Start {
    New,       // The file ends with its parameter record.
    Existing,  // The file is sealed. One that does not fit the volume throws FileError::Corrupted.
  };

  ChangedRegionStorage(std::unique_ptr<rio_file> file, Start start, uint32_t sectorSize,
                       uint64_t sectorCount);

  virtual Common::Error ReadSource(uint64_t firstSector, ByteSpan buffer) = 0;

 private:
  // Cuts a transfer into pieces that lie wholly in one region or wholly in none.
  template <class Span, class InRegion, class InGap>
  void ForEachPiece(uint64_t sector, Span buffer, InRegion inRegion, InGap inGap);
  void Deserialize(uint64_t sectorCount);
  void AddStoredRegion(const ChangedRegion& region, uint64_t dataStart, uint64_t sectorCount);
  void Unseal();
  void SeekTo(uint64_t offset);
  void ReadAt(uint64_t offset, ByteSpan buffer);
  void WriteAt(uint64_t offset, ConstByteSpan data);
  // Throws `code` over the file's error, which it takes.
  void CheckFile(FileError code, const Common::ErrorSite& site = {});

  std::unique_ptr<rio_file> file_;
  const uint32_t sectorSize_;
  // By first sector; none is empty and no two overlap.
  std::map<uint64_t, ChangedRegion> regions_;
  uint64_t dataEnd_ = 0;
  bool sealed_ = false;
  bool wasWritten_ = false;
};

}  // namespace Kernel::KovDivedir::Mount
