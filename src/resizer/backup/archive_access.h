// Reading from an archive file, and sending it requests, with failures thrown as resizer errors.
// An error that is thrown has been taken out of the file, so a later attempt can succeed.
#pragma once

#include <cstdint>
#include <map>

#include "common/bytes.h"
#include "file/file.h"
#include "resizer/backup/image_format.h"
#include "resizer/library/bitmap.h"
#include "resizer/library/errors.h"

namespace resizer {

// Throws the file's error, if it holds one, as ThrowTranslatedFileError does.
void ThrowIfFailed(file_object& file, ResizerError code, Common::ErrorSite site = {});

// Returns false when the file does not know the request; any other failure is thrown as `code`.
bool SendIfSupported(file_object& file, ControlRequest& request, ResizerError code,
                     Common::ErrorSite site = {});

uint64_t GetArchiveSize(ri_file& archive, Common::ErrorSite site = {});

void ReadExactly(ri_file& archive, uint64_t position, ByteSpan buffer, Common::ErrorSite site = {});

// For regions that the archive itself names: one that does not lie inside it is CorruptImage,
// before anything is allocated. An empty region is always accepted.
void CheckRegion(ri_file& archive, Region region, Common::ErrorSite site = {});
Bytes ReadRegion(ri_file& archive, Region region, Common::ErrorSite site = {});
// Eight bits for each byte of the region.
Bitmap LoadBitmap(ri_file& archive, Region region, Common::ErrorSite site = {});

void AdviseSequentialRead(ri_file& archive, Region region, Common::ErrorSite site = {});

// Byte ranges of the archive. Those that overlap or touch are kept as one.
class RegionSet {
 public:
  // A region whose end is no archive position is CorruptImage.
  void Add(Region region);
  // Start and end of each range, in ascending order.
  const std::map<uint64_t, uint64_t>& Ranges() const { return ranges_; }

  // Sends one request for each range, until the archive says that it does not know the request.
  template <typename Request>
  void SendEach(ri_file& archive, Common::ErrorSite site = {}) const {
    for (const auto& [start, end] : ranges_) {
      Request request;
      request.start = static_cast<int64_t>(start);
      request.length = static_cast<int64_t>(end - start);
      if (!SendIfSupported(archive, request, ResizerError::ReadError, site)) {
        return;
      }
    }
  }

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

}  // namespace resizer
