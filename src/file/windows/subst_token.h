// Lets the host decide under which token each system call on a network path runs.
#pragma once

#include <string>
#include <string_view>

#include "file/windows/api_error.h"
#include "file/windows/handle.h"

// Paths arrive in the long form, "\\?\UNC\server\...". Called on any thread.
class TokenSubstitutionCallback {
 public:
  virtual ~TokenSubstitutionCallback() = default;

  // The token stays the callback's. Null leaves the thread its own identity.
  virtual Common::Error GetToken(const std::u16string& networkPath, HANDLE& token) = 0;

  // Receives the credentials that a directory would otherwise connect with.
  virtual Common::Error SetPassword(const std::u16string& networkPath,
                                    const std::u16string& userName,
                                    const std::u16string& password) = 0;
};

// One callback serves the process; null removes it. The caller keeps it alive until it is removed
// and the file operations that began meanwhile have ended.
void SetTokenSubstitutionCallback(TokenSubstitutionCallback* callback);
TokenSubstitutionCallback* GetTokenSubstitutionCallback();

// While it lives, the calling thread runs under the callback's token for the path. It does nothing
// for a local path or without a callback. After a failure the caller must skip its system call.
class TokenSubstitutionExecutor {
 public:
  TokenSubstitutionExecutor(std::u16string_view path, Common::Error& result);

  // Fails with FileError::AccessDenied unless both paths get the same token.
  TokenSubstitutionExecutor(std::u16string_view path1, std::u16string_view path2,
                            Common::Error& result);

  // These throw the failure instead.
  explicit TokenSubstitutionExecutor(std::u16string_view path);
  TokenSubstitutionExecutor(std::u16string_view path1, std::u16string_view path2);

  TokenSubstitutionExecutor(const TokenSubstitutionExecutor&) = delete;
  TokenSubstitutionExecutor& operator=(const TokenSubstitutionExecutor&) = delete;
  ~TokenSubstitutionExecutor();

 private:
  TokenSubstitutionExecutor() = default;

  Common::Error Impersonate(HANDLE token);

  bool switched_ = false;
  UniqueHandle previousToken_;  // Empty if the thread was not impersonating.
};

// Makes the system call `function` on `path` under the substitution, and throws its failure as
// MakeApiError describes it.
template <class Call>
void CallOnPath(std::string_view function, const std::u16string& path, FileError fallback,
                const Call& call, const Common::ErrorSite& site = {}) {
  const TokenSubstitutionExecutor identity(path);
  if (!call(AsWide(path))) {
    throw MakeApiError(function, path, fallback, site);
  }
}
