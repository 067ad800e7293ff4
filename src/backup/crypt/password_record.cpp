#include "backup/crypt/password_record.h"

#include <algorithm>

#include "backup/crypt/key_derivation.h"
#include "common/byte_view.h"
#include "common/random.h"

namespace Crypto {
namespace {

template <class Engine>
struct CheckBody {
  typename Engine::Block block;
  le32 value;
};

size_t KeyLengthOf(const KeyRecord& record) {
  switch (record.kind) {
    case RecordKind::HashedPassword:
      return record.body.size() / 2;
    case RecordKind::StretchedPassword:
      return (record.body.size() - sizeof(StretchParameters)) / 2;
    default:
      return 0;
  }
}

template <class Hash>
Digest DeriveKey(ConstByteSpan password, ConstByteSpan salt,
                 const std::optional<StretchParameters>& stretch) {
  if (!stretch) {
    return IteratedHash<Hash>(password, salt);
  }
  const uint32_t cost = 1u << stretch->exponent;
  return stretch->IsPbkdf2() ? Pbkdf2<Hash>(password, salt, cost)
                             : Scrypt<Hash>(password, salt, cost, stretch->r, stretch->p);
}

// CBC over a key, under as many bytes of `derived`, starting from the end of the salt. A key of a
// block and a half (AES-192) uses ciphertext stealing: the second block, then half of the first.
template <class Engine>
SecretBytes TransformKey(ConstByteSpan key, const Digest& derived, ConstByteSpan salt,
                         Direction direction) {
  constexpr size_t kBlock = Engine::kBlockSize;
  Engine engine(ConstByteSpan(derived).first(key.size()), direction);
  const size_t stolen = AlignUp(key.size(), kBlock) - key.size();
  SecretBytes blocks(key.size() + stolen);
  CopyBytes(blocks, key);
  const ByteSpan first = ByteSpan(blocks).first(kBlock);
  const ByteSpan last = ByteSpan(blocks).last(kBlock);

  if (stolen != 0 && direction == Direction::Decrypt) {
    // The padding was zero, so the second block decrypts to the bytes stolen from the first.
    Secret<typename Engine::Block> opened;
    typename Engine::Block zero{};
    engine.Cbc(first, opened, zero);
    CopyBytes(last.last(stolen), ConstByteSpan(opened).last(stolen));
    std::ranges::swap_ranges(first, last);
  }
  typename Engine::Block chain;
  CopyBytes(chain, salt.last(kBlock));
  engine.Cbc(blocks, blocks, chain);
  if (stolen != 0 && direction == Direction::Encrypt) {
    std::ranges::swap_ranges(first, last);
  }
  blocks.resize(key.size());
  return blocks;
}

template <class Engine>
uint32_t CheckValue(const typename Engine::Block& block, ConstByteSpan masterKey) {
  Secret<typename Engine::Block> encrypted;
  typename Engine::Block zero{};
  Engine(masterKey, Direction::Encrypt).Cbc(block, encrypted, zero);
  const Digest digest = IteratedHash<typename Engine::Hash>(encrypted, block);
  return ByteView(digest).Read<le32>();
}

void AppendTo(SecretBytes& body, ConstByteSpan tail) {
  body.insert(body.end(), tail.begin(), tail.end());
}

}  // namespace

SecretBytes DrawRandomBytes(size_t count) {
  SecretBytes bytes(count);
  if (!GenerateRandomBytes(bytes, /*strict=*/true)) {
    throw MakeError(FileError::NotSupported);
  }
  return bytes;
}

template <class Engine>
KeyRecord PasswordRecords<Engine>::Wrap(ConstByteSpan masterKey, ConstByteSpan password,
                                        const std::optional<StretchParameters>& stretch) {
  const SecretBytes salt = DrawRandomBytes(masterKey.size());
  const Digest derived = DeriveKey<typename Engine::Hash>(password, salt, stretch);
  KeyRecord record{stretch ? RecordKind::StretchedPassword : RecordKind::HashedPassword, salt};
  AppendTo(record.body, TransformKey<Engine>(masterKey, derived, salt, Direction::Encrypt));
  if (stretch) {
    AppendTo(record.body, AsBytes(*stretch));
  }
  return record;
}

template <class Engine>
bool PasswordRecords<Engine>::IsUsable(const KeyRecord& record) {
  return Engine::IsKeyLength(KeyLengthOf(record));
}

template <class Engine>
std::optional<SecretBytes> PasswordRecords<Engine>::Unwrap(const KeyRecord& record,
                                                           ConstByteSpan password) {
  if (!IsUsable(record)) {
    return std::nullopt;
  }
  const size_t length = KeyLengthOf(record);
  const ByteView body(record.body);
  std::optional<StretchParameters> stretch;
  if (record.kind == RecordKind::StretchedPassword) {
    stretch = body.Read<StretchParameters>(2 * length);
    if (!stretch->IsValid()) {
      return std::nullopt;
    }
  }
  const ConstByteSpan salt = body.Sub(0, length);
  const Digest derived = DeriveKey<typename Engine::Hash>(password, salt, stretch);
  return TransformKey<Engine>(body.Sub(length, length), derived, salt, Direction::Decrypt);
}

template <class Engine>
KeyRecord PasswordRecords<Engine>::MakeCheck(ConstByteSpan masterKey) {
  CheckBody<Engine> check;
  CopyBytes(check.block, DrawRandomBytes(check.block.size()));
  check.value = CheckValue<Engine>(check.block, masterKey);
  KeyRecord record{RecordKind::Check, {}};
  AppendTo(record.body, AsBytes(check));
  return record;
}

template <class Engine>
bool PasswordRecords<Engine>::IsCheck(const KeyRecord& record) {
  return record.kind == RecordKind::Check && record.body.size() == sizeof(CheckBody<Engine>);
}

template <class Engine>
bool PasswordRecords<Engine>::PassesCheck(const KeyRecord& check, ConstByteSpan masterKey) {
  const auto body = ByteView(check.body).Read<CheckBody<Engine>>();
  return CheckValue<Engine>(body.block, masterKey) == body.value;
}

template struct PasswordRecords<CryptEngineAES>;
template struct PasswordRecords<CryptEngineGOST>;

}  // namespace Crypto
