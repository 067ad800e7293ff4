#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <utility>

// Root of the counted objects of the driver framework. The count starts at 0. Hold an object
// through Ref when its holders own it, and through Pin when a cache does.
class ReferenceCount {
 public:
  ReferenceCount() = default;
  ReferenceCount(const ReferenceCount&) = delete;
  ReferenceCount& operator=(const ReferenceCount&) = delete;
  virtual ~ReferenceCount() = default;

  uint32_t References() const { return count_; }
  void AddReference() { ++count_; }

  // Gives a reference back and leaves the object alive whatever the count.
  void Unpin() { --count_; }

  // Gives a reference back; the last one destroys the object.
  void Release() noexcept {
    if (--count_ == 0) {
      Destroy();
    }
  }

 protected:
  virtual void Destroy() noexcept { delete this; }

 private:
  std::atomic<uint32_t> count_ = 0;
};

// Holds one reference on a ReferenceCount, or nothing. Use it as Ref or Pin.
template <class T, bool kOwning>
class CountedPointer {
 public:
  CountedPointer() = default;
  CountedPointer(std::nullptr_t) {}
  explicit CountedPointer(T* object) : object_(object) {
    if (object_ != nullptr) {
      object_->AddReference();
    }
  }
  explicit CountedPointer(T& object) : CountedPointer(&object) {}
  CountedPointer(const CountedPointer& other) : CountedPointer(other.object_) {}
  CountedPointer(CountedPointer&& other) noexcept : object_(std::exchange(other.object_, {})) {}
  template <std::derived_from<T> Derived>
  CountedPointer(const CountedPointer<Derived, kOwning>& other) : CountedPointer(other.get()) {}
  ~CountedPointer() { reset(); }

  CountedPointer& operator=(CountedPointer other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }

  void reset() noexcept {
    if (T* object = std::exchange(object_, nullptr)) {
      kOwning ? object->Release() : object->Unpin();
    }
  }

  T* get() const { return object_; }
  T* operator->() const { return object_; }
  T& operator*() const { return *object_; }
  explicit operator bool() const { return object_ != nullptr; }

 private:
  T* object_ = nullptr;
};

// Shared ownership: the last Ref destroys the object. A Ref may be made from a plain pointer to
// an object that other Refs hold, which is how a driver hands out a file that is already open.
template <class T>
using Ref = CountedPointer<T, true>;

// Keeps a cached object from being evicted.
template <class T>
using Pin = CountedPointer<T, false>;

template <class T, class... Arguments>
Ref<T> MakeRef(Arguments&&... arguments) {
  return Ref<T>(new T(std::forward<Arguments>(arguments)...));
}
