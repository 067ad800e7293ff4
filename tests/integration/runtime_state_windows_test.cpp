// The DLL's own local-static guard and exception state, and the locks, conditions and threads that
// its code uses in place of the standard ones, behave as the standard kinds do. The DLL's link
// shows that its own code reaches none of the runtime's threads layer.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <regex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/threads.h"
#include "kernel/win/kov_divedir/dll/runtime_state.h"
#include "support/expect.h"
#include "support/host.h"

namespace {

// This program links the DLL's runtime state in place of the runtime's, so its slot must exist
// before any exception.
struct Attachment {
  bool attached = Kernel::KovDivedir::Dll::AttachRuntimeState();
};
[[gnu::init_priority(101)]] const Attachment runtimeState;

TEST(RuntimeState, IsAttached) {
  EXPECT_TRUE(runtimeState.attached);
}

std::atomic<int> attempts{0};

struct Built {
  Built() {
    // The first three attempts fail, each on whichever thread came first.
    if (attempts.fetch_add(1) < 3) {
      throw std::runtime_error("not yet");
    }
  }
};

const Built* TakeBuilt() {
  static Built built;
  return &built;
}

TEST(RuntimeState, ALocalStaticIsBuiltOnceAfterFailedAttemptsOnRacingThreads) {
  std::vector<Common::Thread> threads;
  std::vector<const Built*> seen(8, nullptr);
  std::atomic<int> failures{0};
  for (auto& slot : seen) {
    threads.emplace_back([&slot, &failures] {
      for (;;) {
        try {
          slot = TakeBuilt();
          return;
        } catch (const std::runtime_error&) {
          ++failures;
        }
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(failures.load(), 3);
  EXPECT_EQ(attempts.load(), 4);
  for (const Built* built : seen) {
    EXPECT_EQ(built, seen.front());
  }
}

struct CountsUnwinding {
  explicit CountsUnwinding(int& count) : count(count) {}
  ~CountsUnwinding() { count = std::uncaught_exceptions(); }
  int& count;
};

TEST(RuntimeState, KeepsEachThreadsExceptionsApart) {
  // Nested: a throw inside a handler, and the count of exceptions in flight while unwinding.
  int inFlight = -1;
  std::string caught;
  try {
    throw std::runtime_error("outer");
  } catch (const std::exception& outer) {
    try {
      const CountsUnwinding probe(inFlight);
      throw std::logic_error("inner");
    } catch (const std::logic_error& inner) {
      caught = std::string(inner.what()) + "/" + outer.what();
    }
  }
  EXPECT_EQ(inFlight, 1);
  EXPECT_EQ(caught, "inner/outer");
  EXPECT_EQ(std::uncaught_exceptions(), 0);
  EXPECT_EQ(std::current_exception(), nullptr);

  // Taken on one thread and thrown again on another, while the first still handles its own.
  std::exception_ptr taken;
  Common::Thread thrower([&taken] {
    try {
      throw std::out_of_range("taken");
    } catch (...) {
      taken = std::current_exception();
    }
  });
  thrower.join();
  try {
    throw std::runtime_error("own");
  } catch (const std::runtime_error& own) {
    Common::Thread rethrower([&taken, &caught] {
      try {
        std::rethrow_exception(taken);
      } catch (const std::out_of_range& again) {
        caught = again.what();
      }
    });
    rethrower.join();
    EXPECT_STREQ(own.what(), "own");
  }
  EXPECT_EQ(caught, "taken");
}

TEST(RuntimeState, ThrowingAndCatchingKeepTheLastError) {
  DWORD inHandler = 0;
  try {
    SetLastError(ERROR_DISK_FULL);
    throw std::runtime_error("full");
  } catch (const std::exception&) {
    inHandler = GetLastError();
    SetLastError(ERROR_HANDLE_EOF);
  }
  EXPECT_EQ(inHandler, static_cast<DWORD>(ERROR_DISK_FULL));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_HANDLE_EOF));
}

TEST(Locks, ARecursiveMutexIsHeldUntilUnlockedAsOftenAsLocked) {
  Common::RecursiveMutex mutex;
  const auto takenElsewhere = [&mutex] {
    bool taken = false;
    Common::Thread([&] {
      taken = mutex.try_lock();
      if (taken) {
        mutex.unlock();
      }
    }).join();
    return taken;
  };
  mutex.lock();
  EXPECT_TRUE(mutex.try_lock());
  EXPECT_FALSE(takenElsewhere());
  mutex.unlock();
  EXPECT_FALSE(takenElsewhere());
  mutex.unlock();
  EXPECT_TRUE(takenElsewhere());
}

TEST(Locks, AConditionHandsEveryItemOverExactlyOnce) {
  Common::Mutex mutex;
  Common::ConditionVariable changed;
  std::vector<int> queue;
  bool done = false;
  std::atomic<int> sum{0};
  std::vector<Common::Thread> consumers;
  for (int i = 0; i < 4; ++i) {
    consumers.emplace_back([&] {
      std::unique_lock lock(mutex);
      for (;;) {
        changed.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) {
          return;
        }
        sum += queue.back();
        queue.pop_back();
      }
    });
  }
  for (int item = 1; item <= 1000; ++item) {
    const std::lock_guard lock(mutex);
    queue.push_back(item);
    changed.notify_one();
  }
  {
    const std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  for (auto& consumer : consumers) {
    consumer.join();
  }
  EXPECT_EQ(sum.load(), 1000 * 1001 / 2);
}

TEST(Threads, RefuseToJoinWhatCannotBeJoined) {
  Common::Thread none;
  EXPECT_FALSE(none.joinable());
  EXPECT_THROW(none.join(), std::system_error);
  EXPECT_THROW(none.detach(), std::system_error);

  std::errc selfJoin{};
  Common::Thread* self = nullptr;
  Common::Mutex started;
  started.lock();
  Common::Thread thread([&] {
    started.lock();
    try {
      self->join();
    } catch (const std::system_error& error) {
      selfJoin = static_cast<std::errc>(error.code().value());
    }
    started.unlock();
  });
  self = &thread;
  started.unlock();
  thread.join();
  EXPECT_EQ(selfJoin, std::errc::resource_deadlock_would_occur);
  EXPECT_FALSE(thread.joinable());
}

// The link map's list of archive members, each with the file and symbol that pulled it in: a
// member at the start of a line, the file after it on the same line or indented on the next.
std::vector<std::pair<std::string, std::string>> PulledMembers(std::string_view map) {
  const size_t begin = map.find("Archive member included");
  map = map.substr(begin, map.find("\nMemory Configuration", begin) - begin);
  std::vector<std::pair<std::string, std::string>> members;
  std::string member;
  for (size_t at = map.find('\n'); at < map.size();) {
    const size_t next = std::min(map.find('\n', at + 1), map.size());
    const std::string_view line = map.substr(at + 1, next - at - 1);
    at = next;
    const size_t gap = line.find_first_of(" \t");
    if (!line.empty() && gap != 0) {
      member = line.substr(0, gap);
    }
    const size_t by = gap == std::string_view::npos ? gap : line.find_first_not_of(" \t", gap);
    if (!member.empty() && by != std::string_view::npos) {
      members.emplace_back(member, line.substr(by));
      member.clear();
    }
  }
  return members;
}

TEST(Link, TheLibrarysOwnCodePullsInNoneOfTheRuntimesThreadsLayer) {
  const std::u16string path =
      WindowsPath(KOV_BINARY_DIR "/src/kernel/win/kov_divedir/dll/kov_divedir.map");
  FILE* file = _wfopen(reinterpret_cast<const wchar_t*>(path.c_str()), L"rb");
  ASSERT_NE(file, nullptr);
  std::string map;
  char buffer[65536];
  for (size_t read; (read = fread(buffer, 1, sizeof(buffer), file)) > 0;) {
    map.append(buffer, read);
  }
  fclose(file);
  const auto members = PulledMembers(map);
  ASSERT_GT(members.size(), 100u);
  // The runtime's guard, exception state, threads, conditions, once-calls and emulated
  // thread-local variables must not be linked at all; its threads layer only for the runtime.
  static const std::regex kNever(
      R"(\((guard|eh_globals|thread|condition_variable|mutex|future|emutls)\.o\)$)");
  for (const auto& [member, by] : members) {
    EXPECT_FALSE(std::regex_search(member, kNever)) << member << " for " << by;
    const bool ours = !by.starts_with("/");
    EXPECT_FALSE(ours && member.find("pthread") != std::string::npos) << member << " for " << by;
  }
}

}  // namespace
