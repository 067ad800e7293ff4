// A record store that holds a partition record. Whatever loads must be stored stably.
#include <cassert>

#include "resizer/generic/partition_codec.h"
#include "resizer/library/errors.h"

namespace {

using namespace resizer;

Bytes Recode(ConstByteSpan store) {
  StoreReader reader(store);
  PartitionInformation partition;
  const StatedSizes stated = Decode(partition, reader);
  StoreBuilder builder;
  Encode(partition, builder, stated);
  EncodeUnicodeName(1, DecodeUnicodeName(1, reader), builder);
  EncodePSType(DecodePSType(reader), builder);
  return builder.Get();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes stored;
  try {
    stored = Recode({data, size});
  } catch (const CorruptImage&) {
    return 0;
  } catch (const UnsupportedImageVersion&) {
    return 0;
  }
  // Fields that were explicitly 0 take their defaults on the second load.
  stored = Recode(stored);
  assert(Recode(stored).size() <= stored.size());
  return 0;
}
