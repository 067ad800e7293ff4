/*
 * Serves a disk's requests from a changes file laid over a source disk. IoOp checks a request and
 * passes it to Read, Write or WriteRegionsTable of the storage base, which calls back into
 * ReadSource for sectors that were never written. GetChangedSectors asks the same base which
 * sectors were.
 */
#include "kernel/win/kov_divedir/mount/simple_disk_redirector.h"

#include <algorithm>

#include "common/arithmetic.h"

namespace Kernel::KovDivedir {
namespace Mount {

using Fdisk::IoOperation;

// Both bases are built before source_, so the source can still be asked for its block size and
// geometry; it is moved last.
SimpleDiskRedirector::SimpleDiskRedirector(std::unique_ptr<Fdisk::SimpleDisk> source,
                                           std::unique_ptr<rio_file> changesFile,
                                           uint64_t sizeLimit, Start start)
    : ChangedRegionStorage(std::move(changesFile), start, source->GetBlockSize(), sizeLimit),
      SimpleDisk(source->GetBlockSize(), sizeLimit - 1, source->GetGeometry()),
      source_(std::move(source)) {}

SimpleDiskRedirector::~SimpleDiskRedirector() {
  static_cast<void>(WriteRegionsTable());
}

Common::Error SimpleDiskRedirector::IoOp(IoOperation operation, uint64_t firstSector, void* buffer,
                                         uint32_t count) {
  if (operation == IoOperation::Flush) {
    return WriteRegionsTable();
  }
  if (operation != IoOperation::Read && operation != IoOperation::Write) {
    return MakeError(FileError::UnsupportedFileType);
  }
  if (!RangeFits(firstSector, count, GetSectorCount())) {
    return MakeError(FileError::EndOfFile);
  }
  // Without a buffer a request only announces sectors, which means nothing here.
  const ByteSpan bytes(static_cast<uint8_t*>(buffer),
                       buffer == nullptr ? 0 : uint64_t{count} * GetBlockSize());
  return operation == IoOperation::Read ? Read(firstSector, bytes) : Write(firstSector, bytes);
}

Common::Error SimpleDiskRedirector::ReadSource(uint64_t firstSector, ByteSpan buffer) {
  // Raising the end to firstSector keeps the subtraction below from wrapping. With 100 source
  // sectors, 8 read at 96 are 4 from the source and 4 of zeros; 8 read at 104 are all zeros.
  const uint64_t sourceEnd = std::max(source_->GetSectorCount(), firstSector);
  const ByteSpan backed = buffer.first(
      std::min(buffer.size() / GetBlockSize(), sourceEnd - firstSector) * GetBlockSize());
  FillBytes(buffer.subspan(backed.size()), 0);
  return backed.empty() ? Common::Error() : source_->ReadSectors(firstSector, backed);
}

}  // namespace Mount

Common::Error Dll::ChangedRegionAccessor::GetChangedSectors(std::string_view,
                                                            Fdisk::SectorRegion range,
                                                            Fdisk::SectorRegions& changed) {
  return CaptureError([&] {
    uint64_t next = range.first;
    while (const Mount::ChangedRegion* region = FindOverlappingRegion(next, range.End())) {
      // Clips the region to the rest of the range. Regions [10, 20) and [20, 25) with the range
      // [15, 30) add {15, 5} and {20, 5}; nothing overlaps [25, 30), so the loop ends.
      const uint64_t first = std::max<uint64_t>(next, region->startSector);
      next = std::min(region->End(), range.End());
      changed.push_back({first, next - first});
    }
  });
}

}  // namespace Kernel::KovDivedir
