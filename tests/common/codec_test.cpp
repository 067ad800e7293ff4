#include <algorithm>
#include <array>

#include "common/checksum.h"
#include "common/md5.h"
#include "common/random.h"
#include "support/expect.h"
#include "support/host.h"

using namespace std::literals;

TEST(Checksums, MatchPublishedValuesAndContinue) {
  const Bytes digits = ToBytes("123456789");
  EXPECT_EQ(Adler32(ToBytes("abc")), 0x024D0127u);
  EXPECT_EQ(Crc32(digits), 0xCBF43926);
  EXPECT_EQ(Crc32c(digits), 0xE3069283);
  EXPECT_EQ(Crc32c(Bytes(32)), 0x8A9136AA);

  const Bytes data = RandomBytes(100);
  for (const auto sum : {Adler32, Crc32, Crc32c}) {
    EXPECT_EQ(sum({}, 77), 77u);
    const ConstByteSpan all(data);
    EXPECT_EQ(sum(all.subspan(13), sum(all.first(13), 1)), sum(all, 1));
  }
}

// A reflected CRC a byte at a time over its table, with the given start and final inversion.
template <class Word>
Word TableCrc(ConstByteSpan data, Word polynomial, Word start, Word inversion) {
  const auto table = ReflectedCrcTable(polynomial);
  Word crc = start;
  for (const uint8_t byte : data) {
    crc = static_cast<Word>(table[(crc ^ byte) & 0xFF] ^ crc >> 8);
  }
  return crc ^ inversion;
}

TEST(Checksums, ReflectedTablesGiveThePublishedCheckValues) {
  const Bytes digits = ToBytes("123456789");
  EXPECT_EQ(TableCrc<uint16_t>(digits, 0xA001, 0, 0), 0xBB3D);       // CRC-16/ARC
  EXPECT_EQ(TableCrc<uint16_t>(digits, 0xA001, 0xFFFF, 0), 0x4B37);  // CRC-16/MODBUS
  EXPECT_EQ(TableCrc<uint32_t>(digits, 0xEDB88320, ~0u, ~0u), Crc32(digits));
  EXPECT_EQ(TableCrc<uint64_t>(digits, 0x9A6C9329AC4BC9B5, ~0ull, ~0ull),
            0xAE8B14860A799888);  // CRC-64/NVME
}

// CRC-32C as stored checksums were first made: byte by byte, with no inversion, through the
// standard table folded with the inversions.
uint32_t FoldedTableCrc32c(ConstByteSpan data, uint32_t running) {
  constexpr uint32_t kFold = 0x527D5351;
  std::array<uint32_t, 256> table{};
  for (uint32_t byte = 0; byte < 256; ++byte) {
    uint32_t remainder = byte;
    for (int bit = 0; bit < 8; ++bit) {
      remainder = remainder >> 1 ^ (remainder & 1 ? 0x82F63B78 : 0);
    }
    table[byte] = remainder ^ kFold;
  }
  for (const uint8_t byte : data) {
    running = running >> 8 ^ table[(running ^ byte) & 0xFF];
  }
  return running;
}

TEST(Checksums, Crc32cEqualsTheBytewiseFoldedTable) {
  TestRandom random(3);
  const Bytes data = RandomBytes(5000, 3);
  for (int i = 0; i < 200; ++i) {
    const auto slice = ConstByteSpan(data).subspan(random.Below(64), random.Below(4000));
    const auto running = static_cast<uint32_t>(random.Next());
    EXPECT_EQ(Crc32c(slice, running), FoldedTableCrc32c(slice, running)) << i;
  }
}

TEST(Checksums, Adler32AgreesWithPythonAtAnyLengthAndAlignment) {
  // Runs of 0xFF take the sums closest to overflowing between two reductions.
  Bytes data = RandomBytes(40'000);
  data.resize(100'000, 0xFF);
  const TempDir dir;
  WriteHostFile(dir / "data", data);
  const std::pair<size_t, size_t> slices[] = {
      {0, 0},         {1, 1},         {3, 7},           {5, 183},     {0, 184},
      {7, 185},       {2, 5551},      {4, 5552},        {6, 5553},    {1, 39'999},
      {40'000, 5552}, {40'001, 5553}, {40'003, 59'997}, {0, 100'000}, {39'990, 20'017},
  };
  std::string ours;
  std::string script = "import zlib\ndata = open(" + Quote(dir / "data") + ", 'rb').read()\n";
  for (const auto& [offset, length] : slices) {
    const auto slice = ConstByteSpan(data).subspan(offset, length);
    const uint32_t half = Adler32(slice.first(length / 2));
    ours += std::to_string(Adler32(slice)) + " " +
            std::to_string(Adler32(slice.subspan(length / 2), half)) + "\n";
    const std::string a = std::to_string(offset);
    const std::string b = std::to_string(offset + length / 2);
    const std::string c = std::to_string(offset + length);
    script += "print(zlib.adler32(data[" + a + ":" + c + "]), zlib.adler32(data[" + b + ":" + c +
              "], zlib.adler32(data[" + a + ":" + b + "])))\n";
  }
  EXPECT_EQ(ours, RunChecked("python3 -c " + Quote(script)));
}

TEST(Md5, AgreesWithMd5sumAroundTheBlockBoundaries) {
  const TempDir dir;
  const Bytes data = RandomBytes(4096);
  WriteHostFile(dir / "data", data);
  std::string ours;
  for (const size_t size : {0, 55, 56, 64, 119, 4096}) {
    const auto all = ConstByteSpan(data).first(size);
    ours +=
        ToHex(Md5().Update(all.first(size / 3)).Update(all.subspan(size / 3)).Finish()) + "  -\n";
  }
  EXPECT_EQ(ours, RunChecked("for n in 0 55 56 64 119 4096; do head -c $n " + Quote(dir / "data") +
                             " | md5sum; done"));
}

// The digest that the last field of a "$1$" text encodes, six bits a character, low bits first.
Md5Digest DecodeMd5CryptText(std::string_view text) {
  constexpr std::string_view kAlphabet =
      "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  constexpr std::array<std::array<int, 3>, 5> kTriples{
      {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}}};
  text = text.substr(text.rfind('$') + 1, 22);
  const auto take = [&](size_t characters) {
    uint32_t value = 0;
    for (size_t i = 0; i < characters; ++i) {
      value |= static_cast<uint32_t>(kAlphabet.find(text[i])) << 6 * i;
    }
    text.remove_prefix(characters);
    return value;
  };
  Md5Digest digest{};
  for (const auto& [high, middle, low] : kTriples) {
    const uint32_t value = take(4);
    digest[high] = value >> 16 & 0xFF;
    digest[middle] = value >> 8 & 0xFF;
    digest[low] = value & 0xFF;
  }
  digest[11] = take(2) & 0xFF;
  return digest;
}

TEST(Md5Crypt, GivesTheRawDigestOfOpensslPasswd) {
  Md5CryptRecord record{{'a', 'b', 'c', 'd'}, {}};
  Md5Crypt(record, ToBytes("secret"));
  EXPECT_EQ(ToHex(record.digest), "68494c6165b7af729e4f7ae19acfd68b");

  const struct {
    std::string_view salt;
    std::string_view password;
  } cases[] = {
      {"\xc3\xa9z\xff", "p\xe4ss"},
      {"\x80\x01~\xfe", ""},
      {"abcd", "a password longer than one block of the digest, and then some more of it"},
  };
  for (const auto& [salt, password] : cases) {
    std::copy(salt.begin(), salt.end(), record.salt.begin());
    Md5Crypt(record, ToBytes(password));
    const std::string text =
        RunChecked("openssl passwd -1 -salt " + Quote(salt) + " " + Quote(password));
    EXPECT_EQ(ToHex(record.digest), ToHex(DecodeMd5CryptText(text))) << text;
  }
}

TEST(Utf8, MalformedInputIsReportedButStillConverted) {
  const struct {
    std::string_view bytes;
    std::u16string_view text;
    bool wellFormed;
  } cases[] = {
      {"a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80", u"a\u00E9\u65E5\U0001F600", true},
      {"\xED\xA0\x80", u"\xD800", true},
      {"a\0b"sv, u"a", true},
      {"\xC0\x80", u"\0"sv, false},
      {"\xE2\x82", u"\uFFFD\uFFFD", false},
      {"\xF4\x90\x80\x80z", u"\uFFFD\uFFFD\uFFFD\uFFFDz", false},
  };
  for (const auto& [bytes, text, wellFormed] : cases) {
    std::u16string out = u"old";
    EXPECT_EQ(Utf8ToUtf16(out, bytes), wellFormed) << bytes;
    EXPECT_EQ(out, text);
    EXPECT_TRUE(!wellFormed || Utf16ToUtf8(text) == UpToNul(bytes));
  }
}

TEST(Bocu1, AgreesWithUconvOnTheBasicPlane) {
  TestRandom random(1);
  std::u16string text;
  while (text.size() < 20'000) {
    const uint64_t reach = uint64_t{1} << random.Between(5, 16);
    const auto unit = static_cast<char16_t>(
        random.Below(8) == 0 ? random.Below(0x30)
                             : (text.empty() ? 0 : text.back()) + random.Below(reach) - reach / 2);
    if (unit != 0 && (unit < 0xD800 || unit > 0xDFFF)) {
      text += unit;
    }
  }
  EXPECT_TRUE(EncodeBocu1(u"\u65E5\u672C\u8A9E") == AsText(FromHex("fb4cd43f8be45e")));
  const TempDir dir;
  WriteHostFile(dir / "text", ElementBytes(text));
  const std::string expected = RunChecked("uconv -f utf-16le -t BOCU-1 " + Quote(dir / "text"));
  EXPECT_TRUE(EncodeBocu1(text) == expected);
  std::u16string decoded;
  EXPECT_TRUE(DecodeBocu1(decoded, expected) && decoded == text);
}

// uconv writes the standard form, whose four-byte differences our encoder never makes.
TEST(Bocu1, DecodesWhatUconvWritesForTheWholeCodeSpace) {
  TestRandom random(2);
  std::u16string text;
  char32_t previous = u'a';
  while (text.size() < 20'000) {
    const uint64_t kind = random.Below(4);
    const char32_t codePoint = kind == 0   ? random.Below(0x30)
                               : kind == 1 ? random.Between(0x10000, 0x10FFFF)
                               : kind == 2 ? previous + random.Below(0x200) - 0x100
                                           : random.Between(0x21, 0xFFFF);
    if (codePoint != 0 && codePoint <= 0x10FFFF && (codePoint < 0xD800 || codePoint > 0xDFFF)) {
      AppendCodePoint(text, codePoint);
      previous = codePoint;
    }
  }
  const TempDir dir;
  WriteHostFile(dir / "text", ElementBytes(text));
  std::u16string decoded;
  EXPECT_TRUE(
      DecodeBocu1(decoded, RunChecked("uconv -f utf-16le -t BOCU-1 " + Quote(dir / "text"))));
  EXPECT_TRUE(decoded == text);
  EXPECT_TRUE(DecodeBocu1(decoded, EncodeBocu1(text)) && decoded == text);
}

TEST(Bocu1, ReadsCodePointsButWritesSurrogates) {
  const std::u16string text = u"a\U0001F600b";
  const Bytes standard = FromHex("b1fcff5d230192");
  std::u16string decoded;
  EXPECT_TRUE(DecodeBocu1(decoded, AsText(standard)) && decoded == text);
  EXPECT_NE(EncodeBocu1(text), AsText(standard));
  EXPECT_TRUE(DecodeBocu1(decoded, EncodeBocu1(text)) && decoded == text);

  for (const char* damaged : {"b1fcff", "b1fc07", "b1feffffff", "b1220101"}) {
    EXPECT_FALSE(DecodeBocu1(decoded, AsText(FromHex(damaged)))) << damaged;
    EXPECT_EQ(decoded, u"a");
  }
}

TEST(SystemText, BothBuildsConvertAndMapAlike) {
  std::u16string text;
  std::string oem;
  EXPECT_TRUE(OemToUnicode(text, "a\x82\xE1\0b"sv));
  EXPECT_EQ(text, u"a\u00E9\u00DF");
  EXPECT_TRUE(ToUpper(text));
  EXPECT_TRUE(UnicodeToOem(oem, text + u"\u65E5"));
  EXPECT_EQ(oem, "A\x90\xE1?");
  EXPECT_TRUE(ToLower(text));
  EXPECT_EQ(text, u"a\u00E9\u00DF");
}

TEST(Guid, IsARandomVersion4Uuid) {
  Guid first{};
  Guid second{};
  EXPECT_FALSE(GenerateGuid(first, 1));
  EXPECT_EQ(GuidToString(first), "00000000-0000-0000-0000-000000000000");
  EXPECT_TRUE(GenerateGuid(first) && GenerateGuid(second) && first != second);
  EXPECT_EQ(GuidToString(first)[14], '4');
  EXPECT_NE("89AB"sv.find(GuidToString(first)[19]), std::string_view::npos);
}
