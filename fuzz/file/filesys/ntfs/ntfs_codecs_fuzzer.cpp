// The first byte picks one of the driver's parsers for the rest.
#include <algorithm>
#include <cstdlib>

#include "common/file_error.h"
#include "file/filesys/ntfs/efs.h"
#include "file/filesys/ntfs/reparse_data.h"
#include "file/filesys/ntfs/run_list.h"
#include "file/filesys/ntfs/security_descriptor.h"
#include "file/filesys/ntfs/xpress_decompressor.h"

namespace {

// Holds the certificates whose thumbprint starts with an odd byte; their keys change nothing.
class TransparentStore final : public ntfs::CertificateStore {
  std::optional<Bytes> DecryptFekWithCertificate(ConstByteSpan fek,
                                                 ConstByteSpan thumbprint) override {
    if (thumbprint.empty() || thumbprint[0] % 2 == 0)
      return std::nullopt;
    return Bytes(fek.begin(), fek.end());
  }
};

// Whatever runs were decoded before an error must survive encoding.
void RoundTripRuns(ConstByteSpan pairs) {
  ntfs::RunList runs;
  (void)CaptureError([&] { runs.Decode(pairs, 0, UINT64_MAX / 2); });
  ntfs::RunList again;
  if (CaptureError(
          [&] { again.Decode(runs.Encode(0, runs.EndVcn()), runs.EndVcn(), UINT64_MAX / 2); }) ||
      !std::ranges::equal(runs.Runs(), again.Runs())) {
    std::abort();
  }
}

void Parse(uint8_t selector, ConstByteSpan input) {
  switch (selector % 5) {
    case 0:
      return RoundTripRuns(input);
    case 1: {
      Bytes output(size_t{64} * selector);
      return ntfs::XpressDecompression::DecompressImpl(input, output);
    }
    case 2:
      return void(ntfs::InheritSecurity(input, /*isDirectory=*/selector % 2 == 0));
    case 3:
      return void(ntfs::ParseLinkTarget(input));
    default:
      TransparentStore store;
      ntfs::GetUserFek(input, store);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0)
    (void)CaptureError([&] { Parse(data[0], {data + 1, size - 1}); });
  return 0;
}
