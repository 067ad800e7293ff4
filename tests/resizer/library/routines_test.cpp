// Errors, name tables, FAT times, racily clean files and LZNT1.
#include <algorithm>
#include <new>
#include <ranges>
#include <sstream>

#include "common/clock.h"
#include "common/md5.h"
#include "resizer/library/errors.h"
#include "resizer/library/fat_time.h"
#include "resizer/library/lznt1.h"
#include "resizer/library/name_tables.h"
#include "resizer/library/racily_clean.h"
#include "support/data.h"
#include "support/expect.h"
#include "support/host.h"

namespace resizer {
namespace {

TEST(ResizerErrors, FileErrorsKeepTheirMeaningAndStayAsTheCause) {
  // Some lower errors replace the caller's code, such as DiskFull, and others leave it, such as
  // EndOfFile. Corrupted depends on the direction: it means a corrupt image when reading, but
  // stays a write error when writing.
  const std::tuple<ResizerError, FileError, ResizerError> cases[] = {
      {ResizerError::WriteError, FileError::DiskFull, ResizerError::DiskFull},
      {ResizerError::ReadError, FileError::OutOfMemory, ResizerError::NotEnoughMemory},
      {ResizerError::ReadError, FileError::Corrupted, ResizerError::CorruptImage},
      {ResizerError::WriteError, FileError::Corrupted, ResizerError::WriteError},
      {ResizerError::ReadError, FileError::Canceled, ResizerError::Canceled},
      {ResizerError::ReadError, FileError::EndOfFile, ResizerError::ReadError},
  };
  for (const auto& [code, lower, expected] : cases) {
    const Common::Error error =
        ErrorThrownBy([&] { ThrowTranslatedFileError(code, MakeError(lower)); });
    EXPECT_CODE(error, expected);
    EXPECT_CODE(error.GetSubError(), lower);
  }
}

TEST(ResizerErrors, AStoredNumberGivesItsOwnErrorOrAnUnknownInternalOne) {
  EXPECT_OK(DecodeResizerError(0));
  // A known number n gives the code 0x70000 + n, so 21 gives 0x70015. A gap such as 12, or a
  // number past the known ones such as 51, gives 0x70001 and must not load as success.
  const std::tuple<uint32_t, uint32_t, std::u16string_view> cases[] = {
      {1, 0x70001, u"Internal error: unknown error"},
      {21, 0x70015, u"Disk is full."},
      {29, 0x7001D, u"Node is corrupted."},
      {50, 0x70032, u"The archive has been closed."},
      {12, 0x70001, u"Internal error: unknown error"},
      {51, 0x70001, u"Internal error: unknown error"},
      {0xFFFF, 0x70001, u"Internal error: unknown error"},
  };
  for (const auto& [number, code, message] : cases) {
    const Common::Error error = DecodeResizerError(number);
    EXPECT_EQ(error.Code(), code) << number;
    EXPECT_EQ(error.Message(), message) << number;
  }
  const Common::Error plain =
      ErrorThrownBy([] { ThrowTranslatedFileError(ResizerError::WriteError, {}); });
  EXPECT_CODE(plain, ResizerError::WriteError);
  EXPECT_EQ(plain.Message(), u"Write error.");
}

TEST(NewHandler, StaysInstalledUntilTheLastScopeClosesInAnyOrder) {
  // Aborts so that a handler put back too early ends the test run instead of passing unnoticed.
  // The scopes are held by pointers because locals would close in reverse order, and here the
  // first must close first.
  const std::new_handler hosts = [] { std::abort(); };
  const std::new_handler original = std::set_new_handler(hosts);
  auto first = std::make_unique<NewHandler>();
  auto second = std::make_unique<NewHandler>();
  first.reset();
  EXPECT_THROW(std::get_new_handler()(), NotEnoughMemory);
  second.reset();
  // Puts the test's original handler back and, by the value it returns, shows that the host's was
  // installed again.
  EXPECT_EQ(std::set_new_handler(original), hosts);
}

TEST(NameTables, TheUpperCaseTableIsTheOneDerivedFromUnicode5) {
  std::u16string table(kUpcaseTableSize, u'\0');
  ExpandUpcaseTable(std::span<char16_t, kUpcaseTableSize>(table));
  EXPECT_EQ(ToHex(Md5::Of(ElementBytes(table))), "4709e3b6a123a8e2b99c6c479d5a54d6");
  // Where the compressed layout of the table leaves room for upper-case forms: 874 of them, all
  // outside four long runs of units that map to themselves.
  const auto changed = [&](size_t unit) { return table[unit] != unit; };
  EXPECT_EQ(std::ranges::count_if(std::views::iota(size_t{0}, kUpcaseTableSize), changed), 874);
  // Pairs of first unit and length. The last run ends at 11558 + 53787 - 1 = 65344, just before
  // the full-width small a, which has an upper-case form.
  for (const auto& [first, length] :
       {std::pair{1415, 6134}, {8581, 843}, {9450, 1862}, {11558, 53787}}) {
    EXPECT_FALSE(
        std::ranges::any_of(std::views::iota(size_t(first), size_t(first + length)), changed))
        << first;
  }
  EXPECT_EQ(table[u'a'], u'A');
  EXPECT_EQ(table[0xE4], 0xC4);
}

TEST(NameTables, MostSwapFilesCountOnlyInTheRoot) {
  for (const auto* name : {u"hiberfil.sys", u"Pagefile.Sys", u"HYBERN8", u"386spart.par"}) {
    EXPECT_TRUE(IsSwapFileName(name, true));
    EXPECT_FALSE(IsSwapFileName(name, false));
  }
  EXPECT_TRUE(IsSwapFileName(u"win386.swp", false));
  // A longer name that begins like a swap file does not count. The low byte of U+0150 is that of
  // P, so a comparison of low bytes alone would accept the third name. Its literal is split
  // because the A would otherwise be read as another hex digit.
  for (const auto* name : {u"HYBERN8.DAT", u"pagefile.sys2",
                           u"\x0150"
                           u"AGEFILE.SYS",
                           u""}) {
    EXPECT_FALSE(IsSwapFileName(name, true));
  }
}

TEST(FatTime, IsLocalTimeFrom1980To2107) {
  // The date holds years since 1980, month and day: 44 is 2024. The time counts in steps of two
  // seconds, so 29 is 58 seconds, and 123 hundredths add 1.23, which gives 59.23. Converting back
  // drops the 9 ms added below, as the stored step is 10 ms.
  const int64_t ms = ConvertFATTime(44 << 9 | 2 << 5 | 29, 23 << 11 | 59 << 5 | 29, 123);
  EXPECT_EQ(ms, std::stoll(RunChecked("date -d '2024-02-29 23:59:59' +%s")) * kMsPerSecond + 230);
  const FATTime back = ConvertToFATTime(ms + 9).value();
  EXPECT_EQ(back.date, 44 << 9 | 2 << 5 | 29);
  EXPECT_EQ(back.time, 23 << 11 | 59 << 5 | 29);
  EXPECT_EQ(back.centiseconds, 123);

  EXPECT_EQ(ConvertFATTime(0, 0), 0);
  const int64_t first = ConvertFATTime(1 << 5 | 1, 0);
  const int64_t last = ConvertFATTime(127 << 9 | 12 << 5 | 31, 23 << 11 | 59 << 5 | 29, 199);
  EXPECT_TRUE(ConvertToFATTime(first) && ConvertToFATTime(last));
  // The last time ends in 59.99 seconds, so 10 ms more is the start of 2108, which the seven bits
  // of the year cannot hold.
  EXPECT_FALSE(ConvertToFATTime(first - 1) || ConvertToFATTime(last + 10) || ConvertToFATTime(-1));
}

// Counted without a time zone, so two times of one volume compare as its clock wrote them.
TEST(FatTime, SecondsCountOnAcrossDaysMonthsAndYears) {
  const std::string epoch = RunChecked("date -u -d '1980-01-01 00:00:00' +%s");
  // Both dates are read as UTC, so the host's time zone and its clock changes cannot shift the
  // difference.
  const auto seconds = [&](const char* time) {
    return std::stoull(RunChecked("date -u -d '" + std::string(time) + "' +%s")) -
           std::stoull(epoch);
  };
  const std::tuple<uint16_t, uint16_t, const char*> cases[] = {
      {0 << 9 | 1 << 5 | 1, 0, "1980-01-01 00:00:00"},
      {44 << 9 | 2 << 5 | 28, 23 << 11 | 59 << 5 | 29, "2024-02-28 23:59:58"},
      {44 << 9 | 2 << 5 | 29, 0, "2024-02-29 00:00:00"},
      {44 << 9 | 12 << 5 | 31, 23 << 11 | 59 << 5 | 29, "2024-12-31 23:59:58"},
      {45 << 9 | 1 << 5 | 1, 0 << 11 | 0 << 5 | 1, "2025-01-01 00:00:02"},
      {127 << 9 | 12 << 5 | 31, 23 << 11 | 59 << 5 | 29, "2107-12-31 23:59:58"},
  };
  for (const auto& [date, time, expected] : cases) {
    EXPECT_EQ(CountFATSeconds(date, time), seconds(expected)) << expected;
  }
}

// Whatever the order in which files come, those kept are the files within the resolution of the
// newest time that is not later than the latest, and those later, as a sort of them all finds.
TEST(RacilyCleanFiles, KeepsTheFilesWithinTheResolutionOfTheNewest) {
  constexpr uint64_t kResolution = 2;
  constexpr uint64_t kLatest = 2000;
  for (const uint32_t seed : {1U, 2U, 3U}) {
    const Bytes random = RandomBytes(3000, seed);
    std::vector<uint64_t> times;
    for (size_t i = 0; i < random.size(); ++i) {
      // Mostly old files, some of them among the newest, times that climb towards the end, and a
      // few set in the future.
      times.push_back(random[i] < 200   ? random[i] % 50
                      : random[i] < 250 ? 1000 + i / 300 + random[i] % 3
                                        : kLatest + 1 + random[i] % 3 * 100'000);
    }
    // Sorted times keep raising the newest one, so files kept earlier must be dropped again and
    // again.
    if (seed == 3) {
      std::ranges::sort(times);
    }
    RacilyCleanFiles<size_t> racy(kResolution, kLatest);
    for (size_t i = 0; i < times.size(); ++i) {
      racy.Add(times[i], i);
    }
    std::vector<size_t> kept = racy.Take();
    std::ranges::sort(kept);
    uint64_t newest = 0;
    for (const uint64_t time : times) {
      // Times after kLatest must not count as the newest: with 2001 as the newest, the files
      // around 1000 would all be dropped.
      newest = time <= kLatest ? std::max(newest, time) : newest;
    }
    std::vector<size_t> expected;
    for (size_t i = 0; i < times.size(); ++i) {
      // Adding to the time, rather than subtracting from the newest, cannot wrap below zero. Files
      // from the future pass this test without a case of their own.
      if (times[i] + kResolution >= newest) {
        expected.push_back(i);
      }
    }
    EXPECT_GT(newest, 1000);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(kept, expected) << seed;
  }
}

TEST(Lznt1, DamageAndMissingInputBecomeZeros) {
  // In the first damage-free case, the token 0007 after A means 7 + 3 bytes from one byte back, so
  // eleven A in all. A chunk that ends early is filled with zeros, and the next one still starts
  // at 4096. After a stored chunk of the wrong size nothing more is expanded.
  const struct {
    const char* input;
    std::string_view firstChunk;
    std::string_view secondChunk;
  } cases[] = {
      {"", "", ""},
      {"03B0 02 41 0700", "AAAAAAAAAAA", ""},
      {"04B0 04 4142 0210  01B0 00 43", "ABABABA", "C"},
      {"04B0 02 41 0010 42  01B0 00 43", "A", "C"},  // A match from before the chunk.
      {"02B0 02 41 07  01B0 00 43", "A", "C"},       // Half a token.
      {"FFBF 00 414243", "ABC", ""},                 // A chunk longer than the input.
      {"FF3F 414243", "ABC", ""},                    // The same, stored.
      {"0030 41  01B0 00 43", "", ""},               // A stored chunk of the wrong size.
  };
  for (const auto& [input, firstChunk, secondChunk] : cases) {
    Bytes expected = ToBytes(firstChunk);
    expected.resize(4096);
    Append(expected, ToBytes(secondChunk));
    // The larger size comes first, since shrinking the expected bytes to 5 loses the rest. Size 5
    // also ends the output in the middle of a match.
    for (const size_t size : {9000, 5}) {
      expected.resize(size);
      Bytes output(size, 0xEE);
      DecompressLZNT1(output, FromHex(input));
      EXPECT_TRUE(output == expected) << input;
    }
  }
}

TEST(Lznt1, ExpandsWhatNtfs3gCompressed) {
  constexpr size_t kCluster = 4096;
  constexpr size_t kUnit = 16 * kCluster;
  // The three parts fill exactly one compression unit of 16 clusters. The random part starts 100
  // bytes before a cluster boundary, so one chunk mixes both kinds of data and the last two are
  // random throughout.
  Bytes file = CompressibleBytes(kUnit - 3 * kCluster);
  Append(file, Bytes(kCluster - 100, 'x'));
  Append(file, RandomBytes(2 * kCluster + 100));
  const TempDir dir;
  WriteHostFile(dir / "file", file);
  std::istringstream firstRun(
      RunChecked("cd " + Quote(dir.Path()) +
                 " && truncate -s 8M volume && mkntfs -F -Q -C -c 4096 volume >/dev/null 2>&1"
                 " && ntfscp -q volume file /file && ntfsinfo -v -F /file volume"
                 " | awk '/Runlist:/ { getline; print $2, $3 }'"));
  size_t first = 0;
  size_t clusters = 0;
  ASSERT_TRUE(firstRun >> std::hex >> first >> clusters);
  // Fewer than 16 clusters shows that the file was really stored compressed; otherwise the test
  // would feed plain data to the decompressor.
  ASSERT_LT(clusters, 16U);

  const Bytes volume = ReadHostFile(dir / "volume");
  Bytes expanded(kUnit);
  DecompressLZNT1(expanded, ConstByteSpan(volume).subspan(first * kCluster, clusters * kCluster));
  EXPECT_TRUE(expanded == file);
}

}  // namespace
}  // namespace resizer
