// The C++ runtime's state that this library keeps itself, so that unloading it leaves nothing
// behind in the host: the runtime's own kinds make handles that it never frees.
#pragma once

namespace Kernel::KovDivedir::Dll {

// Before the runtime starts: false when the system gives no slot for a thread's exception state.
bool AttachRuntimeState();
// After the runtime's static destructors have run, when the host unloads the library. Frees the
// exception state of every thread.
void DetachRuntimeState();

}  // namespace Kernel::KovDivedir::Dll
