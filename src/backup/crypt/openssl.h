// The use of OpenSSL's libcrypto.
#pragma once

#include <openssl/types.h>

#include <memory>

namespace Crypto {

// Must precede every other call into libcrypto. The library is cleaned up when this module is
// unloaded.
void InitializeOpenSsl();

// Adds the old ciphers that older PKCS #12 files use, where the library has them.
void EnableLegacyCiphers();

struct OpenSslDeleter {
  void operator()(BIO* object) const;
  void operator()(EVP_CIPHER_CTX* object) const;
  void operator()(EVP_MD_CTX* object) const;
  void operator()(EVP_PKEY* object) const;
  void operator()(EVP_PKEY_CTX* object) const;
  void operator()(X509* object) const;
};

template <class T>
using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter>;

// For calls that can fail only for lack of memory: throws std::bad_alloc.
void RequireAllocated(bool succeeded);

}  // namespace Crypto
