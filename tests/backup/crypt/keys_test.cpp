/*
 * Checks how archive keys are derived, wrapped and recovered, from single digests up to complete
 * descriptors, against fixed values and the openssl command line. Opener plays the encrypted
 * object: SetPassword fetches the descriptor from it and hands it the recovered key, which it
 * keeps as hex for comparison. The generation tests let GenerateKey fill a descriptor and then
 * open it by the same route. Certificates makes certificates and key containers in a temporary
 * directory and drives a RecoverKeyProcessor directly. The tests that call openssl need it on the
 * path, one of them with its gost engine.
 */
#include "backup/crypt/descriptor.h"
#include "backup/crypt/key_derivation.h"
#include "backup/crypt/key_generation.h"
#include "backup/crypt/key_recovery.h"
#include "support/expect.h"
#include "support/host.h"

namespace Crypto {
namespace {

// Tests may replace descriptor and encrypted between calls, because the callbacks read the members
// afresh whenever they are asked.
struct Opener : EncryptedObjectOpener {
  explicit Opener(Bytes stored) : descriptor(std::move(stored)) {}

  bool IsEncrypted() override { return encrypted; }
  Common::Error GetEncryptionParameters(Bytes& out) override {
    out = descriptor;
    return {};
  }
  Common::Error SetRecoveredKey(ConstByteSpan recovered) override {
    // Recorded before validation, so an empty key after a failed SetPassword shows that no
    // candidate was handed over at all, not merely that one was turned down.
    key = ToHex(recovered);
    return ValidateRecoveredKey(descriptor, recovered);
  }

  Bytes descriptor;
  std::string key;
  bool encrypted = true;
};

// Works on an Opener of its own, so only the outcome survives; tests that compare the key keep an
// Opener themselves.
Common::Error Open(const Bytes& descriptor, std::u16string_view password) {
  Opener opener(descriptor);
  return SetPassword(opener, password);
}

// Both were made apart from this library, for the password "password".
const Bytes kGostDescriptor = FromHex(
    "03020f404142434445464748494a4b4c4d4e4f505152535455565758595a5b5c5d5e5f4dc87ca6f3384e9b1943e01"
    "2709e2745f243df5110e8c21c0324f82d0e6baee40402808182838485868796f4bdb1ffe7d859b0");
const Bytes kAes192Descriptor = FromHex(
    "01080c404142434445464748494a4b4c4d4e4f5051525354555657db89170c16b3da126f5c9c1b34a4727aa8d6f32"
    "523ced861040000000404808182838485868788898a8b8c8d8e8f44727820ff841cea7b");

TEST(KeyDerivation, MatchesPublishedAndIndependentValues) {
  const Bytes password = ToBytes("password");
  const Bytes salt = ToBytes("salt");
  const std::pair<Digest, std::string_view> cases[] = {
      // RFC 7914.
      {Pbkdf2<Sha256>(ToBytes("passwd"), salt, 1),
       "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"},
      {Scrypt<Sha256>({}, {}, 16, 1, 1),
       "77d6576238657b203b19ca42c18a0497f16b4844e3074ae8dfdffa3fede21442"},
      // From the hash routine of OpenSSL's GOST engine, given the cipher's S-box.
      {GostHash().Update(ToBytes("abc")).Finish(),
       "707490139b5c2531def609b3ea0c37f50dd32d88656eee3b9d9349bb64801eb7"},
      {GostHash().Update(ToBytes("Suppose the original message has length = 50 bytes")).Finish(),
       "9dc366ef3af644a52d66761df73beb69bd250f6ec3b38673413beaddaaa5f3cc"},
      {IteratedHash<GostHash>(password, salt),
       "3047fd6f0fd3b809847d35b78234b46f5de3fb1fb99d620527e185cbc20ea39f"},
      {Pbkdf2<GostHash>(password, salt, 2),
       "a74b3a0b5e1bf62b9800446dd845e1696b831d05a31069f8d0d67e1dc07f6bb5"},
      {Scrypt<GostHash>(password, salt, 16, 2, 2),
       "b0c3636c715de6bc5d880a33369a39992a4cd3af4c0f5d769b37434f5b7b885d"},
  };
  for (const auto& [digest, expected] : cases) {
    EXPECT_EQ(ToHex(digest), expected);
  }

  // At 70 bytes the password is longer than the 64-byte block of HMAC-SHA256, which first hashes
  // such a key down to 32 bytes. The short passwords above do not reach that path.
  const std::string longPassword(70, 'p');
  const std::string kdf = "openssl kdf -keylen 32 -kdfopt salt:salt -kdfopt pass:" + longPassword;
  EXPECT_EQ(ToHex(Pbkdf2<Sha256>(ToBytes(longPassword), salt, 100)),
            ToHex(FromHex(RunChecked(kdf + " -kdfopt digest:SHA256 -kdfopt iter:100 PBKDF2"))));
  // N is the plain number 64 here, whereas EncryptionParameters holds its exponent.
  EXPECT_EQ(ToHex(Scrypt<Sha256>(ToBytes(longPassword), salt, 64, 3, 2)),
            ToHex(FromHex(RunChecked(kdf + " -kdfopt n:64 -kdfopt r:3 -kdfopt p:2 SCRYPT"))));
}

// Under the substitution of id-GostR3411-94-CryptoProParamSet, the engine computes the hash itself.
TEST(KeyDerivation, GostHashUnderTheUsualSubstitutionMatchesOpenssl) {
  // Has to be passed explicitly: GostHash() without an argument, as in the test above, runs under
  // the cipher's table and would give other digests.
  constexpr GostSbox kHashSbox = {0xA4568137DCE092BF, 0x5F402DB91763CEA8, 0x7FCE94103B526A8D,
                                  0x4A7C0F28E165DB93, 0x764B9C2A180EFD35, 0x7624D9F0A15B8EC3,
                                  0xDE41705A3C8F629B, 0x13A95B4F867ED02C};
  const TempDir dir;
  // The sizes lie around the hash's 32-byte block: one byte short of it, exactly one block, one
  // byte over, then whole and broken multiples.
  for (const size_t size : {1, 31, 32, 33, 64, 100, 4096}) {
    const Bytes message = RandomBytes(size, size);
    WriteHostFile(dir / "message", message);
    const std::string digest =
        RunChecked("openssl dgst -engine gost -md_gost94 -r " + Quote(dir / "message"));
    // With -r the output starts with the digest, 32 bytes as 64 hex digits; the file name after it
    // is cut off.
    EXPECT_EQ(ToHex(GostHash(kHashSbox).Update(message).Finish()), digest.substr(0, 64)) << size;
  }
}

TEST(KeyRecovery, OpensDescriptorsMadeElsewhere) {
  // A recovered key is a type byte and then the key itself. These 24 bytes after 01 make the 25
  // bytes for AES-192, and with eight more after 03 they make the 33 bytes for GOST. In the
  // descriptors of type 00 and 02 the password's own bytes take the place of the key.
  const std::string master = "000102030405060708090a0b0c0d0e0f1011121314151617";
  const struct {
    Bytes descriptor;
    std::u16string_view password;
    std::string key;
  } cases[] = {
      {kGostDescriptor, u"password", "03" + master + "189e27cae20da6a9"},
      {kAes192Descriptor, u"password", "01" + master},
      // `openssl passwd -1 -salt abcd secret`; the second password has the same low bytes.
      {FromHex("00 61626364 68494c6165b7af729e4f7ae19acfd68b"), u"secret", "00736563726574"},
      {FromHex("00 61626364 68494c6165b7af729e4f7ae19acfd68b"), u"\u0473ecret", "00736563726574"},
      // Python's zlib.crc32("abc".encode("utf-16le")).
      {FromHex("02 b07a95ad"), u"abc", "02610062006300"},
  };
  for (const auto& [descriptor, password, key] : cases) {
    Opener opener(descriptor);
    // The wrong password goes first and on the same Opener, so the right one must also work after
    // a failure.
    EXPECT_CODE(SetPassword(opener, u"other"), FileError::WrongPassword);
    EXPECT_EQ(opener.key, "");
    EXPECT_OK(SetPassword(opener, password));
    EXPECT_EQ(opener.key, key);
  }
}

TEST(KeyRecovery, RefusesDamageAndSkipsImpossibleRecords) {
  // One flipped bit in any byte must count as damage even though the password is right. A flip in
  // a salt or a wrapped key would otherwise look like a wrong password, so the integrity check has
  // to take precedence over the password's result.
  for (size_t i = 0; i < kAes192Descriptor.size(); ++i) {
    Bytes damaged = kAes192Descriptor;
    damaged[i] ^= 0x10;
    EXPECT_CODE(Open(damaged, u"password"), FileError::Corrupted) << i;
  }
  EXPECT_CODE(Open({}, u"password"), FileError::Corrupted);
  // Zero bytes after the check bytes only restore high bytes that a writer may drop.
  const std::pair<const char*, Common::ErrorCode> tails[] = {
      {"0000", 0}, {"01", FileError::Corrupted}, {"000001", FileError::Corrupted}};
  for (const auto& [tail, code] : tails) {
    Bytes extended = kAes192Descriptor;
    Append(extended, FromHex(tail));
    EXPECT_CODE(Open(extended, u"password"), code) << tail;
  }
  // One byte short of the four that a CRC-32 takes.
  EXPECT_CODE(Open(FromHex("02 b07a95"), u"abc"), FileError::Corrupted);

  const auto openRecords = [](const std::vector<KeyRecord>& records) {
    // Serializing again gives the altered list check bytes that fit it, so the records are judged
    // by their contents and not refused as damage.
    return Open(SerializeKeyRecords(ProtectionType::Aes, records), u"password");
  };
  // The two records work together: neither the first alone nor the second beside a spoiled first
  // opens the archive.
  const std::vector<KeyRecord> sound = ParseKeyRecords(kAes192Descriptor);
  for (const char* parameters : {"19000000", "14080300", "04000100", "04000001", "00000000"}) {
    // The stretching parameters are the last four bytes of the body. Only they change, so the rest
    // of the record stays sound.
    KeyRecord impossible = sound[0];
    CopyBytes(ByteSpan(impossible.body).last(4), FromHex(parameters));
    const KeyRecord unknown{RecordKind{0x40}, SecretBytes(4)};
    // The impossible record is passed over, which leaves no way to the key, and the outcome is
    // that of a wrong password, not of a damaged descriptor.
    EXPECT_CODE(openRecords({impossible, sound[1]}), FileError::WrongPassword);
    // Neither the two useless records in front nor the reversed order of the sound ones may get in
    // the way.
    EXPECT_OK(openRecords({unknown, impossible, sound[1], sound[0]}));
  }
  EXPECT_CODE(openRecords({sound[0]}), FileError::NotSupported);

  // The empty descriptor would be Corrupted if it were parsed, as above; success shows that an
  // object that is not encrypted takes any password.
  Opener plain({});
  plain.encrypted = false;
  EXPECT_OK(SetPassword(plain, u"anything"));
  // The type byte 1 fits, but 40 key bytes follow where this descriptor has 24. In the next line
  // the length of 33 fits GOST and the type does not. In the last one the type 2 fits, and only
  // the check of the password's bytes fails.
  EXPECT_CODE(ValidateRecoveredKey(kAes192Descriptor, Bytes(41, 1)), FileError::Corrupted);
  EXPECT_CODE(ValidateRecoveredKey(kGostDescriptor, Bytes(33, 1)), FileError::Corrupted);
  EXPECT_CODE(ValidateRecoveredKey(FromHex("02 b07a95ad"), Bytes(3, 2)), FileError::WrongPassword);
}

TEST(KeyGeneration, EveryAlgorithmAndDerivationOpensWithEachPassword) {
  using enum Algorithm;
  using enum KeyDerivation;
  for (const Algorithm algorithm : {PasswordCheck, Aes128, Aes192, Aes256, Gost}) {
    for (const KeyDerivation derivation : {IteratedHash, Pbkdf2, Scrypt}) {
      // The password ends in an unpaired surrogate, which has no valid UTF-8 form, and must still
      // give the same key when wrapping and when opening.
      EncryptionParameters parameters{
          algorithm, derivation, 3, 4, 2, 2, {{{}, u"p\u00E4ss\xD800"}}};
      // A PasswordCheck key is the password itself, so there can be only one recipient;
      // GenerateKey refuses two.
      if (algorithm != PasswordCheck) {
        parameters.recipients.push_back({{}, u"second"});
      }
      ArchiveKey key;
      Opener opener({});
      ASSERT_OK(GenerateKey(parameters, key, opener.descriptor));
      for (const Recipient& recipient : parameters.recipients) {
        EXPECT_OK(SetPassword(opener, recipient.password.Text()));
        // Emptying the stored key keeps the result for one recipient from passing as the result
        // for the next.
        EXPECT_EQ(std::exchange(opener.key, ""), ToHex(key));
      }

      // New recipients get the old key, so data already encrypted stays readable, and only the
      // descriptor is rewritten. PasswordCheck differs: its key follows the password and becomes
      // 00 and then 6e 65 77, the letters of "new".
      parameters.recipients = {{{}, u"new"}};
      ASSERT_OK(ChangeEncryptionParameters(parameters, key, opener.descriptor));
      EXPECT_CODE(SetPassword(opener, u"second"), FileError::WrongPassword);
      EXPECT_OK(SetPassword(opener, u"new"));
      EXPECT_EQ(opener.key, algorithm == PasswordCheck ? "006e6577" : ToHex(key));
    }
  }
}

// RFC 7914 rules these parameters out, but stored descriptors may have them.
TEST(KeyGeneration, ScryptTakesALargeCostWithTheSmallestBlock) {
  // With r = 1 the RFC wants N below 2^(128 * r / 8) = 2^16, and the exponent 16 below gives
  // exactly 2^16.
  ArchiveKey key;
  Bytes descriptor;
  ASSERT_OK(GenerateKey({Algorithm::Aes256, KeyDerivation::Scrypt, 0, 16, 1, 1, {{{}, u"a"}}}, key,
                        descriptor));
  EXPECT_OK(Open(descriptor, u"a"));
}

TEST(KeyGeneration, RefusesWhatCouldNotBeOpened) {
  using enum Algorithm;
  using enum KeyDerivation;
  const std::vector<Recipient> one = {{{}, u"a"}};
  // In order: no recipient, one with neither certificate nor password, too many iterations, too
  // high a scrypt cost, zero scrypt factors, an unknown derivation, an unknown algorithm, and two
  // recipients for PasswordCheck. The scrypt cost is 17 * 2^20, just above 2^24 = 16 * 2^20.
  const EncryptionParameters refused[] = {
      {Aes256, IteratedHash, 0, 0, 0, 0, {}},
      {Aes256, IteratedHash, 0, 0, 0, 0, {Recipient{}}},
      {Aes256, Pbkdf2, 25, 0, 0, 0, one},
      {Aes256, Scrypt, 0, 20, 17, 1, one},
      {Gost, Scrypt, 0, 4, 0, 0, one},
      {Gost, KeyDerivation{3}, 4, 4, 1, 1, one},
      {Algorithm{5}, IteratedHash, 0, 0, 0, 0, one},
      {PasswordCheck, IteratedHash, 0, 0, 0, 0, {one[0], one[0]}},
  };
  ArchiveKey key;
  Bytes descriptor;
  for (const EncryptionParameters& parameters : refused) {
    EXPECT_CODE(GenerateKey(parameters, key, descriptor), FileError::NotSupported);
  }
  const EncryptionParameters aes128{Aes128, IteratedHash, 0, 0, 0, 0, one};
  // The 33 bytes are a type byte and 32 key bytes, a proper AES key but not one for AES-128. The
  // 18 bytes below leave 17 for the key, which no AES variant has, hence the different code.
  EXPECT_CODE(ChangeEncryptionParameters(aes128, Bytes(33, 1), descriptor),
              FileError::NotSupported);
  EXPECT_CODE(ChangeEncryptionParameters(aes128, Bytes(18, 1), descriptor), FileError::Corrupted);
}

class Certificates : public testing::Test {
 protected:
  // The files key and pem are overwritten by each call, so they belong to the certificate made
  // last. A test that uses them directly must make its own certificate after the others.
  void Make(const std::string& name, const std::string& pkcs12Options = "") {
    Shell(
        "openssl req -x509 -newkey rsa:1024 -nodes -subj /CN=x -keyout key -out pem &&"
        " openssl x509 -in pem -outform der -out " +
        name + ".der && openssl pkcs12 -export " + pkcs12Options +
        " -in pem -inkey key -passout pass:pw -out " + name + ".p12");
  }
  std::string Shell(const std::string& command) {
    return RunChecked("cd " + Quote(dir_.Path()) + " && " + command);
  }
  Bytes File(const std::string& name) { return ReadHostFile(dir_ / name); }

  // Sets key_, descriptor_ and processor_ together for a single recipient. If GenerateKey fails,
  // its error is returned and no processor is created.
  Common::Error Generate(const Bytes& certificate, const Password& password) {
    const EncryptionParameters parameters{
        Algorithm::Aes256, KeyDerivation::Pbkdf2, 2, 0, 0, 0, {{certificate, password}}};
    const Common::Error error = GenerateKey(parameters, key_, descriptor_);
    return error ? error : CreateRecoverKeyProcessor(descriptor_, processor_);
  }

  TempDir dir_;
  ArchiveKey key_;
  Bytes descriptor_;
  std::unique_ptr<RecoverKeyProcessor> processor_;
};

TEST_F(Certificates, ThePrivateKeyAloneYieldsTheMasterKey) {
  Make("other");
  // The -legacy option selects the older PKCS #12 ciphers, while accented.p12 below is made with
  // openssl's defaults, so both kinds of container are read.
  Make("own", "-legacy");
  ASSERT_OK(Generate(File("own.der"), {}));
  const std::vector<KeyRecord> records = ParseKeyRecords(descriptor_);
  ASSERT_EQ(records.size(), 1u);
  // The body is the SHA-1 of the DER certificate, 20 bytes, followed by the master key under the
  // RSA key. Hence tail starts at byte 21, and the type byte, which is not encrypted, is dropped
  // from key_ before the comparison.
  WriteHostFile(dir_ / "body", records[0].body);
  EXPECT_EQ(Shell("head -c 20 body"), Shell("openssl dgst -sha1 -binary own.der"));
  EXPECT_EQ(Shell("tail -c +21 body | openssl pkeyutl -decrypt -inkey key"),
            AsText(key_).substr(1));

  // The same key under a password that is not ASCII, which the library takes as UTF-8.
  Shell("openssl pkcs12 -export -in pem -inkey key -passout 'pass:p\xC3\xA4ss' -out accented.p12");

  EXPECT_TRUE(processor_->CanUsePrivateKey() && !processor_->CanUsePassword());
  // A container that opens but holds another key counts as a wrong password; one that its password
  // does not open counts as damaged.
  EXPECT_CODE(processor_->SetPrivateKey(File("other.p12"), u"pw"), FileError::WrongPassword);
  EXPECT_CODE(processor_->SetPrivateKey(File("own.p12"), u"wrong"), FileError::Corrupted);
  EXPECT_CODE(processor_->SetPrivateKey(File("accented.p12"), u"pass"), FileError::Corrupted);
  const std::pair<const char*, std::u16string_view> logins[] = {{"own.p12", u"pw"},
                                                                {"accented.p12", u"p\u00E4ss"}};
  for (const auto& [file, password] : logins) {
    EXPECT_OK(processor_->SetPrivateKey(File(file), password)) << file;
    ArchiveKey recovered;
    EXPECT_OK(processor_->GetRecoveredKey(recovered));
    EXPECT_EQ(recovered, key_);
  }
}

TEST_F(Certificates, WithAPasswordBothAreNeeded) {
  Make("own");
  ASSERT_OK(Generate(File("own.der"), u"secret"));
  // The password alone is not called wrong: the record also needs the private key, which Open
  // cannot supply.
  EXPECT_CODE(Open(descriptor_, u"secret"), FileError::NotSupported);
  EXPECT_OK(processor_->SetPrivateKey(File("own.p12"), u"pw"));
  EXPECT_FALSE(processor_->HasRecoveredKey());

  Opener opener({});
  // Once the private key has done its part, the exported records need only the password, so an
  // Opener without any certificate can finish the recovery.
  EXPECT_OK(processor_->ExportKeyRecords(opener.descriptor));
  EXPECT_OK(SetPassword(opener, u"secret"));
  EXPECT_EQ(opener.key, ToHex(key_));
}

TEST_F(Certificates, OneThatNoRecordCanHoldIsRefused) {
  // Supplies the file key, which signs the oversized certificate. No private key for the big
  // number is needed, because -force_pubkey only places it in the certificate.
  Make("own");
  // Any odd number of 8192 bits serves as a public key.
  Shell("printf 'asn1=SEQUENCE:k\\n[k]\\nn=INTEGER:0x" + std::string(2048, 'D') +
        "\\ne=INTEGER:65537\\n' >big.cnf && openssl asn1parse -genconf big.cnf -out big.rsa &&"
        " openssl rsa -RSAPublicKey_in -inform der -in big.rsa -pubout -out big.pub &&"
        " openssl x509 -new -subj /CN=x -key key -force_pubkey big.pub -outform der -out big.der");
  // 2048 hex digits make 8192 bits, so RSA would turn the master key into 1024 bytes, with the
  // certificate's hash still to be added.
  EXPECT_CODE(Generate(File("big.der"), {}), FileError::Corrupted);
  EXPECT_CODE(Generate(ToBytes("no certificate"), {}), FileError::Corrupted);
}

}  // namespace
}  // namespace Crypto
