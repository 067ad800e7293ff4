#include "kernel/win/framework/usermode/path.h"

#include "common/error.h"
#include "common/random.h"
#include "common/text.h"

namespace Kernel::UserMode {
namespace {

[[noreturn]] void ThrowLastError(const Common::ErrorSite& site = {}) {
  const DWORD code = GetLastError();
  throw Common::Error().AddWindowsErrorAt(site, code);
}

// `query` fills a buffer and answers the text's length, which is below the buffer's size only when
// the text fitted.
template <class Query>
std::u16string QueryPath(Query query) {
  std::u16string path(MAX_PATH, u'\0');
  for (;;) {
    const DWORD length = query(AsWide(path.data()), static_cast<DWORD>(path.size()));
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(2 * path.size());
  }
}

}  // namespace

bool Directory::Create(const std::u16string& path) {
  if (CreateDirectoryW(AsWide(path), nullptr)) {
    return true;
  }
  if (GetLastError() != ERROR_ALREADY_EXISTS) {
    ThrowLastError();
  }
  return false;
}

std::u16string Path::GetTemporaryDirectory() {
  std::u16string path =
      QueryPath([](wchar_t* buffer, DWORD size) { return GetTempPathW(size, buffer); });
  if (path.empty()) {
    ThrowLastError();
  }
  return path;
}

std::u16string Path::GetModulePath(HMODULE module) {
  return QueryPath(
      [module](wchar_t* buffer, DWORD size) { return GetModuleFileNameW(module, buffer, size); });
}

std::u16string MakeWorkingDirectoryPath() {
  Guid guid{};
  GenerateGuid(guid);
  return Path::GetTemporaryDirectory() + Widen(GuidToString(guid)) + u"\\";
}

std::u16string CreateWorkingDirectory() {
  std::u16string path = MakeWorkingDirectoryPath();
  Directory::Create(path);
  return path;
}

}  // namespace Kernel::UserMode
