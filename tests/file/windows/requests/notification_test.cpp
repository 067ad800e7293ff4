#include <mutex>

#include "common/semaphore.h"
#include "file/windows/host_fixture.h"
#include "file/windows/requests/change_counter.h"

namespace {

class Watches : public HostFolderTest {
 protected:
  void Change() { Open(folder_.DrivePath())->Create(u"f" + FormatDecimal(++changes_), false); }

  std::unique_ptr<rio_dir> Watch(const std::shared_ptr<ChangeCounter>& callback) {
    auto watcher = Open(folder_.DrivePath());
    watcher->EnableNotification(callback);
    watcher->ThrowIfError();
    return watcher;
  }

  static bool IsReleased(const std::shared_ptr<ChangeCounter>& callback) {
    return ChangeCounter::Eventually([&] { return callback.use_count() == 1; });
  }

  int changes_ = 0;
};

TEST_F(Watches, ABurstGivesOneCallUntilTheWatchIsRearmed) {
  const auto quiet = std::make_shared<ChangeCounter>(
      [&](i_dir& changed) { EXPECT_EQ(changed.GetPath(), folder_.DrivePath() + u"\\"); });
  const auto eager =
      std::make_shared<ChangeCounter>([](i_dir& changed) { changed.RearmNotification(); });
  const auto watcher = Watch(quiet);
  // The later slot of the same worker: when it is served, the first has had its turn.
  const auto witness = Watch(eager);
  for (int i = 0; i < 3; ++i) {
    const int seen = eager->count;
    Change();
    ASSERT_TRUE(eager->Reaches(seen + 1));
  }
  ASSERT_TRUE(quiet->Reaches(1));
  EXPECT_EQ(quiet->count, 1);

  const auto successor = std::make_shared<ChangeCounter>();
  watcher->EnableNotification(successor);
  watcher->RearmNotification();
  Change();
  EXPECT_TRUE(successor->Reaches(1));
  EXPECT_TRUE(IsReleased(quiet));
}

TEST_F(Watches, AWorkerServesSixtyThreeWatches) {
  std::mutex lock;
  std::set<DWORD> workers;
  const auto callback = std::make_shared<ChangeCounter>([&](i_dir&) {
    const std::lock_guard guard(lock);
    workers.insert(GetCurrentThreadId());
  });
  std::vector<std::unique_ptr<rio_dir>> watchers;
  for (int i = 0; i < 2 * 63 + 1; ++i) {
    watchers.push_back(Watch(callback));
  }
  Change();
  EXPECT_TRUE(callback->Reaches(watchers.size()));
  EXPECT_EQ(workers.size(), 3u);
  watchers.clear();
  EXPECT_TRUE(IsReleased(callback));
}

TEST_F(Watches, EndSafelyWhileTheirCallbackRuns) {
  for (const bool callbackStops : {false, true}) {
    Semaphore entered(0);
    Semaphore proceed(0);
    const auto callback = std::make_shared<ChangeCounter>([&](i_dir& changed) {
      if (callbackStops) {
        changed.EnableNotification(nullptr);
      }
      entered.Signal();
      // With the watch stopped on both sides, the watcher's destructor waits for this call.
      callbackStops ? Sleep(100) : proceed.Wait();
      changed.RearmNotification();
    });
    auto watcher = Watch(callback);
    Change();
    entered.Wait();
    watcher.reset();
    proceed.Signal();
    EXPECT_TRUE(IsReleased(callback));
    EXPECT_EQ(callback->count, 1);
  }
}

TEST_F(Watches, ComeAndGoDuringChanges) {
  const auto callback =
      std::make_shared<ChangeCounter>([](i_dir& changed) { changed.RearmNotification(); });
  std::unique_ptr<rio_dir> watchers[3];
  TestRandom random(1);
  for (int i = 0; i < 300; ++i) {
    watchers[random.Below(3)] = random.Below(2) == 0 ? Watch(callback) : nullptr;
    Change();
  }
  for (auto& watcher : watchers) {
    watcher.reset();
  }
  EXPECT_TRUE(IsReleased(callback));

  for (const std::u16string_view unwatchable : {u"C:\\..", u"C:\\missing"}) {
    const auto dir = Open(unwatchable);
    dir->EnableNotification(callback);
    EXPECT_TRUE(dir->HasError());
  }
  EXPECT_EQ(callback.use_count(), 1);
}

}  // namespace
