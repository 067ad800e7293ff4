#include "backup/crypt/secret.h"

#include <openssl/crypto.h>

#include "common/text.h"

namespace Crypto {

void Wipe(ByteSpan bytes) {
  if (!bytes.empty()) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
  }
}

SecretBytes PasswordToUtf8(std::u16string_view password) {
  std::string text = Utf16ToUtf8(password);
  SecretBytes bytes(text.begin(), text.end());
  Wipe(WritableElementBytes(text));
  return bytes;
}

}  // namespace Crypto
