#include "file/filesys/ntfs/security_descriptor.h"

#include <algorithm>
#include <initializer_list>

#include "common/byte_view.h"
#include "formats/ntfs/security.h"

namespace ntfs {
namespace {

constexpr uint8_t kNtAuthority = 5;
constexpr uint32_t kLocalSystemRid = 18;
constexpr uint32_t kBuiltinDomainRid = 32;
constexpr uint32_t kAdministratorsRid = 544;
constexpr uint8_t kAccessAllowedAce = 0;
constexpr uint32_t kAllFileAccess = 0x1F01FF;

Bytes MakeSid(std::initializer_list<uint32_t> subAuthorities) {
  Bytes sid;
  const auto count = static_cast<uint8_t>(subAuthorities.size());
  Append(sid, AsBytes(SidHeader{1, count, {0, 0, 0, 0, 0, kNtAuthority}}));
  for (const uint32_t subAuthority : subAuthorities)
    Append(sid, AsBytes(le32(subAuthority)));
  return sid;
}

void AppendAce(Bytes& acl, const AceHeader& header, ConstByteSpan body) {
  Append(acl, AsBytes(header));
  Append(acl, body);
  auto& list = MutableByteView(acl).At<AclHeader>();
  list.size = static_cast<uint16_t>(acl.size());
  list.entryCount += 1;
}

Bytes MakeEmptyAcl(AclHeader header) {
  header.size = sizeof(header);
  header.entryCount = 0;
  Bytes acl;
  Append(acl, AsBytes(header));
  return acl;
}

// Returns the part's offset: 0 for an empty part.
uint32_t AppendPart(Bytes& descriptor, ConstByteSpan part) {
  const auto offset = static_cast<uint32_t>(descriptor.size());
  Append(descriptor, part);
  return part.empty() ? 0 : offset;
}

// The flags that the child's copy of an entry has; none when the entry is not inherited.
std::optional<uint8_t> InheritAce(uint8_t flags, bool isDirectory) {
  const auto effectiveOnly = static_cast<uint8_t>(flags & ~kAceInheritanceFlags);
  const bool propagates = (flags & kAceNoPropagate) == 0;
  if (isDirectory && (flags & kAceContainerInherit))
    return propagates ? flags : effectiveOnly;
  if ((flags & kAceObjectInherit) == 0)
    return std::nullopt;
  if (!isDirectory)
    return effectiveOnly;
  return propagates ? std::optional(flags) : std::nullopt;
}

Bytes InheritAcl(ByteView parent, uint32_t offset, bool isDirectory) {
  if (offset == 0 || !parent.Contains(offset, sizeof(AclHeader) + 1))
    return {};
  const auto& header = parent.At<AclHeader>(offset);
  if (!parent.Contains(offset, header.size))
    return {};

  Bytes acl = MakeEmptyAcl(header);
  const ByteView source = parent.Sub(offset, header.size);
  size_t position = sizeof(header);
  for (uint16_t left = header.entryCount; left > 0; --left) {
    if (!source.Contains(position, sizeof(AceHeader)))
      break;
    const auto& ace = source.At<AceHeader>(position);
    if (ace.size < sizeof(ace) || !source.Contains(position, ace.size))
      break;
    if (const std::optional<uint8_t> flags = InheritAce(ace.flags, isDirectory)) {
      AppendAce(acl, {ace.type, *flags, ace.size},
                source.Sub(position, ace.size).From(sizeof(ace)));
    }
    position += ace.size;
  }
  return acl;
}

ConstByteSpan SidAt(ByteView parent, uint32_t offset) {
  if (offset == 0 || !parent.Contains(offset, sizeof(SidHeader) + sizeof(le32)))
    return {};
  const size_t size =
      sizeof(SidHeader) + parent.At<SidHeader>(offset).subAuthorityCount * sizeof(le32);
  return parent.Contains(offset, size) ? parent.Sub(offset, size).Span() : ConstByteSpan();
}

}  // namespace

Bytes DefaultSecurityDescriptor() {
  const Bytes system = MakeSid({kLocalSystemRid});
  const Bytes administrators = MakeSid({kBuiltinDomainRid, kAdministratorsRid});
  Bytes dacl = MakeEmptyAcl({.revision = kAclRevision});
  for (const Bytes& sid : {system, administrators}) {
    Bytes grant;
    Append(grant, AsBytes(le32(kAllFileAccess)));
    Append(grant, sid);
    const auto size = static_cast<uint16_t>(sizeof(AceHeader) + grant.size());
    AppendAce(dacl, {kAccessAllowedAce, 0, size}, grant);
  }

  SecurityDescriptorHeader header{.revision = kDescriptorRevision,
                                  .control = kDescriptorSelfRelative | kDescriptorDaclPresent};
  Bytes descriptor(sizeof(header));
  header.ownerOffset = AppendPart(descriptor, administrators);
  header.groupOffset = AppendPart(descriptor, system);
  header.daclOffset = AppendPart(descriptor, dacl);
  MutableByteView(descriptor).Write(0, header);
  return descriptor;
}

std::optional<Bytes> InheritSecurity(ConstByteSpan parent, bool isDirectory) {
  if (parent.size() <= sizeof(SecurityDescriptorHeader))
    return std::nullopt;
  const auto& source = ByteView(parent).At<SecurityDescriptorHeader>();
  if (source.revision != kDescriptorRevision || (source.control & kDescriptorSelfRelative) == 0) {
    return std::nullopt;
  }

  SecurityDescriptorHeader header{.revision = kDescriptorRevision, .control = source.control};
  Bytes descriptor(sizeof(header));
  header.daclOffset = AppendPart(descriptor, InheritAcl(parent, source.daclOffset, isDirectory));
  header.saclOffset = AppendPart(descriptor, InheritAcl(parent, source.saclOffset, isDirectory));
  header.ownerOffset = AppendPart(descriptor, SidAt(parent, source.ownerOffset));
  header.groupOffset = AppendPart(descriptor, SidAt(parent, source.groupOffset));
  MutableByteView(descriptor).Write(0, header);
  descriptor.resize(std::max(descriptor.size(), parent.size()));
  return descriptor;
}

}  // namespace ntfs
