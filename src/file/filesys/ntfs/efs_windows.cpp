#include <windows.h>
// Needs the declarations of windows.h.
#include <wincrypt.h>

#include <array>

#include "common/endian.h"
#include "common/file_error.h"
#include "common/scope_exit.h"
#include "file/filesys/ntfs/efs.h"

namespace ntfs {
namespace {

// A sector's initialization vector is these words, each plus the sector's offset in its stream.
using IvBase = std::array<uint64_t, 2>;
constexpr IvBase kDesIvBase = {0x169119629891AD13, 0};
constexpr IvBase kAesIvBase = {0x5816657BE9161312, 0x1989ADBE44918961};

Common::Error WithLastError(FileError code, const Common::ErrorSite& site = {}) {
  const DWORD lastError = GetLastError();
  return MakeError(code, site).AddWindowsErrorAt(site, lastError);
}

// crypt32 is loaded only when an encrypted file is read. A function that it lacks fails its step.
#define CRYPT32_FUNCTION(name) Find<decltype(&name)>(#name)

class SystemCertificateStore final : public CertificateStore {
 public:
  SystemCertificateStore() : crypt32_(LoadLibraryA("crypt32.dll")) {
    if (crypt32_ == nullptr)
      throw MakeError(FileError::NotSupported);
  }

  ~SystemCertificateStore() override {
    const auto close = CRYPT32_FUNCTION(CertCloseStore);
    if (store_ != nullptr && close != nullptr)
      close(store_, 0);
    FreeLibrary(crypt32_);
  }

  std::optional<Bytes> DecryptFekWithCertificate(ConstByteSpan encryptedFek,
                                                 ConstByteSpan thumbprint) override {
    const PCCERT_CONTEXT certificate = FindCertificate(thumbprint);
    if (certificate == nullptr)
      return std::nullopt;
    const ScopeExit freeCertificate([&] {
      if (const auto release = CRYPT32_FUNCTION(CertFreeCertificateContext))
        release(certificate);
    });

    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider = 0;
    DWORD keyKind = 0;
    BOOL ownsProvider = FALSE;
    const auto acquire = CRYPT32_FUNCTION(CryptAcquireCertificatePrivateKey);
    if (acquire == nullptr || !acquire(certificate, CRYPT_ACQUIRE_COMPARE_KEY_FLAG, nullptr,
                                       &provider, &keyKind, &ownsProvider)) {
      return std::nullopt;
    }
    const ScopeExit releaseProvider([&] {
      if (ownsProvider)
        CryptReleaseContext(provider, 0);
    });

    HCRYPTKEY privateKey = 0;
    if (!CryptGetUserKey(provider, keyKind, &privateKey))
      return std::nullopt;
    const ScopeExit destroyKey([&] { CryptDestroyKey(privateKey); });

    Bytes fek(encryptedFek.begin(), encryptedFek.end());
    auto size = static_cast<DWORD>(fek.size());
    if (!CryptDecrypt(privateKey, 0, TRUE, 0, fek.data(), &size))
      return std::nullopt;
    fek.resize(size);
    return fek;
  }

 private:
  template <class Function>
  Function Find(const char* name) const {
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(crypt32_, name)));
  }

  PCCERT_CONTEXT FindCertificate(ConstByteSpan thumbprint) {
    if (store_ == nullptr) {
      if (const auto open = CRYPT32_FUNCTION(CertOpenSystemStoreA))
        store_ = open(0, "MY");
    }
    const auto find = CRYPT32_FUNCTION(CertFindCertificateInStore);
    if (store_ == nullptr || find == nullptr)
      return nullptr;
    const CRYPT_HASH_BLOB hash{static_cast<DWORD>(thumbprint.size()),
                               const_cast<BYTE*>(thumbprint.data())};
    return find(store_, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash,
                nullptr);
  }

  const HMODULE crypt32_;
  HCERTSTORE store_ = nullptr;
};

#undef CRYPT32_FUNCTION

class CryptoApiCipher final : public SectorCipher {
 public:
  ~CryptoApiCipher() override {
    if (key_ != 0)
      CryptDestroyKey(key_);
    if (provider_ != 0)
      CryptReleaseContext(provider_, 0);
  }

  void ImportKey(const Fek& fek) {
    const bool aes = fek.algorithm == CALG_AES_256;
    if (!aes && fek.algorithm != CALG_3DES && fek.algorithm != CALG_DESX) {
      throw MakeError(FileError::NotFound);
    }
    ivBase_ = aes ? kAesIvBase : kDesIvBase;
    if (!CryptAcquireContextA(&provider_, nullptr, nullptr, aes ? PROV_RSA_AES : PROV_RSA_FULL,
                              CRYPT_VERIFYCONTEXT)) {
      throw WithLastError(FileError::NotFound);
    }

    Bytes blob;
    Append(blob, AsBytes(BLOBHEADER{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, fek.algorithm}));
    Append(blob, AsBytes(le32(static_cast<uint32_t>(fek.key.size()))));
    Append(blob, fek.key);
    if (!CryptImportKey(provider_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key_)) {
      throw WithLastError(FileError::AccessDenied);
    }
  }

  void DecryptData(uint64_t offset, ByteSpan sector) override {
    const std::array<le64, 2> iv = {ivBase_[0] + offset, ivBase_[1] + offset};
    if (!CryptSetKeyParam(key_, KP_IV, AsBytes(iv).data(), 0)) {
      throw WithLastError(FileError::AccessDenied);
    }
    auto size = static_cast<DWORD>(sector.size());
    if (CryptDecrypt(key_, 0, TRUE, 0, sector.data(), &size))
      return;
    // Sectors carry no padding, which a final call reports after it has decrypted them.
    const DWORD error = GetLastError();
    if (error != ERROR_SUCCESS && error != static_cast<DWORD>(NTE_BAD_DATA)) {
      throw WithLastError(FileError::Decipher);
    }
    if (size != sector.size())
      ThrowCorrupted();
  }

 private:
  IvBase ivBase_{};
  HCRYPTPROV provider_ = 0;
  HCRYPTKEY key_ = 0;
};

}  // namespace

std::unique_ptr<CertificateStore> OpenCertificateStore() {
  return std::make_unique<SystemCertificateStore>();
}

std::unique_ptr<SectorCipher> CreateSectorCipher(const Fek& fek) {
  auto cipher = std::make_unique<CryptoApiCipher>();
  cipher->ImportKey(fek);
  return cipher;
}

}  // namespace ntfs
