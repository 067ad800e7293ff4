/*
 * Wraps the archive file's error state in exceptions and collects byte ranges to send requests
 * for. The readers perform their file calls first and then ask the file for an error, while
 * regions named by the archive pass CheckRegion before they are read. RegionSet gathers regions in
 * a map from start to end, which SendEach later turns into requests.
 */
#include "resizer/backup/archive_access.h"

#include <algorithm>

#include "backup/archive_control.h"
#include "common/arithmetic.h"

namespace resizer {

void ThrowIfFailed(file_object& file, ResizerError code, Common::ErrorSite site) {
  if (file.HasError()) {
    ThrowTranslatedFileError(code, file.TakeError(), site);
  }
}

bool SendIfSupported(file_object& file, ControlRequest& request, ResizerError code,
                     Common::ErrorSite site) {
  file.IOCTL(request);
  // Taking the error also clears an unsupported request, so that it does not show up as the
  // failure of the next operation.
  const Common::Error error = file.TakeError();
  if (error && !error.Is(FileError::NotSupported)) {
    ThrowTranslatedFileError(code, error, site);
  }
  return !error;
}

uint64_t GetArchiveSize(ri_file& archive, Common::ErrorSite site) {
  const uint64_t size = archive.Size();
  ThrowIfFailed(archive, ResizerError::ReadError, site);
  return size;
}

void ReadExactly(ri_file& archive, uint64_t position, ByteSpan buffer, Common::ErrorSite site) {
  archive.Seek(static_cast<int64_t>(position));
  archive.Read(buffer);
  // One check covers both calls, since an error of the seek stays in the file until it is taken.
  ThrowIfFailed(archive, ResizerError::ReadError, site);
}

void CheckRegion(ri_file& archive, Region region, Common::ErrorSite site) {
  if (!region.Empty() && !RangeFits(region.position, region.size, GetArchiveSize(archive, site))) {
    throw CorruptImage(site);
  }
}

Bytes ReadRegion(ri_file& archive, Region region, Common::ErrorSite site) {
  CheckRegion(archive, region, site);
  Bytes bytes(region.size);
  if (!bytes.empty()) {
    ReadExactly(archive, region.position, bytes, site);
  }
  return bytes;
}

Bitmap LoadBitmap(ri_file& archive, Region region, Common::ErrorSite site) {
  return Bitmap(ReadRegion(archive, region, site), region.size * 8);
}

// The region is not checked against the archive, and a file that does not know the request is no
// failure.
void AdviseSequentialRead(ri_file& archive, Region region, Common::ErrorSite site) {
  backupmedia::ReadAdviceRequest advice;
  advice.start = static_cast<int64_t>(region.position);
  advice.length = static_cast<int64_t>(region.size);
  SendIfSupported(archive, advice, ResizerError::ReadError, site);
}

void RegionSet::Add(Region region) {
  if (region.Empty()) {
    return;
  }
  // SendEach casts positions to int64_t, so an end beyond INT64_MAX must not get into the map.
  if (!RangeFits(region.position, region.size, INT64_MAX)) {
    throw CorruptImage();
  }
  uint64_t start = region.position;
  uint64_t end = region.End();
  // The kept ranges neither overlap nor touch, so at most one that starts at or before `start` can
  // reach it. With 0-10 and 20-30 kept, adding 10-20 steps back to 0-10, then the loop absorbs
  // both and 0-30 is stored.
  auto range = ranges_.upper_bound(start);
  if (range != ranges_.begin() && std::prev(range)->second >= start) {
    --range;
  }
  while (range != ranges_.end() && range->first <= end) {
    start = std::min(start, range->first);
    end = std::max(end, range->second);
    range = ranges_.erase(range);
  }
  ranges_.emplace(start, end);
}

}  // namespace resizer
