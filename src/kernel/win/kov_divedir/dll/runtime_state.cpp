// The compiler emits calls to these ABI functions for every local static that needs building and
// for every exception thrown or caught. The runtime's own versions keep a lock and a condition
// for the first, and a per-thread key for the second, in its threads layer, which makes handles
// for them and a record for every thread that uses them and frees none of it when the library is
// unloaded. Defined here, the runtime's versions are not linked at all; these use only slim locks
// and fiber-local storage, which need no handle and are freed on unload.
#include "kernel/win/kov_divedir/dll/runtime_state.h"

#include <cxxabi.h>
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <exception>

namespace __cxxabiv1 {

// The ABI's layout of one thread's exception state.
struct __cxa_eh_globals {
  void* caughtExceptions;
  unsigned int uncaughtExceptions;
};

}  // namespace __cxxabiv1

namespace {

// A local static's guard word, by the ABI: its first byte is set once the object is built. The
// rest is ours.
struct Guard {
  uint8_t built;
  uint8_t building;
  uint8_t unused[2];
  uint32_t builder;  // The thread that is building it.
};
static_assert(sizeof(Guard) == sizeof(__cxxabiv1::__guard));

SRWLOCK guardLock = SRWLOCK_INIT;
CONDITION_VARIABLE guardBuilt = CONDITION_VARIABLE_INIT;

Guard& AsGuard(__cxxabiv1::__guard* word) {
  return *reinterpret_cast<Guard*>(word);
}

DWORD exceptionSlot = FLS_OUT_OF_INDEXES;

void FreeExceptionState(void* state) {
  std::free(state);
}

}  // namespace

namespace __cxxabiv1 {

// 1 when the caller is to build the object, 0 when another thread has built it meanwhile.
extern "C" int __cxa_guard_acquire(__guard* word) {
  Guard& guard = AsGuard(word);
  if (__atomic_load_n(&guard.built, __ATOMIC_ACQUIRE) != 0) {
    return 0;
  }
  const uint32_t self = GetCurrentThreadId();
  AcquireSRWLockExclusive(&guardLock);
  while (guard.built == 0 && guard.building != 0) {
    if (guard.builder == self) {
      std::terminate();  // Its own construction reached it again.
    }
    SleepConditionVariableSRW(&guardBuilt, &guardLock, INFINITE, 0);
  }
  const bool build = guard.built == 0;
  if (build) {
    guard.building = 1;
    guard.builder = self;
  }
  ReleaseSRWLockExclusive(&guardLock);
  return build ? 1 : 0;
}

extern "C" void __cxa_guard_release(__guard* word) noexcept {
  Guard& guard = AsGuard(word);
  AcquireSRWLockExclusive(&guardLock);
  guard.building = 0;
  guard.builder = 0;
  __atomic_store_n(&guard.built, 1, __ATOMIC_RELEASE);
  ReleaseSRWLockExclusive(&guardLock);
  WakeAllConditionVariable(&guardBuilt);
}

// The construction threw: another thread may try.
extern "C" void __cxa_guard_abort(__guard* word) noexcept {
  Guard& guard = AsGuard(word);
  AcquireSRWLockExclusive(&guardLock);
  guard.building = 0;
  guard.builder = 0;
  ReleaseSRWLockExclusive(&guardLock);
  WakeAllConditionVariable(&guardBuilt);
}

// Throwing and catching leave the thread's last error as it was, which the slot calls would not.
extern "C" __cxa_eh_globals* __cxa_get_globals() noexcept {
  const DWORD lastError = GetLastError();
  auto* state = static_cast<__cxa_eh_globals*>(FlsGetValue(exceptionSlot));
  if (state == nullptr) {
    state = static_cast<__cxa_eh_globals*>(std::calloc(1, sizeof(__cxa_eh_globals)));
    if (state == nullptr || !FlsSetValue(exceptionSlot, state)) {
      std::terminate();  // An exception cannot be handled without it.
    }
  }
  SetLastError(lastError);
  return state;
}

extern "C" __cxa_eh_globals* __cxa_get_globals_fast() noexcept {
  return __cxa_get_globals();
}

}  // namespace __cxxabiv1

bool Kernel::KovDivedir::Dll::AttachRuntimeState() {
  exceptionSlot = FlsAlloc(FreeExceptionState);
  return exceptionSlot != FLS_OUT_OF_INDEXES;
}

void Kernel::KovDivedir::Dll::DetachRuntimeState() {
  FlsFree(exceptionSlot);
  exceptionSlot = FLS_OUT_OF_INDEXES;
}
