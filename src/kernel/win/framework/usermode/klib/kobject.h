// Counted objects that may belong to a container. A parent's list is locked before its child.
#pragma once

#include <atomic>
#include <memory>

#include "kernel/win/framework/usermode/klib/ksync.h"

namespace Kernel {

class KContainer;

enum class KObjectType : uint32_t { Thread = 1, UserMan = 2 };

// Starts with one reference. A child's first reference is dropped by its maker or, failing that,
// by the container's destruction.
class KBaseObj {
 public:
  explicit KBaseObj(KObjectType type, KContainer* parent = nullptr);
  virtual ~KBaseObj();

  KObjectType Type() const { return type_; }
  void AddRef() { ++references_; }
  // Answers the new count; deletes nothing.
  virtual uint32_t Release() { return --references_; }
  virtual bool IsLess(const KBaseObj& other) const { return std::less<>()(this, &other); }
  virtual bool IsGreater(const KBaseObj& other) const { return other.IsLess(*this); }

  // Drops a reference. The last one takes the object out of its container and deletes it.
  static void ReleaseWithParents(KBaseObj* object);

 private:
  friend class KContainer;

  // With a reference taken; null without a parent, or when that is being destroyed.
  KContainer* AcquireParent();
  void Unlink();

  std::atomic<uint32_t> references_ = 1;
  const KObjectType type_;
  KMutex parentLock_;
  KContainer* parent_;
};

class KContainer : public KBaseObj {
 public:
  using KBaseObj::KBaseObj;
  ~KContainer() override;

 private:
  friend class KBaseObj;

  KMutex listLock_;
  std::vector<KBaseObj*> children_;
};

}  // namespace Kernel
