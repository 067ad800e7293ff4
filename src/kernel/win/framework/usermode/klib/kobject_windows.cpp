#include "kernel/win/framework/usermode/klib/kobject.h"

#include <mutex>

namespace Kernel {

KBaseObj::KBaseObj(KObjectType type, KContainer* parent) : type_(type), parent_(parent) {
  if (parent != nullptr) {
    const std::lock_guard lock(parent->listLock_);
    parent->children_.push_back(this);
  }
}

KBaseObj::~KBaseObj() {
  if (KContainer* parent = AcquireParent()) {
    {
      const std::lock_guard lock(parent->listLock_);
      Unlink();
    }
    ReleaseWithParents(parent);
  }
}

KContainer* KBaseObj::AcquireParent() {
  const std::lock_guard lock(parentLock_);
  uint32_t count = parent_ != nullptr ? parent_->references_.load() : 0;
  while (count != 0 && !parent_->references_.compare_exchange_weak(count, count + 1)) {
  }
  return count != 0 ? parent_ : nullptr;
}

// The caller holds the parent's list lock.
void KBaseObj::Unlink() {
  const std::lock_guard lock(parentLock_);
  if (parent_ != nullptr) {
    std::erase(std::exchange(parent_, nullptr)->children_, this);
  }
}

void KBaseObj::ReleaseWithParents(KBaseObj* object) {
  while (object != nullptr) {
    KContainer* parent = object->AcquireParent();
    auto listLock =
        parent != nullptr ? std::unique_lock(parent->listLock_) : std::unique_lock<KMutex>();
    if (object->Release() == 0) {
      object->Unlink();
      listLock = {};
      delete object;
    }
    object = parent;
  }
}

KContainer::~KContainer() {
  std::unique_lock lock(listLock_);
  while (!children_.empty()) {
    KBaseObj* child = children_.back();
    child->Unlink();
    lock.unlock();
    ReleaseWithParents(child);
    lock.lock();
  }
}

}  // namespace Kernel
