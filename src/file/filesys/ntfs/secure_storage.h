#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "file/filesys/ntfs/index_tree.h"
#include "formats/ntfs/security.h"

namespace ntfs {

// $Secure, which holds each distinct security descriptor of the volume once, under a security id.
// Descriptors are never removed.
class SecureStorage : public Common::NonCopyable {
 public:
  explicit SecureStorage(Volume& volume);

  // FileError::NotFound for an unknown id.
  Bytes ReadSecurityDescriptor(uint32_t securityId);

  // The id of an identical descriptor, or else of a new entry; 0 for an empty descriptor.
  uint32_t WriteSecurityDescriptor(ConstByteSpan descriptor);

 private:
  std::optional<uint32_t> FindIdentical(ConstByteSpan descriptor, uint32_t hash);
  uint64_t MakeRoomFor(uint32_t entryLength);

  const std::shared_ptr<BaseFileRecord> record_;
  const Attribute stream_;
  ITree byId_;
  ITree byHash_;
  uint32_t nextId_ = kFirstSecurityId;
};

}  // namespace ntfs
