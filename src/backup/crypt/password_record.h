// The key records that wrap the master key under a password, and the check record that tells the
// right key from a wrong one. These functions throw.
#pragma once

#include <optional>

#include "backup/crypt/descriptor.h"

namespace Crypto {

// From the system's generator only; its failure is FileError::NotSupported.
SecretBytes DrawRandomBytes(size_t count);

template <class Engine>
struct PasswordRecords {
  // Without `stretch` the password goes through the iterated hash.
  static KeyRecord Wrap(ConstByteSpan masterKey, ConstByteSpan password,
                        const std::optional<StretchParameters>& stretch);
  // Whether this is a password record with a key length of the engine.
  static bool IsUsable(const KeyRecord& record);
  // Any password yields some key. Nothing for a record that is unusable or asks for the impossible.
  static std::optional<SecretBytes> Unwrap(const KeyRecord& record, ConstByteSpan password);

  static KeyRecord MakeCheck(ConstByteSpan masterKey);
  static bool IsCheck(const KeyRecord& record);
  static bool PassesCheck(const KeyRecord& check, ConstByteSpan masterKey);
};

}  // namespace Crypto
