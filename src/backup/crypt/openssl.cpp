#include "backup/crypt/openssl.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include "common/scope_exit.h"

namespace Crypto {

void InitializeOpenSsl() {
  // libcrypto's own exit handler would run after the DLL is gone, and its configuration file would
  // be looked for under a path of the machine that built it.
  [[maybe_unused]] static const int initialized =
      OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CONFIG, nullptr);
  static const ScopeExit cleanup(OPENSSL_cleanup);
}

void EnableLegacyCiphers() {
  InitializeOpenSsl();
  static const std::unique_ptr<OSSL_PROVIDER, int (*)(OSSL_PROVIDER*)> provider(
      OSSL_PROVIDER_try_load(nullptr, "legacy", /*retain_fallbacks=*/1), OSSL_PROVIDER_unload);
}

void OpenSslDeleter::operator()(BIO* object) const {
  BIO_free(object);
}

void OpenSslDeleter::operator()(EVP_CIPHER_CTX* object) const {
  EVP_CIPHER_CTX_free(object);
}

void OpenSslDeleter::operator()(EVP_MD_CTX* object) const {
  EVP_MD_CTX_free(object);
}

void OpenSslDeleter::operator()(EVP_PKEY* object) const {
  EVP_PKEY_free(object);
}

void OpenSslDeleter::operator()(EVP_PKEY_CTX* object) const {
  EVP_PKEY_CTX_free(object);
}

void OpenSslDeleter::operator()(X509* object) const {
  X509_free(object);
}

void RequireAllocated(bool succeeded) {
  if (!succeeded) {
    throw std::bad_alloc();
  }
}

}  // namespace Crypto
