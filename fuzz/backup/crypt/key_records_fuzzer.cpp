// Descriptors, with sound check bytes so that the records are reached.
#include <algorithm>
#include <cassert>

#include "backup/crypt/descriptor.h"
#include "backup/crypt/key_recovery.h"
#include "common/byte_view.h"
#include "common/checksum.h"

using namespace Crypto;

namespace {

// A descriptor may rightly ask for minutes of work.
bool IsCostly(const KeyRecord& record) {
  const auto stretch =
      ByteView(record.body).Read<StretchParameters>(record.body.size() - sizeof(StretchParameters));
  // Both limits are inclusive: exponent 6 with r 4 and p 4 still runs, exponent 7 does not.
  return record.kind == RecordKind::StretchedPassword && stretch.IsValid() &&
         (stretch.exponent > 6 || stretch.r * stretch.p > 16);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes descriptor(data, data + std::min<size_t>(size, 1200));
  const bool hasRecords = size != 0 && data[0] % 2 == 1;
  if (hasRecords) {
    // The sum covers only the input's bytes, at most 1200, and its complement follows them as four
    // little-endian bytes.
    Append(descriptor, AsBytes(le32(~Crc32(descriptor))));
  }
  ValidateRecoveredKey(descriptor, {data, size / 2});

  std::unique_ptr<RecoverKeyProcessor> processor;
  if (CreateRecoverKeyProcessor(descriptor, processor)) {
    return 0;
  }
  Bytes exported;
  assert(!processor->ExportKeyRecords(exported));
  if (processor->CanUsePrivateKey()) {
    // The descriptor's own bytes stand in as the private key, and this must end in an error.
    assert(processor->SetPrivateKey(descriptor, u""));
  }
  // Records are parsed only behind repaired check bytes; one costly record among them is enough to
  // skip the password.
  if (!hasRecords || std::ranges::none_of(ParseKeyRecords(descriptor), IsCostly)) {
    processor->SetPassword(u"password");
  }
  return 0;
}
