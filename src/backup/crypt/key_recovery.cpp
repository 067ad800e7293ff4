/*
 * Gets an archive key back from its descriptor with a password or a private key.
 * CreateRecoverKeyProcessor picks a processor by the descriptor's type and loads it; the caller
 * then offers secrets until HasRecoveredKey() holds and fetches the key. For the legacy types the
 * password bytes are the key and the descriptor merely checks them, while for AES and GOST the
 * master key is unwrapped from records. SetPassword at the end runs the whole sequence for an
 * opener.
 */
#include "backup/crypt/key_recovery.h"

#include <algorithm>

#include "backup/crypt/certificate_record.h"
#include "backup/crypt/engines.h"
#include "backup/crypt/password_record.h"
#include "common/byte_view.h"
#include "common/checksum.h"

namespace Crypto {
namespace {

template <class Descriptor>
Descriptor ReadLegacyDescriptor(ConstByteSpan descriptor) {
  // The size must match exactly, so trailing bytes are an error as well.
  if (descriptor.size() != sizeof(Descriptor)) {
    throw MakeError(FileError::Corrupted);
  }
  return ByteView(descriptor).Read<Descriptor>();
}

// Whether a legacy key's bytes are the password that the descriptor checks.
bool PassesLegacyCheck(ConstByteSpan descriptor, ConstByteSpan password) {
  // Reads the type byte, so the descriptor must not be empty. Any type other than Crc32 is handled
  // as Md5Crypt, and callers therefore come here with those two only.
  if (static_cast<ProtectionType>(descriptor[0]) == ProtectionType::Crc32) {
    return Crc32(password) == ReadLegacyDescriptor<Crc32Descriptor>(descriptor).passwordCrc;
  }
  const Md5CryptRecord stored = ReadLegacyDescriptor<Md5CryptDescriptor>(descriptor).check;
  // The copy brings the stored salt along; Md5Crypt then replaces the digest for the comparison.
  Md5CryptRecord computed = stored;
  Md5Crypt(computed, password);
  return computed.digest == stored.digest;
}

// Common part of the processors. An empty key_ means that nothing has been recovered yet, and
// TryPassword has to fill key_ before it returns true.
class RecoverKeyProcessorBase : public RecoverKeyProcessor {
 public:
  // Throws.
  virtual void Init(ConstByteSpan descriptor) = 0;

  bool HasRecoveredKey() const override { return !key_.empty(); }

  Common::Error SetPassword(std::u16string_view password) override {
    return CaptureError([&] {
      if (!TryPassword(password)) {
        throw MakeError(FileError::WrongPassword);
      }
    });
  }

  Common::Error GetRecoveredKey(ArchiveKey& key) const override {
    return HasRecoveredKey() ? CaptureError([&] { key = key_; })
                             : MakeError(FileError::NotSupported);
  }

 protected:
  virtual bool TryPassword(std::u16string_view password) = 0;

  ArchiveKey key_;
};

// For descriptors that can check a password but hold no key. The checked bytes become the key,
// behind the descriptor's own type byte.
class DummyRecoverKeyProcessor : public RecoverKeyProcessorBase {
 public:
  bool CanUsePassword() const override { return !HasRecoveredKey(); }
  bool CanUsePrivateKey() const override { return false; }

  Common::Error SetPrivateKey(ConstByteSpan, std::u16string_view) override {
    return MakeError(FileError::NotSupported);
  }

  Common::Error ExportKeyRecords(Bytes& descriptor) const override {
    return CaptureError([&] { descriptor = descriptor_; });
  }

 protected:
  bool TryBytes(ConstByteSpan password) {
    const bool matches = PassesLegacyCheck(descriptor_, password);
    if (matches) {
      key_ = MakeArchiveKey(static_cast<ProtectionType>(descriptor_[0]), password);
    }
    return matches;
  }

  Bytes descriptor_;
};

class Md5CryptProcessor final : public DummyRecoverKeyProcessor {
 public:
  void Init(ConstByteSpan descriptor) override {
    // The descriptor is read as a whole structure first, so one of the wrong size throws before
    // anything is stored.
    Append(descriptor_, AsBytes(ReadLegacyDescriptor<Md5CryptDescriptor>(descriptor)));
  }

 private:
  bool TryPassword(std::u16string_view password) override {
    // Older writers hashed the low byte of each unit.
    SecretBytes lowBytes(password.begin(), password.end());
    // The bytes end at the first zero, which can come from a character such as U+0100: units 0x41,
    // 0x100, 0x42 leave just 0x41.
    lowBytes.erase(std::ranges::find(lowBytes, 0), lowBytes.end());
    // The second form is tried only if UTF-8 fails, and the key keeps whichever bytes passed.
    return TryBytes(PasswordToUtf8(password)) || TryBytes(lowBytes);
  }
};

class Crc32Processor final : public DummyRecoverKeyProcessor {
 public:
  void Init(ConstByteSpan descriptor) override {
    Append(descriptor_, AsBytes(ReadLegacyDescriptor<Crc32Descriptor>(descriptor)));
  }

 private:
  bool TryPassword(std::u16string_view password) override {
    // The checksum covers both bytes of each UTF-16 unit, as they lie in memory.
    return TryBytes(ElementBytes(password));
  }
};

// Works on a list of key records. A private key may yield the master key at once or merely uncover
// a password record, after which a password is still needed.
template <class Engine>
class CryptProcessor final : public RecoverKeyProcessorBase {
 public:
  void Init(ConstByteSpan descriptor) override { records_ = ParseKeyRecords(descriptor); }

  bool CanUsePassword() const override {
    // A password record alone is not enough, because TryPassword accepts a key only if a check
    // record confirms it.
    return !HasRecoveredKey() && std::ranges::any_of(records_, Records::IsUsable) &&
           std::ranges::any_of(records_, Records::IsCheck);
  }

  bool CanUsePrivateKey() const override {
    return !HasRecoveredKey() && std::ranges::any_of(records_, [](const KeyRecord& record) {
      const RecordKind inner = record.InnerKind();
      // The body must hold something beyond the certificate's thumbprint, and the kind inside must
      // be one that leads to a master key.
      return record.IsUnderCertificate() && record.body.size() > sizeof(Thumbprint) &&
             (inner == RecordKind::MasterKey || inner == RecordKind::HashedPassword ||
              inner == RecordKind::StretchedPassword);
    });
  }

  Common::Error SetPrivateKey(ConstByteSpan pkcs12, std::u16string_view password) override {
    return CaptureError([&] {
      PrivateKey privateKey(pkcs12, password);
      for (KeyRecord& record : records_) {
        std::optional<KeyRecord> inner = privateKey.Open(record);
        if (inner && inner->kind != RecordKind::MasterKey) {
          // The opened record takes the sealed one's place, so TryPassword can use it and
          // ExportKeyRecords writes it in this form. The call succeeds without a key;
          // HasRecoveredKey() tells the difference.
          record = std::move(*inner);
          return;
        }
        // A master key of a length the engine does not take is passed over, and the search goes
        // on.
        if (inner && Engine::IsKeyLength(inner->body.size())) {
          key_ = MakeArchiveKey(Engine::kType, inner->body);
          return;
        }
      }
      throw MakeError(FileError::WrongPassword);
    });
  }

  Common::Error ExportKeyRecords(Bytes& descriptor) const override {
    return CaptureError([&] { descriptor = SerializeKeyRecords(Engine::kType, records_); });
  }

 private:
  using Records = PasswordRecords<Engine>;

  bool TryPassword(std::u16string_view password) override {
    const auto check = std::ranges::find_if(records_, Records::IsCheck);
    if (check == records_.end()) {
      return false;
    }
    const SecretBytes utf8 = PasswordToUtf8(password);
    for (const KeyRecord& record : records_) {
      const std::optional<SecretBytes> masterKey = Records::Unwrap(record, utf8);
      // Unwrapping is no proof of the right password, so a candidate must also pass the check
      // before it becomes the key.
      if (masterKey && Records::PassesCheck(*check, *masterKey)) {
        key_ = MakeArchiveKey(Engine::kType, *masterKey);
        return true;
      }
    }
    return false;
  }

  std::vector<KeyRecord> records_;
};

std::unique_ptr<RecoverKeyProcessorBase> MakeProcessor(ProtectionType type) {
  switch (type) {
    case ProtectionType::Md5Crypt:
      return std::make_unique<Md5CryptProcessor>();
    case ProtectionType::Aes:
      return std::make_unique<CryptProcessor<CryptEngineAES>>();
    case ProtectionType::Crc32:
      return std::make_unique<Crc32Processor>();
    case ProtectionType::Gost:
      return std::make_unique<CryptProcessor<CryptEngineGOST>>();
  }
  // Reached for type bytes that match none of the cases, since the descriptor may hold any value.
  throw MakeError(FileError::Corrupted);
}

}  // namespace

Common::Error CreateRecoverKeyProcessor(ConstByteSpan descriptor,
                                        std::unique_ptr<RecoverKeyProcessor>& processor) {
  processor.reset();
  return CaptureError([&] {
    auto made = MakeProcessor(ByteView(descriptor).Read<ProtectionType>());
    made->Init(descriptor);
    // Handed over only after Init has succeeded; on failure the caller is left with an empty
    // pointer.
    processor = std::move(made);
  });
}

Common::Error ValidateRecoveredKey(ConstByteSpan descriptor, ConstByteSpan key) {
  return CaptureError([&] {
    if (descriptor.empty() || !IsValidArchiveKey(key) || descriptor[0] != key[0]) {
      throw MakeError(FileError::Corrupted);
    }
    const auto type = static_cast<ProtectionType>(key[0]);
    // Only legacy descriptors can be checked against the key here. For AES and GOST the test ends
    // with the key's form and its type byte.
    const bool isLegacy = type == ProtectionType::Md5Crypt || type == ProtectionType::Crc32;
    if (isLegacy && !PassesLegacyCheck(descriptor, key.subspan(1))) {
      throw MakeError(FileError::WrongPassword);
    }
  });
}

Common::Error SetPassword(EncryptedObjectOpener& opener, std::u16string_view password) {
  // Without encryption the password is ignored and the call succeeds.
  if (!opener.IsEncrypted()) {
    return {};
  }
  return CaptureError([&] {
    Bytes descriptor;
    ThrowIfFailed(opener.GetEncryptionParameters(descriptor));
    std::unique_ptr<RecoverKeyProcessor> processor;
    ThrowIfFailed(CreateRecoverKeyProcessor(descriptor, processor));
    // If a password cannot help, as with certificate records alone, this step is skipped and
    // GetRecoveredKey reports NotSupported instead of a wrong password.
    if (processor->CanUsePassword()) {
      ThrowIfFailed(processor->SetPassword(password));
    }
    ArchiveKey key;
    ThrowIfFailed(processor->GetRecoveredKey(key));
    ThrowIfFailed(opener.SetRecoveredKey(key));
  });
}

}  // namespace Crypto
