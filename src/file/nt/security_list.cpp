#include "file/nt/security_list.h"

#include "common/byte_view.h"
#include "common/endian.h"

Bytes SecurityDescriptorList::Serialize() const {
  Bytes buffer;
  for (const Part& part : parts) {
    const le32 size = static_cast<uint32_t>(part.descriptor.size());
    Append(buffer, AsBytes(size));
    Append(buffer, part.descriptor);
  }
  return buffer;
}

SecurityDescriptorList SecurityDescriptorList::Deserialize(ConstByteSpan buffer) {
  SecurityDescriptorList list;
  ByteView rest(buffer);
  for (Part& part : list.parts) {
    const ByteView descriptor = rest.Sub(sizeof(le32), rest.Read<le32>());
    part.descriptor.assign(descriptor.begin(), descriptor.end());
    rest = rest.From(sizeof(le32) + descriptor.size());
  }
  return list;
}
