/*
 * Seals key records to an X.509 certificate and opens them with the private key from a PKCS #12
 * file. A sealed body is the certificate's thumbprint followed by the public-key ciphertext of the
 * inner body. Open compares the thumbprint first, so records for other certificates are skipped
 * without a private-key operation. Unusable certificates and key files throw, while a record that
 * cannot be opened gives nullopt.
 */
#include "backup/crypt/certificate_record.h"

#include <openssl/pkcs12.h>

#include <climits>

#include "common/file_error.h"

namespace Crypto {
namespace {

void RequireUsable(bool usable, const Common::ErrorSite& site = {}) {
  if (!usable) {
    ThrowCorrupted(site);
  }
}

Thumbprint ThumbprintOf(const X509* certificate) {
  Thumbprint thumbprint;
  unsigned length = 0;
  RequireUsable(X509_digest(certificate, EVP_sha1(), thumbprint.data(), &length) == 1);
  return thumbprint;
}

// `operation` is EVP_PKEY_encrypt or EVP_PKEY_decrypt. Empty when it fails.
SecretBytes ApplyKey(decltype(&EVP_PKEY_encrypt) operation, EVP_PKEY_CTX* context,
                     ConstByteSpan input) {
  // The first call, without an output buffer, reports only an upper bound. With a 2048-bit RSA
  // key, decryption may ask for 256 bytes and then yield 48, hence the resize after the second
  // call.
  size_t length = 0;
  if (operation(context, nullptr, &length, input.data(), input.size()) <= 0) {
    return {};
  }
  SecretBytes output(length);
  const bool succeeded = operation(context, output.data(), &length, input.data(), input.size()) > 0;
  output.resize(succeeded ? length : 0);
  return output;
}

}  // namespace

KeyRecord SealForCertificate(const KeyRecord& record, ConstByteSpan certificate) {
  InitializeOpenSsl();
  RequireUsable(certificate.size() <= INT_MAX);
  // d2i_X509 advances the pointer it is given, so it gets a copy.
  const uint8_t* next = certificate.data();
  const OpenSslPtr<X509> decoded(d2i_X509(nullptr, &next, static_cast<long>(certificate.size())));
  RequireUsable(decoded && X509_get0_pubkey(decoded.get()) != nullptr);
  const OpenSslPtr<EVP_PKEY_CTX> context(
      EVP_PKEY_CTX_new(X509_get0_pubkey(decoded.get()), nullptr));
  RequireUsable(context && EVP_PKEY_encrypt_init(context.get()) > 0);

  SecretBytes body = ApplyKey(EVP_PKEY_encrypt, context.get(), record.body);
  RequireUsable(!body.empty());
  const Thumbprint thumbprint = ThumbprintOf(decoded.get());
  body.insert(body.begin(), thumbprint.begin(), thumbprint.end());
  // The low bit marks the sealed form: HashedPassword, 2, becomes 3, and InnerKind turns it back
  // into 2. With a 2048-bit RSA key the body is 20 + 256 = 276 bytes, or 69 record units.
  return {static_cast<RecordKind>(static_cast<uint8_t>(record.kind) | kCertificateBit), body};
}

PrivateKey::PrivateKey(ConstByteSpan pkcs12, std::u16string_view password) {
  EnableLegacyCiphers();
  RequireUsable(!pkcs12.empty() && pkcs12.size() <= INT_MAX);
  const OpenSslPtr<BIO> stream(BIO_new_mem_buf(pkcs12.data(), static_cast<int>(pkcs12.size())));
  RequireAllocated(stream != nullptr);
  const std::unique_ptr<PKCS12, void (*)(PKCS12*)> file(d2i_PKCS12_bio(stream.get(), nullptr),
                                                        PKCS12_free);
  RequireUsable(file != nullptr);

  SecretBytes narrowPassword = PasswordToUtf8(password);
  // PKCS12_parse expects a C string, so the terminator is added by hand.
  narrowPassword.push_back(0);
  EVP_PKEY* parsedKey = nullptr;
  X509* parsedCertificate = nullptr;
  RequireUsable(PKCS12_parse(file.get(), AsText(narrowPassword).data(), &parsedKey,
                             &parsedCertificate, nullptr) == 1);
  // PKCS12_parse hands over ownership of both objects, so they are wrapped before the next check
  // can throw.
  const OpenSslPtr<EVP_PKEY> key(parsedKey);
  const OpenSslPtr<X509> certificate(parsedCertificate);
  RequireUsable(key && certificate);

  thumbprint_ = ThumbprintOf(certificate.get());
  // The context holds its own reference to the key, which may therefore be released when the
  // constructor ends.
  context_.reset(EVP_PKEY_CTX_new(key.get(), nullptr));
  RequireUsable(context_ && EVP_PKEY_decrypt_init(context_.get()) > 0);
}

std::optional<KeyRecord> PrivateKey::Open(const KeyRecord& sealed) {
  const ConstByteSpan body = sealed.body;
  if (!sealed.IsUnderCertificate() || body.size() <= thumbprint_.size() ||
      !EqualBytes(body.first(thumbprint_.size()), thumbprint_)) {
    return std::nullopt;
  }
  SecretBytes inner = ApplyKey(EVP_PKEY_decrypt, context_.get(), body.subspan(thumbprint_.size()));
  // A failed decryption comes back empty, and size 0 is refused here too.
  if (!IsRecordBodySize(inner.size())) {
    return std::nullopt;
  }
  return KeyRecord{sealed.InnerKind(), std::move(inner)};
}

}  // namespace Crypto
