/*
 * Runs the encrypting and decrypting layers over an archive file in memory, for AES and GOST in
 * CBC mode, and has openssl decrypt what they store. In Streams the writer and the reader wrap the
 * same file, and plain_ mirrors, position by position, what the reader should return. Encrypted
 * data goes into runs: OpenRun, then Write, then CloseRun, and only then Flush. A run starts with
 * a block that serves as its IV, so reads begin one block in. The last test uses a third wrapper,
 * which encrypts blocks of fixed size independently.
 */
#include <algorithm>
#include <atomic>
#include <thread>
#include "support/latch.h"

#include "backup/archive_control.h"
#include "backup/crypt/encrypted_file.h"
#include "support/expect.h"
#include "support/host.h"
#include "support/memory_file.h"

namespace Crypto {
namespace {

using namespace backupmedia;

// The type becomes the first byte of the key, and keyLength does not count it.
struct Cipher {
  const char* opensslOptions;
  uint8_t type;
  size_t keyLength;
  size_t block;
};

// An archive file that records requests and reads, and answers as a set of two volumes would.
struct ArchiveFile : MemoryFile, pread_file {
  using MemoryFile::Read;
  void Read(ByteSpan buffer, uint64_t& done) override {
    // Noted before the read, which moves the position.
    readPositions.push_back(SeekRel(0));
    MemoryFile::Read(buffer, done);
  }

  // Safe beside other positional reads, as long as nothing writes.
  Common::Error Pread(ByteSpan buffer, int64_t offset, uint64_t& done) override {
    const ConstByteSpan data = Data();
    // An offset past the end is cut to the end, so the read succeeds with done = 0 instead of
    // forming a span out of range.
    const ConstByteSpan rest = data.subspan(std::min<size_t>(offset, data.size()));
    done = std::min(buffer.size(), rest.size());
    CopyBytes(buffer, rest.first(done));
    return {};
  }

  void IOCTL(ControlRequest& request) override {
    if (auto* type = request.As<DataTypeRequest>()) {
      // Pairs the type with the size of the file at that moment, which is where the next stored
      // block will go.
      types.emplace_back(Data().size(), type->type);
    } else if (auto* padding = request.As<WritePaddingRequest>(); padding && filler != 0) {
      // As a writer that aligns its volume files does.
      Write(Bytes(filler));
      // Added to the count rather than assigned, because the encryptor's own first block is
      // counted in the same field.
      padding->inserted += filler;
      padding->alignment = 1;
      padding->askAgain = true;
    } else if (auto* bounds = request.As<VolumeBoundsRequest>()) {
      // Everything from volumeStart to the end of the data is the open volume; what lies before it
      // plays the previous one.
      bounds->start = volumeStart;
      bounds->length = std::ssize(Data()) - volumeStart;
    } else if (auto* reader = request.As<PositionalReaderRequest>()) {
      reader->reader = this;
    } else if (auto* preload = request.As<PreloadRequest>()) {
      // Preload and advice share range, so a test has to look at it before it sends the other
      // request.
      range = {preload->start, preload->length};
    } else if (auto* advice = request.As<ReadAdviceRequest>()) {
      range = {advice->start, advice->length};
    } else if (request.As<NextPartRequest>() != nullptr) {
      Seek(volumeStart);
    } else {
      MemoryFile::IOCTL(request);
    }
  }

  int64_t volumeStart = 0;
  size_t filler = 0;  // Written before each run.
  std::vector<uint64_t> readPositions;
  std::vector<std::pair<uint64_t, DataType>> types;
  std::pair<int64_t, int64_t> range;
};

class Streams : public testing::TestWithParam<Cipher> {
 protected:
  Streams() {
    // The first key byte selects the cipher, so it must be set before the wrappers are made.
    key_[0] = GetParam().type;
    // Wrapping redirects writer_ to the encryptor, which encryptor_ owns, and the next line does
    // the same for the reader. Writing to file_ directly still bypasses the encryption.
    EXPECT_OK(WrapForEncryption(writer_, key_, encryptor_));
    EXPECT_OK(WrapForDecryption(reader_, key_, decryptor_));
  }

  void OpenRun() {
    WritePaddingRequest request;
    request.position = plain_.size();
    writer_->IOCTL(request);
    // The inserted bytes, filler and IV, are zeros in plain_. They only keep later positions
    // aligned with the file.
    plain_.resize(plain_.size() + request.inserted);
  }
  void Write(ConstByteSpan data, DataType type = DataType::PartitionData) {
    DataTypeRequest request;
    request.type = type;
    writer_->IOCTL(request);
    writer_->Write(data);
    Append(plain_, data);
  }
  void CloseRun() {
    FlushEncryptionRequest request;
    writer_->IOCTL(request);
    // CBC stores whole blocks, so a run of 21 bytes needs 11 more to fill two blocks of 16. The
    // zeros added here also demand that this padding decrypts to zeros.
    plain_.resize(plain_.size() + request.appended);
  }

  std::string OpensslDecrypt(ConstByteSpan iv, ConstByteSpan ciphertext) {
    const TempDir dir;
    WriteHostFile(dir / "in", ciphertext);
    // With -nopad openssl returns the run's zero padding as it is instead of looking for its own.
    // CRYPT_PARAMS matters only to the gost engine, and substr(2) drops the two hex digits of the
    // type byte.
    return RunChecked("CRYPT_PARAMS=id-Gost28147-89-CryptoPro-A-ParamSet openssl enc -d -nopad " +
                      std::string(GetParam().opensslOptions) + " -K " + ToHex(key_).substr(2) +
                      " -iv " + ToHex(iv) + " -in " + Quote(dir / "in"));
  }

  const size_t block_ = GetParam().block;
  Bytes key_ = RandomBytes(1 + GetParam().keyLength);
  ArchiveFile file_;
  // What a reader should see at each position; the padding before a run may be anything.
  Bytes plain_;
  o_file* writer_ = &file_;
  ri_file* reader_ = &file_;
  // Declared after file_, so the wrappers are destroyed while the file they work on still exists.
  std::unique_ptr<o_file> encryptor_;
  std::unique_ptr<ri_file> decryptor_;
};

INSTANTIATE_TEST_SUITE_P(Ciphers, Streams,
                         testing::Values(Cipher{"-aes-128-cbc", 1, 16, 16},
                                         Cipher{"-aes-256-cbc", 1, 32, 16},
                                         Cipher{"-engine gost -gost89-cbc", 3, 32, 8}));

TEST_P(Streams, RunsAreCbcThatOpensslDecrypts) {
  TestRandom random(1);
  std::vector<std::string> firstBlocks;
  for (const uint32_t bufferSize : {16384, 33, 100}) {
    // An unencrypted header of random length lets the run start anywhere, not just at a multiple
    // of the block size.
    const Bytes header(random.Below(40));
    file_.Write(header);
    Append(plain_, header);
    CryptBufferSizeRequest resize;
    resize.size = bufferSize;
    writer_->IOCTL(resize);

    file_.filler = random.Below(20);
    OpenRun();
    const size_t start = plain_.size();
    for (int i = 0; i < 100; ++i) {
      // Four of the hundred writes may be far larger than the buffer, the others have fewer than
      // 50 bytes, so data both passes through and collects in it.
      Write(RandomBytes(random.Below(i % 25 == 0 ? 40'000 : 50), random.Next()),
            static_cast<DataType>(random.Below(3)));
      // A request inside an open run must not start another one, because everything from start on
      // is decrypted below as a single chain under one IV.
      OpenRun();
    }
    CloseRun();
    writer_->Flush();
    ASSERT_OK(writer_->GetError());
    ASSERT_EQ(file_.Data().size(), plain_.size());

    // The IV is the block just before the first data byte, after any filler.
    const auto run = ConstByteSpan(file_.Data()).subspan(start - block_);
    EXPECT_TRUE(OpensslDecrypt(run.first(block_), run.subspan(block_)) ==
                AsText(plain_).substr(start));
    firstBlocks.push_back(ToHex(run.first(block_)));
  }
  // Every run needs a fresh IV; with a repeated one, equal beginnings would give equal ciphertext
  // under the same key.
  EXPECT_NE(firstBlocks[0], firstBlocks[1]);
}

TEST_P(Streams, ABlockIsAnnouncedWithTheGreatestTypeInIt) {
  using enum DataType;
  OpenRun();
  Write(Bytes(10 * block_));
  Write(Bytes(block_ + 1), PartitionMap);
  // With blocks of 16 the IV fills 0 to 15 and the tenth data block, held back, goes to 160 as
  // PartitionMap. The block at 192 has one byte of PartitionMap and 15 of Metadata and keeps the
  // greater type, PartitionMap, so Metadata starts at 208.
  Write(Bytes(10 * block_ - 1), Metadata);
  CloseRun();
  // The block that is held back when a greater type arrives takes that type too.
  const decltype(file_.types) expected = {{10 * block_, PartitionMap}, {13 * block_, Metadata}};
  EXPECT_EQ(file_.types, expected);
}

TEST_P(Streams, MisuseAndFailuresAreReported) {
  writer_->Write(Bytes(1));
  EXPECT_CODE(writer_->TakeError(), FileError::InvalidUsage);
  OpenRun();
  // The run is still open, and its last block may be incomplete, so Flush is refused until the run
  // is closed.
  writer_->Flush();
  EXPECT_CODE(writer_->TakeError(), FileError::InvalidUsage);
  file_.Content().capacity = 1000;
  Write(Bytes(2000));
  EXPECT_CODE(writer_->TakeError(), FileError::DiskFull);

  Bytes buffer(100);
  // Decrypting a block takes the one before it, which the first block of the file does not have.
  reader_->Seek(block_ - 1);
  reader_->Read(buffer);
  EXPECT_CODE(reader_->TakeError(), FileError::InvalidUsage);
  for (int call = 1; call <= 4; ++call) {
    file_.Faults().FailNth(call, FaultPlan::kRead);
    // Each pass reads at a new place, one past a multiple of 8, so the read starts and ends inside
    // blocks and must touch the file again.
    reader_->Seek(200 * call + 1);
    reader_->Read(buffer);
    EXPECT_CODE(reader_->TakeError(), file_.Faults().error) << call;
  }

  ri_file* unwrapped = &file_;
  std::unique_ptr<ri_file> wrapper;
  // Type 00 only checks a password and encrypts nothing, so success leaves the pointer as it was.
  // The failure in the next line must not change it either.
  EXPECT_OK(WrapForDecryption(unwrapped, FromHex("0061"), wrapper));
  EXPECT_CODE(WrapForDecryption(unwrapped, FromHex("0161"), wrapper), FileError::Corrupted);
  EXPECT_TRUE(unwrapped == &file_ && wrapper == nullptr);
}

TEST_P(Streams, AnyRangeReadsBackAlsoAcrossTheStartOfAVolume) {
  OpenRun();
  Write(RandomBytes(400));
  CloseRun();
  file_.Write(Bytes(block_ - 1));  // A final partial block is never delivered.
  PositionalReaderRequest positional;
  reader_->IOCTL(positional);

  TestRandom random(2);
  uint64_t position = block_;
  for (int i = 0; i < 5000; ++i) {
    if (random.Below(2) == 0) {
      // Up to 20 bytes past the end, so that reads at and beyond the end occur too.
      position = random.Between(block_, plain_.size() + 20);
    }
    reader_->Seek(position);
    if (random.Below(3) == 0) {
      // Puts the start of the volume within 40 bytes of the position, so many reads cross it or
      // begin just beside it.
      file_.volumeStart = std::max<int64_t>(position + random.Below(80) - 40, 0);
      VolumeBoundsRequest bounds;
      reader_->IOCTL(bounds);
    }
    Bytes buffer(random.Below(90));
    const auto expected = AsText(plain_).substr(std::min(position, plain_.size()), buffer.size());
    uint64_t done = 0;
    ASSERT_OK(positional.reader->Pread(buffer, position, done));
    ASSERT_EQ(AsText(buffer).substr(0, done), expected) << i;
    // Clears what Pread delivered, so that Read cannot pass on leftover bytes. Read must also
    // start at the old position, which Pread may not move.
    FillBytes(buffer, 0);
    reader_->Read(buffer, done);
    ASSERT_EQ(AsText(buffer).substr(0, done), expected) << i;
    ASSERT_EQ(reader_->SeekRel(0), position += done);
  }

  Bytes buffer(10);
  uint64_t done = 0;
  // The end of this range, INT64_MAX + 5, does not fit a signed 64-bit number.
  EXPECT_OK(positional.reader->Pread(buffer, INT64_MAX - 5, done));
  EXPECT_EQ(done, 0u);
}

TEST_P(Streams, PositionalReadsMayOverlap) {
  OpenRun();
  Write(RandomBytes(64 * kKiB));
  CloseRun();
  PositionalReaderRequest positional;
  reader_->IOCTL(positional);
  ASSERT_NE(positional.reader, nullptr);

  constexpr int kThreads = 4;
  Latch start(kThreads);
  std::atomic<int> wrongReads = 0;
  std::vector<std::thread> threads;
  for (uint64_t seed = 1; seed <= kThreads; ++seed) {
    threads.emplace_back([&, seed] {
      TestRandom random(seed);
      // No thread reads before all four have arrived, so the reads really overlap.
      start.arrive_and_wait();
      for (int i = 0; i < 2000; ++i) {
        const uint64_t position = random.Between(block_, plain_.size());
        Bytes buffer(random.Below(3000));
        uint64_t done = 0;
        const Common::Error error = positional.reader->Pread(buffer, position, done);
        if (error ||
            AsText(buffer).substr(0, done) != AsText(plain_).substr(position, buffer.size())) {
          ++wrongReads;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(wrongReads, 0);
}

TEST_P(Streams, RequestsAreWidenedToTheBlocksThatWillBeRead) {
  const int64_t block = block_;
  file_.Write(Bytes(20 * block + 3));
  PreloadRequest preload;
  preload.start = 3 * block + 1;
  preload.length = block;
  reader_->IOCTL(preload);
  // The bytes asked for touch blocks 3 and 4, and block 2 is needed to decrypt block 3.
  EXPECT_EQ(file_.range, std::pair(2 * block, 3 * block));

  Bytes buffer(1);
  reader_->Seek(3 * block);
  reader_->Read(buffer);
  reader_->Read(buffer);
  EXPECT_EQ(file_.readPositions.size(), 2u);
  ReadAdviceRequest advice;
  advice.start = 3 * block + 2;
  advice.length = block;
  reader_->IOCTL(advice);
  // Block 3 is at hand after the two reads, which went to the file only for blocks 2 and 3, so
  // just block 4 remains to be read.
  EXPECT_EQ(file_.range, std::pair(4 * block, block));

  ValidSizeRequest valid;
  reader_->IOCTL(valid);
  EXPECT_EQ(valid.size, 20 * block_);

  file_.volumeStart = 10 * block + 1;
  NextPartRequest next;
  reader_->IOCTL(next);
  // The volume starts at 10 blocks and one byte. Its first whole block is 11, which is needed to
  // decrypt block 12, so 12 is the first that this volume yields alone.
  EXPECT_EQ(reader_->SeekRel(0), 12 * block_);
  // Blocks 12 to 19 need only the open volume. Block 10 contains its start and block 11 is chained
  // to block 10, so this pair needs both volumes; blocks 20 and 21 stand in the same relation to
  // its end.
  for (const auto& [position, start, length] : {std::array{20, 20, 2}, {12, 12, 8}, {9, 10, 2}}) {
    reader_->Seek(position * block);
    VolumeBoundsRequest bounds;
    reader_->IOCTL(bounds);
    EXPECT_EQ(std::pair(bounds.start, bounds.length), std::pair(start * block, length * block));
  }

  // The open volume is finished before the one before it is touched.
  file_.readPositions.clear();
  // The position is still block 9 from the last case, so five blocks cross the start of the
  // volume.
  buffer.resize(5 * block);
  reader_->Read(buffer);
  EXPECT_TRUE(std::ranges::is_partitioned(
      file_.readPositions, [&](int64_t position) { return position >= file_.volumeStart; }));
  EXPECT_OK(reader_->GetError());
}

TEST_P(Streams, StoredBlocksStandAloneAndChainFromTheirPosition) {
  constexpr size_t kSize = 256;
  rio_file* store = &file_;
  std::unique_ptr<BlockAccessWrapper> wrapper;
  ASSERT_OK(WrapForBlockAccess(store, key_, wrapper));
  // 20 or 12 bytes, neither a multiple of the cipher's block.
  EXPECT_CODE(SetEncryptionBlockSize(wrapper.get(), block_ + 4), FileError::NotSupported);
  ASSERT_OK(SetEncryptionBlockSize(wrapper.get(), kSize));

  Bytes plain = RandomBytes(3 * kSize);
  store->Write(plain);
  plain[kSize] ^= 1;
  store->Seek(kSize);
  // Only the middle block is rewritten; its neighbours must still decrypt, so no chain may run
  // from one stored block into the next.
  store->Write(ConstByteSpan(plain).subspan(kSize, kSize));
  for (size_t position = 0; position < plain.size(); position += kSize) {
    Bytes iv(block_);
    // The IV is the byte position as a little-endian number: position 512 gives 2 in the second
    // byte and zeros elsewhere.
    iv[1] = position / 256;
    EXPECT_EQ(OpensslDecrypt(iv, ConstByteSpan(file_.Data()).subspan(position, kSize)),
              AsText(plain).substr(position, kSize));
  }

  file_.Content().capacity = 3 * kSize + 100;
  uint64_t done = 0;
  // Rewrites the third block and stops at the end of the data. The next write finds room for 100
  // bytes, less than a stored block, so it must report nothing written and leave the position
  // there.
  store->Write(ConstByteSpan(plain).last(kSize));
  store->Write(plain, done);
  EXPECT_EQ(done, 0u);
  EXPECT_EQ(store->SeekRel(0), 3 * kSize);

  Bytes buffer(4 * kSize);
  store->Rewind();
  store->Read(buffer, done);
  EXPECT_EQ(AsText(buffer).substr(0, done), AsText(plain));
  EXPECT_EQ(store->SeekRel(0), 3 * kSize);
  // Reads must start on a stored block's boundary, since the IV comes from the block's position.
  store->Seek(1);
  store->Read(buffer);
  EXPECT_CODE(store->GetError(), FileError::NotSupported);
}

}  // namespace
}  // namespace Crypto
