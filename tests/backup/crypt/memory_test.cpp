// A machine that cannot give the memory that the largest scrypt parameters ask for.
#include <cstdlib>
#include <new>

#include "backup/crypt/descriptor.h"
#include "backup/crypt/key_generation.h"
#include "backup/crypt/key_recovery.h"
#include "support/expect.h"

namespace {

// Larger single allocations fail, as they would where the address space is short.
constexpr size_t kLargestAllocation = size_t{1} << 30;

}  // namespace

void* operator new(size_t size) {
  if (size <= kLargestAllocation) {
    if (void* block = std::malloc(size == 0 ? 1 : size)) {
      return block;
    }
  }
  throw std::bad_alloc();
}

void operator delete(void* block) noexcept {
  std::free(block);
}

void operator delete(void* block, size_t) noexcept {
  std::free(block);
}

namespace Crypto {
namespace {

// N = 2^24 with r = p = 1 is within the bound that descriptors may ask for, and needs 2 GiB.
TEST(ScryptMemory, ItsLackIsReportedWhenWrappingAndUnwrapping) {
  using enum Algorithm;
  for (const Algorithm algorithm : {Aes256, Gost}) {
    ArchiveKey key;
    Bytes descriptor;
    const std::vector<Recipient> recipients = {{{}, u"a"}};
    EXPECT_CODE(
        GenerateKey({algorithm, KeyDerivation::Scrypt, 0, 24, 1, 1, recipients}, key, descriptor),
        FileError::OutOfMemory);

    ASSERT_OK(
        GenerateKey({algorithm, KeyDerivation::Scrypt, 0, 1, 1, 1, recipients}, key, descriptor));
    std::vector<KeyRecord> records = ParseKeyRecords(descriptor);
    ASSERT_EQ(records[0].kind, RecordKind::StretchedPassword);
    ByteSpan(records[0].body).last(sizeof(StretchParameters))[0] = 24;
    std::unique_ptr<RecoverKeyProcessor> processor;
    ASSERT_OK(CreateRecoverKeyProcessor(
        SerializeKeyRecords(static_cast<ProtectionType>(key[0]), records), processor));
    EXPECT_CODE(processor->SetPassword(u"a"), FileError::OutOfMemory);
    EXPECT_FALSE(processor->HasRecoveredKey());
  }
}

}  // namespace
}  // namespace Crypto
