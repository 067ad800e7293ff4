// From a password and a salt to 32 key bytes, over Sha256 or GostHash.
#pragma once

#include "backup/crypt/engines.h"

namespace Crypto {

// H(password, salt), then 1000 times H(result, salt).
template <class Hash>
Digest IteratedHash(ConstByteSpan password, ConstByteSpan salt);

// RFC 8018. The HMAC's block is the hash's: 32 bytes for GostHash.
template <class Hash>
Digest Pbkdf2(ConstByteSpan password, ConstByteSpan salt, uint32_t iterations);

// RFC 7914; `n` is a power of two. Holds 128 * r * (n + 2) bytes, or throws std::bad_alloc.
template <class Hash>
Digest Scrypt(ConstByteSpan password, ConstByteSpan salt, uint32_t n, uint32_t r, uint32_t p);

}  // namespace Crypto
