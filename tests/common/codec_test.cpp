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

TEST(Md5Crypt, GivesTheRawDigestOfOpensslPasswd) {
  Md5CryptRecord record{{'a', 'b', 'c', 'd'}, {}};
  Md5Crypt(record, ToBytes("secret"));
  EXPECT_EQ(ToHex(record.digest), "68494c6165b7af729e4f7ae19acfd68b");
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
  const TempDir dir;
  WriteHostFile(dir / "text", ElementBytes(text));
  const std::string expected = RunChecked("uconv -f utf-16le -t BOCU-1 " + Quote(dir / "text"));
  EXPECT_TRUE(EncodeBocu1(text) == expected);
  std::u16string decoded;
  EXPECT_TRUE(DecodeBocu1(decoded, expected) && decoded == text);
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
