// Opens the input as a disk image with a password, or with the private key of a certificate and
// then the password, from the descriptor that the image stores, and reads its items once it is
// open. Any error is fine. The key derivation goes through BoundedOpener.
#include <algorithm>

#include "backup/crypt/descriptor.h"
#include "backup/crypt/key_recovery.h"
#include "common/byte_view.h"
#include "common/checksum.h"
#include "resizer/backup/image_format.h"
#include "resizer/backup/imglist_codec.h"
#include "resizer/fsnone/no_fs_processor.h"
#include "support/host.h"
#include "support/image/made_archive.h"
#include "support/image/test_image.h"
#include "support/memory_file.h"
#include "use_image.h"

namespace {

using namespace resizer;

constexpr std::u16string_view kPassword = u"secret";
constexpr std::u16string_view kPkcs12Password = u"pw";
constexpr uint32_t kMostItems = 6;

const Bytes& Pkcs12() {
  static const Bytes file = ReadHostFile(SourcePath("fuzz/resizer/backup/recipient.p12"));
  return file;
}

// The private key first, where a record is addressed to a certificate; the password otherwise, and
// after a private key that turned its record into a password record.
Common::Error Unlock(Crypto::EncryptedObjectOpener& opener) {
  Bytes descriptor;
  std::unique_ptr<Crypto::RecoverKeyProcessor> processor;
  if (!opener.IsEncrypted() || opener.GetEncryptionParameters(descriptor) ||
      Crypto::CreateRecoverKeyProcessor(descriptor, processor) || !processor->CanUsePrivateKey()) {
    return Crypto::SetPassword(opener, kPassword);
  }
  if (Common::Error error = processor->SetPrivateKey(Pkcs12(), kPkcs12Password)) {
    return error;
  }
  if (!processor->HasRecoveredKey()) {
    if (Common::Error error = processor->SetPassword(kPassword)) {
      return error;
    }
  }
  Crypto::ArchiveKey key;
  if (Common::Error error = processor->GetRecoveredKey(key)) {
    return error;
  }
  return opener.SetRecoveredKey(key);
}

// The UTF-16 little-endian bytes that the legacy CRC-32 check covers.
ConstByteSpan PasswordBytes() {
  return {reinterpret_cast<const uint8_t*>(kPassword.data()), kPassword.size() * sizeof(char16_t)};
}

// The archive with its trailer replaced by `trailer`.
Bytes WithTrailer(Bytes archive, const StoreBuilder& trailer) {
  const auto footer = ByteView(archive).Read<TrailerFooter>(archive.size() - sizeof(TrailerFooter));
  archive.resize(archive.size() - sizeof(TrailerFooter) - footer.storeSize);
  Append(archive, trailer.Get());
  Append(archive,
         AsBytes(TrailerFooter{static_cast<uint32_t>(trailer.Size()), TrailerFooter::kMagic}));
  return archive;
}

// A legacy archive with its password check where older archives keep it, and with a check of the
// other legacy kind.
std::pair<Bytes, Bytes> OtherLegacyForms(const Bytes& archive) {
  const auto footer = ByteView(archive).Read<TrailerFooter>(archive.size() - sizeof(TrailerFooter));
  ImageTrailer trailer = DecodeTrailer(ByteView(archive).Sub(
      archive.size() - sizeof(TrailerFooter) - footer.storeSize, footer.storeSize));
  const Bytes check = trailer.encryptionDescriptor;

  trailer.encryptionDescriptor.clear();
  StoreBuilder older = EncodeTrailer(trailer);
  older.Add(list_record::kOldDescriptor, ConstByteSpan(check).subspan(1));

  Crypto::Crc32Descriptor crc = {Crypto::ProtectionType::Crc32, le32(Crc32(PasswordBytes()))};
  trailer.encryptionDescriptor = Bytes(AsBytes(crc).begin(), AsBytes(crc).end());
  return {WithTrailer(archive, older), WithTrailer(archive, EncodeTrailer(trailer))};
}

const std::vector<Bytes>& MadeArchives() {
  static const std::vector<Bytes> made = [] {
    using Crypto::Algorithm;
    using Crypto::KeyDerivation;
    const Bytes certificate = ReadHostFile(SourcePath("fuzz/resizer/backup/recipient.der"));
    const std::u16string password(kPassword);
    std::vector<Bytes> archives;
    const auto add = [&](uint32_t points, const Crypto::EncryptionParameters& encryption) {
      archives.push_back(MakeArchive({.points = points,
                                      .password = password,
                                      .encryption = encryption,
                                      .withExtraFile = false}));
    };
    add(2, {.algorithm = Algorithm::Aes256,
            .keyDerivation = KeyDerivation::Pbkdf2,
            .pbkdf2Exponent = 4,
            .recipients = {{{}, u"other"}, {{}, kPassword}}});
    add(1, {.algorithm = Algorithm::Aes192,
            .keyDerivation = KeyDerivation::Scrypt,
            .scryptExponent = 3,
            .scryptR = 1,
            .scryptP = 2,
            .recipients = {{{}, kPassword}}});
    add(1, {.algorithm = Algorithm::Gost, .recipients = {{{}, kPassword}}});
    add(1, {.algorithm = Algorithm::Aes128, .recipients = {{certificate, {}}}});
    add(1, {.algorithm = Algorithm::Gost,
            .keyDerivation = KeyDerivation::Pbkdf2,
            .pbkdf2Exponent = 2,
            .recipients = {{certificate, kPassword}}});
    add(1, {.algorithm = Algorithm::PasswordCheck, .recipients = {{{}, kPassword}}});
    auto [older, crc] = OtherLegacyForms(archives.back());
    archives.push_back(std::move(older));
    archives.push_back(std::move(crc));
    archives.push_back(MakeEncryptedBlockMappedArchive(4096, Bytes(512, 0xA5), kPassword));
    Bytes gostKey(33, 0x3C);
    gostKey[0] = static_cast<uint8_t>(Crypto::ProtectionType::Gost);
    archives.push_back(MakeEncryptedBlockMappedArchive(2048, Bytes(512, 0x5A), kPassword, gostKey));
    archives.push_back(MakeArchive(
        {.points = 2,
         .password = password,
         .encryption = {.algorithm = Algorithm::Aes128, .recipients = {{{}, kPassword}}},
         .withDisk = true}));
    return archives;
  }();
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  RegisterNoFSProcessor();
  std::unique_ptr<BackupImageReader> reader;
  if (CreateBackupImageReader(
          std::make_unique<MemoryFile>(ArchiveFromInput({data, size}, MadeArchives)), reader)) {
    return 0;
  }
  BoundedOpener opener(*reader);
  if (Unlock(opener)) {
    return 0;
  }
  for (uint32_t index = 0; index < std::min(reader->GetItemCount(), kMostItems); ++index) {
    use_image::UseItem(*reader, index);
  }
  return 0;
}
