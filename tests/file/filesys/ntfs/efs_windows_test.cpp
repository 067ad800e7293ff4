// The encrypted files of the fixture were checked with ntfsdecrypt when it was made.
#include <windows.h>
// Needs the declarations of windows.h.
#include <wincrypt.h>
#undef CreateHardLink

#include "support/host.h"
#include "test_volume.h"

namespace ntfs {
namespace {

// Puts the fixture's certificate and its private key into the user's store for a while.
class InstalledCertificate {
 public:
  InstalledCertificate() {
    const Bytes key = ReadHostFile(SourcePath("tests/data/ntfs/user.key"));
    const Bytes encoded = ReadHostFile(SourcePath("tests/data/ntfs/user.cer"));
    DeleteKey();
    HCRYPTPROV provider = 0;
    HCRYPTKEY imported = 0;
    EXPECT_TRUE(
        CryptAcquireContextW(&provider, container_, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
    EXPECT_TRUE(CryptImportKey(provider, key.data(), key.size(), 0, 0, &imported));
    CryptDestroyKey(imported);
    CryptReleaseContext(provider, 0);

    EXPECT_TRUE(CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, encoded.data(),
                                                 encoded.size(), CERT_STORE_ADD_REPLACE_EXISTING,
                                                 &certificate_));
    const CRYPT_KEY_PROV_INFO location{
        .pwszContainerName = container_, .dwProvType = PROV_RSA_FULL, .dwKeySpec = AT_KEYEXCHANGE};
    EXPECT_TRUE(
        CertSetCertificateContextProperty(certificate_, CERT_KEY_PROV_INFO_PROP_ID, 0, &location));
    CertControlStore(store_, CERT_STORE_CTRL_COMMIT_FORCE_FLAG, CERT_STORE_CTRL_COMMIT, nullptr);
  }

  ~InstalledCertificate() {
    CertDeleteCertificateFromStore(certificate_);
    CertCloseStore(store_, 0);
    DeleteKey();
  }

 private:
  void DeleteKey() {
    HCRYPTPROV unused = 0;
    CryptAcquireContextW(&unused, container_, nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET);
  }

  wchar_t container_[16] = L"kov efs test";
  const HCERTSTORE store_ = CertOpenSystemStoreW(0, L"MY");
  PCCERT_CONTEXT certificate_ = nullptr;
};

TEST(NtfsEfs, FilesDecryptWithTheCertificateOfAUserOrARecoveryAgent) {
  TestDisk disk(FeaturesImage());
  const auto root = Mount(disk);
  const Bytes content = ReadVolumeFile(*root, "short");
  EXPECT_THROWS_CODE(ReadVolumeFile(*root, "efs/aes"), FileError::AccessDenied);

  const InstalledCertificate certificate;
  for (const auto name : {u"efs/aes", u"efs/3des", u"efs/agent"}) {
    EXPECT_EQ(ReadVolumeFile(*root, Utf16ToUtf8(name)), content);
    ExpectReadsInPieces(*root, name, content);
  }
  EXPECT_THROWS_CODE(ReadVolumeFile(*root, "efs/foreign"), FileError::AccessDenied);
  EXPECT_THROWS_CODE(ReadVolumeFile(*root, "efs/unknown"), FileError::NotFound);

  const BackupStreams backup = BackUpEntry(*Subdirectory(*root, u"efs"), u"aes", 0x3);
  EXPECT_EQ(ByteView(backup.at(0).second).Read<le32>() & 0x4000, 0u);
  EXPECT_EQ(backup.back().second, NtStream(1, 0, u"", content));

  const auto file = OpenFile(*root, u"efs/aes");
  file->Write(content);
  EXPECT_CODE(file->GetError(), FileError::NotSupported);

  // Sizes change on the ciphertext as it is: the sector in which the file now ends still
  // decrypts whole, and what it grows by afterwards reads as zeros.
  const auto resized = OpenFile(*root, u"efs/3des");
  resized->Truncate(700);
  resized->Truncate(content.size());
  EXPECT_OK(resized->GetError());
  Bytes expected(content.begin(), content.begin() + 700);
  expected.resize(content.size());
  EXPECT_EQ(ReadVolumeFile(*root, "efs/3des"), expected);
}

}  // namespace
}  // namespace ntfs
