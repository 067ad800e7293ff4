#include "file/windows/change_notification.h"

#include <algorithm>
#include <array>
#include <vector>

#include "common/threads.h"
#include "file/windows/api_error.h"
#include "file/windows/winnt_dir.h"

namespace {

// One wait takes the wake event and these.
constexpr uint32_t kSlotsPerGroup = MAXIMUM_WAIT_OBJECTS - 1;

struct Registration {
  UniqueChangeHandle changes;  // Empty once a holder has stopped the watch.
  std::u16string path;
  std::shared_ptr<dir_change_callback> callback;
  uint32_t holders = 1;
  bool armed = true;
};

// Everything but the gate is guarded by the registry's lock, which is taken before the gate.
struct NotificationGroup {
  // Keeps the worker away from the slots and their handles until the lock is released.
  void Pause() {
    SetEvent(wake.Get());
    const std::lock_guard outOfTheWait(gate);
  }

  uint32_t firstId = 0;
  std::array<std::shared_ptr<Registration>, kSlotsPerGroup> slots;
  UniqueHandle wake{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  Common::Mutex gate;  // The worker holds it while it waits.
  Common::Thread worker;
  bool stop = false;
};

using Groups = std::vector<std::shared_ptr<NotificationGroup>>;

class Registry {
 public:
  // Never destroyed: workers may still run when the process ends.
  static Registry& Instance() {
    static Registry& registry = *new Registry;
    return registry;
  }

  uint32_t Add(const std::shared_ptr<Registration>& registration) {
    const std::lock_guard lock(lock_);
    for (size_t index = 0; index < groups_.size() || AddGroup(); ++index) {
      NotificationGroup& group = *groups_[index];
      const auto slot = std::ranges::find(group.slots, nullptr);
      if (slot != group.slots.end()) {
        group.Pause();
        *slot = registration;
        ++count_;
        return group.firstId + (slot - group.slots.begin());
      }
    }
    return 0;
  }

  // Runs `change` on the registration while its worker is paused.
  template <typename Change>
  void Update(uint32_t id, const Change& change) {
    const std::lock_guard lock(lock_);
    if (const auto* slot = PauseSlot(id)) {
      change(**slot);
    }
  }

  void Release(uint32_t id, bool stopWatching) {
    // Outside the lock: a callback's destructor is foreign code, and a worker needs the lock to
    // end.
    std::shared_ptr<Registration> freed;
    Groups stopped;
    {
      const std::lock_guard lock(lock_);
      auto* slot = PauseSlot(id);
      if (slot == nullptr) {
        return;
      }
      Registration& registration = **slot;
      if (--registration.holders == 0) {
        freed = std::move(*slot);
        --count_;
      }
      if (stopWatching || freed) {
        registration.armed = false;
        registration.changes.Reset();
      }
      if (count_ == 0) {
        stopped = StopGroups();
      }
    }
    std::ranges::for_each(stopped, [](const auto& group) { Join(group->worker); });
  }

 private:
  std::shared_ptr<Registration>* PauseSlot(uint32_t id) {
    const uint32_t index = (id - 1) / kSlotsPerGroup;
    if (index >= groups_.size()) {
      return nullptr;
    }
    NotificationGroup& group = *groups_[index];
    group.Pause();
    auto& slot = group.slots[id - group.firstId];
    return slot ? &slot : nullptr;
  }

  bool AddGroup() try {
    groups_.reserve(groups_.size() + 1);
    const auto group = std::make_shared<NotificationGroup>();
    if (!group->wake) {
      return false;
    }
    group->firstId = groups_.size() * kSlotsPerGroup + 1;
    group->worker = Common::Thread([this, group] { Work(*group); });
    groups_.push_back(group);
    return true;
  } catch (const std::exception&) {
    return false;
  }

  Groups StopGroups() {
    for (const auto& group : groups_) {
      group->Pause();
      group->stop = true;
    }
    return std::exchange(groups_, {});
  }

  static void Join(Common::Thread& worker) {
    if (worker.IsCurrent()) {
      worker.detach();
    } else {
      worker.join();
    }
  }

  void Work(NotificationGroup& group) {
    std::unique_lock lock(lock_);
    while (!group.stop) {
      const uint32_t id = WaitForChange(group, lock);
      if (id == 0) {
        continue;
      }
      auto registration = group.slots[id - group.firstId];
      auto callback = registration->callback;
      registration->armed = false;
      ++registration->holders;
      lock.unlock();
      Deliver(id, std::move(registration), std::move(callback));
      lock.lock();
    }
  }

  // Releases the lock while it waits. The id of the armed registration that was signalled, or 0.
  static uint32_t WaitForChange(NotificationGroup& group, std::unique_lock<Common::Mutex>& lock) {
    std::array<HANDLE, MAXIMUM_WAIT_OBJECTS> handles{group.wake.Get()};
    std::array<uint32_t, MAXIMUM_WAIT_OBJECTS> slotOf{};
    DWORD count = 1;
    for (uint32_t slot = 0; slot < kSlotsPerGroup; ++slot) {
      if (group.slots[slot] && group.slots[slot]->armed) {
        slotOf[count] = slot;
        handles[count++] = group.slots[slot]->changes.Get();
      }
    }
    ResetEvent(group.wake.Get());

    std::unique_lock gate(group.gate);
    lock.unlock();
    const DWORD signalled = WaitForMultipleObjects(count, handles.data(), FALSE, INFINITE);
    gate.unlock();
    if (signalled >= count) {
      SwitchToThread();
    }
    lock.lock();

    // After a pause the slot may hold something else. A real change stays signalled for next time.
    const bool paused = WaitForSingleObject(group.wake.Get(), 0) == WAIT_OBJECT_0;
    return paused || signalled >= count ? 0 : group.firstId + slotOf[signalled];
  }

  // The worker holds the id for the directory that the callback receives.
  void Deliver(uint32_t id, std::shared_ptr<Registration> registration,
               std::shared_ptr<dir_change_callback> callback) {
    bool stillHeld = true;
    (void)CaptureError([&] {
      winnt_dir changed(registration->path);
      changed.ExchangeNotificationId(id);
      (void)CaptureError([&] { callback->OnChange(changed); });
      const uint32_t held = changed.ExchangeNotificationId(0);
      stillHeld = held == id;
      if (!stillHeld) {
        UnregisterNotification(held);
      }
    });
    if (stillHeld) {
      Release(id, /*stopWatching=*/false);
    }
  }

  Common::Mutex lock_;
  Groups groups_;
  uint32_t count_ = 0;
};

}  // namespace

uint32_t RegisterNotification(UniqueChangeHandle changes, std::u16string path,
                              std::shared_ptr<dir_change_callback> callback) {
  if (!changes || !callback) {
    return 0;
  }
  return Registry::Instance().Add(
      std::make_shared<Registration>(std::move(changes), std::move(path), std::move(callback)));
}

void ReplaceNotification(uint32_t id, std::shared_ptr<dir_change_callback> callback) {
  Registry::Instance().Update(
      id, [&](Registration& registration) { registration.callback.swap(callback); });
}

void RearmNotificationById(uint32_t id) {
  Registry::Instance().Update(id, [](Registration& registration) {
    if (registration.changes && !registration.armed) {
      registration.armed = true;
      FindNextChangeNotification(registration.changes.Get());
    }
  });
}

void UnregisterNotification(uint32_t id) {
  if (id != 0) {
    Registry::Instance().Release(id, /*stopWatching=*/true);
  }
}
