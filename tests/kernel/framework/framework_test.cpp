/*
 * Pins down how a chain of errors becomes one status code for the host and which log files a
 * retention policy gives up. On Windows it also covers starting and joining a thread, the lifetime
 * of a container's children, and a string held in narrow and wide form.
 */
#include "kernel/win/framework/status.h"
#include "kernel/win/framework/usermode/diagnostics/log_retention.h"
#include "support/expect.h"

#ifdef _WIN32
#include "kernel/win/framework/usermode/klib/kstring.h"
#include "kernel/win/framework/usermode/klib/kthread.h"
#endif

namespace Kernel {
namespace {

// The first Windows code in the chain wins, so 5 with 2 added gives 5. A failure without a usable
// code becomes 31: no code at all, only an NTSTATUS or HRESULT, a code of 0, or 0x10000, which
// needs more than 16 bits.
TEST(Status, IsTheFirstWin32CodeAndNeverSuccessForAFailure) {
  const auto over = [](const Common::Error& cause) { return MakeError(FileError::Open, cause); };
  const auto windows = [](uint32_t code) { return Common::Error().AddWindowsError(code); };
  const std::pair<Common::Error, Status> cases[] = {
      {{}, 0},
      {over({}), 31},
      {over(over(windows(2))), 2},
      {windows(5).Add(windows(2)), 5},
      {over({}).AddNTStatus(0xC0000022), 31},
      {over({}).AddHResult(0x80004005), 31},
      {over({}).AddHResult(1), 31},
      {over(windows(0)), 31},
      {over(windows(0x10000)), 31},
  };
  for (const auto& [error, status] : cases) {
    EXPECT_EQ(General::Error::StatusFromError(error), status) << Describe(error);
  }
}

TEST(LogRetention, KeepsTheNewestThatHaveNotExpiredAndFitBelowTheLimit) {
  using Paths = std::vector<std::u16string>;
  constexpr uint64_t kDay = 864'000'000'000;
  constexpr uint64_t kNow = 100 * kDay;
  const UserMode::Diagnostics::LogRetention retention{30, 10 * kMiB, kNow};
  // A file exactly 30 days old has expired; one unit younger, it stays.
  EXPECT_EQ(retention.FilesToDelete({{u"future", 1, kNow + 40 * kDay},
                                     {u"expired", 1, kNow - 30 * kDay},
                                     {u"young", 1, kNow - 30 * kDay + 1}}),
            Paths{u"expired"});
  // Counted from the newest, 6 + 3 MiB stay. One more would reach the limit of 10, so that file
  // goes, and the older one with it although it is empty.
  EXPECT_EQ(retention.FilesToDelete({{u"third", 1 * kMiB, kNow - 3},
                                     {u"first", 6 * kMiB, kNow - 1},
                                     {u"fourth", 0, kNow - 4},
                                     {u"second", 3 * kMiB, kNow - 2}}),
            (Paths{u"third", u"fourth"}));
}

#ifdef _WIN32

TEST(KThread, StartsOnceUntilJoinedAndLeavesItsMutexAbandoned) {
  struct Holder : KEventThread {
    void Run() override {
      mutex.Wait();
      stopEvent_.Wait();
    }
    KMutex mutex;
  } thread;
  EXPECT_EQ(thread.Start(), 0u);
  EXPECT_EQ(thread.Start(), 0xE0000003);
  thread.RequestStop();
  thread.Join();
  // The thread ended while it owned the mutex, and taking it over still reports 0. Without the
  // join first, the thread could still own it.
  EXPECT_EQ(thread.mutex.Wait(0), 0u);
  EXPECT_EQ(KEvent(false).Wait(1), 1460u);
}

TEST(KContainer, DropsTheChildrenThatNobodyReleased) {
  struct Child : KBaseObj {
    Child(KContainer* parent, int& alive) : KBaseObj(KObjectType::Thread, parent), alive(++alive) {}
    ~Child() override { --alive; }
    int& alive;
  };
  int alive = 0;
  auto* container = new KContainer(KObjectType::UserMan);
  KBaseObj::ReleaseWithParents(new Child(container, alive));
  new Child(container, alive);
  auto* shared = new Child(container, alive);
  shared->AddRef();
  // The child nobody released dies with its container; the extra reference keeps the shared one
  // alive until its own release.
  KBaseObj::ReleaseWithParents(container);
  EXPECT_EQ(alive, 1);
  KBaseObj::ReleaseWithParents(shared);
  EXPECT_EQ(alive, 0);
}

TEST(KString, KeepsBothFormsInStep) {
  KString text(u"ab");
  text.Append("c");
  EXPECT_EQ(text.WideDescriptor().Length, 6);
  text.Append(KString(u"d"));
  EXPECT_STREQ(text.NarrowDescriptor().Buffer, "abcd");
  // A result of 4096 characters is too long and leaves the string empty, not cut short.
  text.Format("%4096s", "");
  EXPECT_STREQ(text.Narrow(), "");
}

#endif

}  // namespace
}  // namespace Kernel
