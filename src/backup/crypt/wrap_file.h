// What the three wrappers of encrypted_file.h share.
#pragma once

#include "backup/crypt/engines.h"
#include "file/file.h"

namespace Crypto {

template <template <class> class Wrapper, class File, class Owned>
Common::Error WrapFile(File*& file, ConstByteSpan key, std::unique_ptr<Owned>& wrapper) {
  if (file == nullptr) {
    return MakeError(FileError::Open);
  }
  if (!IsValidArchiveKey(key)) {
    return MakeError(FileError::Corrupted);
  }
  return CaptureError([&] {
    const auto type = static_cast<ProtectionType>(key[0]);
    if (type == ProtectionType::Aes) {
      wrapper = std::make_unique<Wrapper<CryptEngineAES>>(*file, key.subspan(1));
      file = wrapper.get();
    } else if (type == ProtectionType::Gost) {
      wrapper = std::make_unique<Wrapper<CryptEngineGOST>>(*file, key.subspan(1));
      file = wrapper.get();
    }
  });
}

// Sends a request that the file need not know, and answers whether it did. Other failures throw.
inline bool SendOptionalRequest(file_object& file, ControlRequest& request) {
  file.IOCTL(request);
  const Common::Error error = file.TakeError();
  if (error && !error.Is(FileError::NotSupported)) {
    throw error;
  }
  return !error;
}

}  // namespace Crypto
