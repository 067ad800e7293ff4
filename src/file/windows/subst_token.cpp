#include "file/windows/subst_token.h"

#include <atomic>

#include "file/nt/long_path.h"

namespace {

std::atomic<TokenSubstitutionCallback*> installedCallback;

Common::Error FindToken(std::u16string_view path, HANDLE& token) {
  TokenSubstitutionCallback* callback = installedCallback;
  if (callback == nullptr || !IsNetworkPath(path)) {
    return {};
  }
  return callback->GetToken(MakeUncPath(path), token);
}

Common::Error FindCommonToken(std::u16string_view path1, std::u16string_view path2, HANDLE& token) {
  HANDLE other = nullptr;
  Common::Error error = FindToken(path1, token);
  if (!error) {
    error = FindToken(path2, other);
  }
  return error || token == other ? error : MakeError(FileError::AccessDenied);
}

}  // namespace

void SetTokenSubstitutionCallback(TokenSubstitutionCallback* callback) {
  installedCallback = callback;
}

TokenSubstitutionCallback* GetTokenSubstitutionCallback() {
  return installedCallback;
}

TokenSubstitutionExecutor::TokenSubstitutionExecutor(std::u16string_view path,
                                                     Common::Error& result) {
  HANDLE token = nullptr;
  result = FindToken(path, token);
  if (!result) {
    result = Impersonate(token);
  }
}

TokenSubstitutionExecutor::TokenSubstitutionExecutor(std::u16string_view path1,
                                                     std::u16string_view path2,
                                                     Common::Error& result) {
  HANDLE token = nullptr;
  result = FindCommonToken(path1, path2, token);
  if (!result) {
    result = Impersonate(token);
  }
}

TokenSubstitutionExecutor::TokenSubstitutionExecutor(std::u16string_view path)
    : TokenSubstitutionExecutor() {
  HANDLE token = nullptr;
  ThrowIfFailed(FindToken(path, token));
  ThrowIfFailed(Impersonate(token));
}

// Both throwing forms delegate, so that the destructor runs when they throw.
TokenSubstitutionExecutor::TokenSubstitutionExecutor(std::u16string_view path1,
                                                     std::u16string_view path2)
    : TokenSubstitutionExecutor() {
  HANDLE token = nullptr;
  ThrowIfFailed(FindCommonToken(path1, path2, token));
  ThrowIfFailed(Impersonate(token));
}

TokenSubstitutionExecutor::~TokenSubstitutionExecutor() {
  if (!switched_) {
    return;
  }
  const DWORD lastError = GetLastError();
  RevertToSelf();
  if (previousToken_) {
    ImpersonateLoggedOnUser(previousToken_.Get());
  }
  SetLastError(lastError);
}

Common::Error TokenSubstitutionExecutor::Impersonate(HANDLE token) {
  if (token == nullptr) {
    return {};
  }
  if (OpenThreadToken(GetCurrentThread(), TOKEN_DUPLICATE | TOKEN_IMPERSONATE | TOKEN_QUERY, TRUE,
                      previousToken_.Put()) ||
      GetLastError() == ERROR_NO_TOKEN) {
    switched_ = true;
    RevertToSelf();
    if (ImpersonateLoggedOnUser(token)) {
      return {};
    }
  }
  return MakeErrorWithLastError(FileError::AccessDenied);
}
