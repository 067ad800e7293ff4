#include "file/windows/shell_call.h"

#include <cstddef>

struct GuardedShellCall {
  HRESULT (*call)(const void* closure);
  const void* closure;
  HRESULT result;
};

// GCC has no __try, so this is a frame with the unwind data that __try would produce: it runs
// `KovRunShellCall(call)`, and `KovFilterShellException` decides on whatever is raised inside.
extern "C" void KovGuardShellCall(GuardedShellCall* call);
asm(R"(
    .text
    .globl KovGuardShellCall
    .seh_proc KovGuardShellCall
KovGuardShellCall:
    subq $40, %rsp
    .seh_stackalloc 40
    .seh_endprologue
    movq %rcx, 32(%rsp)
.LShellCallBegin:
    call KovRunShellCall
    nop
.LShellCallEnd:
    nop
    addq $40, %rsp
    ret
    .seh_handler __C_specific_handler, @except
    .seh_handlerdata
    .long 1
    .rva .LShellCallBegin, .LShellCallEnd, KovFilterShellException, .LShellCallEnd
    .text
    .seh_endproc
)");

struct GuardedShellFrame {
  void* argumentHomes[4];
  GuardedShellCall* call;
};
static_assert(offsetof(GuardedShellFrame, call) == 32);

extern "C" [[gnu::used]] void KovRunShellCall(GuardedShellCall* call) {
  call->result = call->call(call->closure);
}

// The code is saved here because not every system hands it on to the handler.
extern "C" [[gnu::used]] LONG KovFilterShellException(EXCEPTION_POINTERS* exception,
                                                      GuardedShellFrame* frame) {
  const auto code = static_cast<HRESULT>(exception->ExceptionRecord->ExceptionCode);
  // Remote calls raise plain Win32 codes, which would read as success.
  frame->call->result = code == S_OK ? E_FAIL : HRESULT_FROM_WIN32(code);
  return EXCEPTION_EXECUTE_HANDLER;
}

HRESULT detail::CallGuarded(HRESULT (*call)(const void* closure), const void* closure) {
  GuardedShellCall guarded{call, closure, E_FAIL};
  KovGuardShellCall(&guarded);
  return guarded.result;
}

namespace {

// What the process needs of the Shell. It is set up under the process's own identity.
class ShellState {
 public:
  explicit ShellState(bool& identityLost) {
    UniqueHandle token;
    if (OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE,
                        token.Put())) {
      RevertToSelf();
    }
    LoadLibraryA("shfolder");
    if (SUCCEEDED(CoInitializeEx(nullptr, COINIT_MULTITHREADED))) {
      comThread_ = GetCurrentThreadId();
    }
    if (SUCCEEDED(SHGetMalloc(allocator.Put()))) {
      SHGetDesktopFolder(desktop.Put());
    }
    identityLost = token && !SetThreadToken(nullptr, token.Get());
  }

  ~ShellState() {
    desktop = {};
    allocator = {};
    // On any other thread this would undo an initialisation of the host's.
    if (comThread_ == GetCurrentThreadId()) {
      CoUninitialize();
    }
  }

  ShellPtr<IMalloc> allocator;
  ShellPtr<IShellFolder> desktop;

 private:
  DWORD comThread_ = 0;
};

const ShellState& GetShellState() {
  bool identityLost = false;
  static const ShellState state(identityLost);
  if (identityLost) {
    // Rather than run on with rights that the caller does not have.
    ExitThread(0);
  }
  return state;
}

FileError MapShellResult(HRESULT result, FileError code) {
  if (FAILED(result) && HRESULT_FACILITY(result) == FACILITY_WIN32) {
    return MapWindowsError(HRESULT_CODE(result), code);
  }
  return code;
}

}  // namespace

ShellPtr<IShellFolder> GetDesktopFolder() {
  return GetShellState().desktop;
}

void FreeShellMemory(void* memory) {
  GetShellState().allocator->Free(memory);
}

Common::Error MakeShellError(HRESULT result, FileError code, const Common::ErrorSite& site) {
  return MakeError(MapShellResult(result, code), site).AddHResult(result);
}

Common::Error MakeShellError(HRESULT result, FileError code, const char* function,
                             std::u16string_view fileName, const Common::ErrorSite& site) {
  code = MapShellResult(result, code);
  return Common::Error(site, code, MessageOf(code),
                       {{"function", function}, {"filename", fileName}})
      .AddHResult(result);
}

std::u16string AnsiToUtf16(const char* text) {
  std::u16string wide(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), u'\0');
  MultiByteToWideChar(CP_ACP, 0, text, -1, AsWide(wide.data()), static_cast<int>(wide.size()));
  return wide.c_str();
}
