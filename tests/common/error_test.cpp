#include <thread>

#include "common/byte_view.h"
#include "common/endian.h"
#include "common/semaphore.h"
#include "support/expect.h"

using Common::Error;
using Common::ErrorSite;

namespace sites {

Error Raise() {
  return MakeError(FileError::Corrupted);
}
constexpr uint32_t kRaisingLine = __LINE__ - 2;

}  // namespace sites

TEST(Error, CarriesItsCodeMessageAndSite) {
  const Error error = sites::Raise();
  EXPECT_EQ(error.Code(), 0x4000Du);
  EXPECT_EQ(error.Message(), u"The file is corrupted.");
  EXPECT_EQ(error.Site().File(), "tests/common/error_test.cpp");
  EXPECT_EQ(error.Site().Function(), "sites::Raise");
  EXPECT_EQ(error.Site().Line(), sites::kRaisingLine);
  EXPECT_EQ(Error().AddHResult(1).Site().File(), "common/error.cpp");
  EXPECT_EQ(Error().AddHResult(1).Site().Function(), "Common::Error::AddHResult");
  EXPECT_EQ(Error(ErrorSite(), 0, u"ignored").GetText(), u"Success");
}

TEST(Error, TextShowsEveryNodeWithItsFields) {
  const Error cause(ErrorSite::None(), 0x15, "narrow");
  Error error(ErrorSite::None(), 0x2500001, u"two\nlines",
              {{"function", "\xC3\xA9"}, {"path", u"C:\\x"}, {"Hints", uint64_t{255}}});
  const Error shared = error;
  EXPECT_EQ(error.GetParameterNames(), "function,path,Hints,$module");
  EXPECT_EQ(Describe(error.Add(cause)),
            "Error 0x2500001: two\n| lines\n| line: 0x0\n| function: \xC3\xA9\n| path: C:\\x\n"
            "| Hints: 0xff\n| $module: kov_divedir_2592\n|\n"
            "| error 0x15: narrow\n| line: 0x0\n| $module: kov_divedir_2592");
}

TEST(Error, AddReplacesTheCauseAndLeavesOtherHoldersAlone) {
  Error error = MakeError(FileError::Open, MakeError(FileError::Read));
  const Error before = error;
  error.Add(MakeError(FileError::Write));
  EXPECT_CODE(before.GetSubError(), FileError::Read);
  EXPECT_CODE(error.GetSubError(), FileError::Write);
  EXPECT_OK(error.FindCode(FileError::Read));
  EXPECT_OK(error.Add(error).GetSubError().GetSubError().GetSubError());
  EXPECT_CODE(Error().Add(before), FileError::Open);
  EXPECT_CODE(Error::GetOutOfMemoryError().Add(before).GetSubError(), FileError::Open);
  EXPECT_OK(Error::GetOutOfMemoryError().GetSubError());
}

TEST(Error, SystemCodesAreStoredAsHResults) {
  EXPECT_EQ(Error().AddWindowsError(5).GetNumericParameter("code"), 0x80070005);
  EXPECT_EQ(Error().AddWindowsError(0x80004005).GetNumericParameter("code"), 0x80004005);
  EXPECT_EQ(Error().AddNTStatus(0xC0000022).GetNumericParameter("code"), 0xD0000022);
  EXPECT_CODE(Error().AddWindowsError(0), 0xFFF0);
  // Read back from the first node that carries one, further down the chain too.
  const Error opened = MakeError(FileError::Open).AddWindowsError(206);
  EXPECT_EQ(opened.SystemCode(), 0x800700CEu);
  EXPECT_TRUE(opened.IsWindowsError(206));
  EXPECT_FALSE(opened.IsWindowsError(2));
  EXPECT_FALSE(MakeError(FileError::Open).SystemCode().has_value());
  EXPECT_FALSE(MakeError(FileError::Open).IsWindowsError(0));
  EXPECT_EQ(MapWindowsError(112, FileError::Write), FileError::DiskFull);
  EXPECT_EQ(MapWindowsError(87, FileError::Write), FileError::Write);
#ifdef _WIN32
  EXPECT_EQ(Error().AddWindowsError(2).Message(), u"File not found");
#endif
}

TEST(Error, AVeryLongChainIsReleasedWithoutRecursion) {
  Error chain;
  for (int i = 0; i < 300'000; ++i) {
    chain = Error(ErrorSite(), 1).Add(chain);
  }
}

TEST(ByteView, RefusesEveryAccessOutsideItsBytes) {
  Bytes bytes = FromHex("0102030405");
  const MutableByteView view(bytes);
  EXPECT_EQ(view.Read<be32>(1), 0x02030405u);
  view.At<le16>(3) += 0x100;
  EXPECT_EQ(bytes[4], 6);
  EXPECT_THROWS_CODE(view.Read<le32>(2), FileError::Corrupted);
  EXPECT_THROWS_CODE(view.Sub(2, UINT64_MAX), FileError::Corrupted);
  EXPECT_THROWS_CODE(view.From(6), FileError::Corrupted);

  const ByteView own = MutableByteView(bytes, [](const ErrorSite& site) { throw Error(site, 7); });
  EXPECT_THROWS_CODE(own.From(4).ReadUtf16(0, 1), 7);
}

TEST(Semaphore, CountsUnitsAndRefusesToOverflow) {
  Semaphore semaphore;
  std::thread waiter([&] {
    semaphore.Wait();
    semaphore.Wait();
  });
  semaphore.Signal(0);
  semaphore.Signal(3);
  waiter.join();
  const Error error = ErrorThrownBy([&] { semaphore.Signal(Semaphore::kMaxCount); });
  EXPECT_CODE(error, SemaphoreError::Signal);
  EXPECT_EQ(error.GetSubError().GetNumericParameter("code"), 0x8007012A);
}
