#include "file/windows/host_fixture.h"
#include "file/windows/net_connections.h"
#include "file/windows/security.h"
#include "file/windows/subst_token.h"
#include "file/windows/thread_settings.h"

// After windows.h.
#include <sddl.h>

namespace {

UniqueHandle NewToken() {
  UniqueHandle process;
  UniqueHandle token;
  OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, process.Put());
  DuplicateTokenEx(process.Get(), TOKEN_ALL_ACCESS, nullptr, SecurityImpersonation,
                   TokenImpersonation, token.Put());
  return token;
}

DWORD IdOf(const UniqueHandle& token) {
  TOKEN_STATISTICS statistics{};
  DWORD size = 0;
  GetTokenInformation(token.Get(), TokenStatistics, &statistics, sizeof(statistics), &size);
  return statistics.TokenId.LowPart;
}

// 0 while the thread does not impersonate.
DWORD ThreadTokenId() {
  UniqueHandle token;
  return OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.Put()) ? IdOf(token) : 0;
}

class TokenSubstitution : public HostFolderTest, public TokenSubstitutionCallback {
 protected:
  TokenSubstitution() { SetTokenSubstitutionCallback(this); }
  ~TokenSubstitution() override {
    SetTokenSubstitutionCallback(nullptr);
    RevertToSelf();
  }

  Common::Error GetToken(const std::u16string& path, HANDLE& token) override {
    asked_ = path;
    token = token_.Get();
    return failure_;
  }

  Common::Error SetPassword(const std::u16string& path, const std::u16string& user,
                            const std::u16string& password) override {
    asked_ = path + u" " + user + u" " + password;
    return failure_;
  }

  std::unique_ptr<rio_dir> share_ = Open(folder_.UncPath());
  const std::u16string longPath_ = uR"(\\?\UNC)" + folder_.UncPath().substr(1) + u"\\";
  UniqueHandle token_ = NewToken();
  Common::Error failure_;
  std::u16string asked_;
};

TEST_F(TokenSubstitution, NetworkCallsRunUnderTheTokenAndTheThreadGetsItsOwnBack) {
  DWORD during = 0;
  PATCH_IMPORT(CreateDirectoryW, [&](auto...) { return during = ThreadTokenId(), TRUE; });
  const UniqueHandle own = NewToken();
  for (const DWORD before : {DWORD{0}, IdOf(own)}) {
    dir_->CreateDir(u"d");
    EXPECT_EQ(during, before);
    share_->CreateDir(u"d");
    EXPECT_EQ(during, IdOf(token_));
    EXPECT_EQ(asked_, longPath_ + u"d");
    EXPECT_EQ(ThreadTokenId(), before);
    SetThreadToken(nullptr, own.Get());
  }

  during = 0;
  PATCH_IMPORT(ImpersonateLoggedOnUser, [&](auto real, HANDLE token) {
    return token == token_.Get() ? FailWith(ERROR_INVALID_HANDLE) : real(token);
  });
  share_->CreateDir(u"d");
  EXPECT_CODE(share_->GetError(), FileError::AccessDenied);
  EXPECT_EQ(during, 0u);
  EXPECT_EQ(ThreadTokenId(), IdOf(own));
}

TEST_F(TokenSubstitution, NoCallIsMadeWithoutOneTokenForAllItsPaths) {
  Put("f");
  share_->Rename(u"f", folder_.DrivePath() + u"\\g");
  EXPECT_CODE(share_->GetError(), FileError::AccessDenied);
  share_->Rename(u"f", u"h");

  failure_ = MakeError(FileError::Busy);
  share_->Remove(u"h");
  EXPECT_CODE(share_->GetError(), FileError::Busy);
  EXPECT_FALSE(share_->GetIterator());
  EXPECT_EQ(share_->GetDriveKind(), EntryKind::RemoteDrive);
  EXPECT_EQ(Run("ls"), "h\n");
}

TEST_F(TokenSubstitution, TheCallbackReceivesTheCredentials) {
  SetPasswordRequest request;
  request.userName = u"user";
  request.password = u"secret";
  EXPECT_CODE(Send(*dir_, request), FileError::NotSupported);
  failure_ = MakeError(FileError::Busy);
  EXPECT_CODE(Send(*share_, request), FileError::Busy);
  EXPECT_EQ(asked_, longPath_ + u" user secret");
}

TEST(NetworkConnections, TryTheServerThenTheShareThenDropConflictingConnections) {
  std::u16string log;
  std::vector<DWORD> answers;
  DWORD driveState = 0;
  std::u16string credentials;
  PATCH_IMPORT(WNetAddConnection3W, [&](auto, HWND, NETRESOURCEW* resource, LPCWSTR password,
                                        LPCWSTR user, DWORD flags) {
    const auto text = [](LPCWSTR value) {
      return value != nullptr ? std::u16string(AsUtf16(value)) : u"(null)";
    };
    credentials += u"[" + text(user) + u"|" + text(password) + u"] ";
    log += resource->lpLocalName != nullptr ? AsUtf16(resource->lpLocalName) : u"";
    log.append(AsUtf16(resource->lpRemoteName)).append(flags != 0 ? u"? " : u" ");
    const DWORD answer = answers.front();
    answers.erase(answers.begin());
    return answer;
  });
  PATCH_IMPORT(WNetGetUniversalNameW,
               [&](auto, LPCWSTR, DWORD, void* buffer, DWORD* size) -> DWORD {
                 static wchar_t name[] = LR"(\\srv\mapped)";
                 if (std::exchange(*size, 500) < 500) {
                   return ERROR_MORE_DATA;
                 }
                 static_cast<REMOTE_NAME_INFOW*>(buffer)->lpConnectionName = name;
                 return driveState;
               });
  bool listed = false;
  PATCH_IMPORT(WNetOpenEnumW, [&](auto...) { return listed = false; });
  PATCH_IMPORT(WNetEnumResourceW, [&](auto, HANDLE, DWORD* count, void* buffer, DWORD*) -> DWORD {
    static wchar_t names[][12] = {LR"(\\SRV\a)", LR"(\\srv2\b)"};
    for (*count = 0; *count < 2; ++*count) {
      static_cast<NETRESOURCEW*>(buffer)[*count].lpRemoteName = names[*count];
    }
    return std::exchange(listed, true) ? ERROR_NO_MORE_ITEMS : NO_ERROR;
  });
  PATCH_IMPORT(WNetCancelConnection2W, [&](auto, LPCWSTR name, DWORD, BOOL) {
    log.append(u"-").append(AsUtf16(name)).append(u" ");
    return NO_ERROR;
  });

  const struct {
    std::u16string_view path;
    DWORD driveState;
    std::vector<DWORD> answers;
    std::u16string_view log;
    FileError code;
  } cases[] = {
      {uR"(\\srv\share\dir)", 0, {0}, uR"(\\srv )", {}},
      {uR"(\\srv\share)", 0, {1312, 0}, uR"(\\srv \\srv\share )", {}},
      {uR"(\\srv\s)", 0, {1219, 1219, 0}, uR"(\\srv \\srv\s -\\SRV\a \\srv )", {}},
      {uR"(\\srv)", 0, {1219, 86}, uR"(\\srv -\\SRV\a \\srv )", FileError::AccessDenied},
      {uR"(Y:\x)", NO_ERROR, {}, u"", {}},
      {uR"(Y:\x)", ERROR_CONNECTION_UNAVAIL, {1312, 0}, uR"(Y:\\srv Y:\\srv\mapped )", {}},
      {uR"(Y:\x)", ERROR_NOT_CONNECTED, {}, u"", FileError::NotSupported},
      {uR"(Y:\x)", ERROR_NO_NETWORK, {}, u"", FileError::Open},
  };
  SetPasswordRequest request;
  request.password = u"secret";
  for (const auto& test : cases) {
    log.clear();
    credentials.clear();
    answers = test.answers;
    driveState = test.driveState;
    request.path = test.path;
    const Common::Error error = Send(*CreateRootDir(), request);
    EXPECT_CODE(error, test.code);
    EXPECT_EQ(Utf16ToUtf8(log), Utf16ToUtf8(test.log));
    EXPECT_EQ(Describe(error).find("secret"), std::string::npos);
    std::u16string everyCall;
    for (size_t i = 0; i < test.answers.size(); ++i) {
      everyCall += u"[|secret] ";
    }
    EXPECT_EQ(credentials, everyCall);
  }

  // Absent credentials are empty ones, so an absent password is no password.
  answers = {0};
  credentials.clear();
  request.path = uR"(\\srv)";
  request.userName = u"guest";
  request.password.reset();
  EXPECT_OK(Send(*CreateRootDir(), request));
  EXPECT_EQ(credentials, u"[guest|] ");
  request.userName.reset();
  request.password = u"secret";

  log.clear();
  answers = {0};
  request.path = uR"(\\srv)";
  ThreadSetting<HWND>::SetForThread(HWND_MESSAGE);
  EXPECT_OK(Send(*CreateRootDir(), request));
  ThreadSetting<HWND>::SetForThread(std::nullopt);
  EXPECT_EQ(log, uR"(\\srv? )");
}

TEST(Privileges, OnlyThoseThatTheTokenHoldsCanBeEnabled) {
  EXPECT_OK(EnableBackupPrivilege());
  const Common::Error error = EnablePrivilege("SeCreateTokenPrivilege");
  EXPECT_CODE(error, FileError::AccessDenied);
  EXPECT_EQ(error.GetStringParameter("function"), "AdjustTokenPrivileges");
}

TEST(SecurityIdentifiers, ReadAsTheSystemWritesThem) {
  std::u16string text;
  for (const auto* expected : {u"S-1-5-21-4294967295-0-7", u"S-1-1-0"}) {
    PSID sid = nullptr;
    ASSERT_TRUE(ConvertStringSidToSidW(AsWide(expected), &sid));
    EXPECT_TRUE(SidToText(text, sid));
    EXPECT_EQ(text, expected);
    LocalFree(sid);
  }
  SID large{SID_REVISION, 1, {{0, 0xAB, 0, 0, 0, 1}}, {2}};
  EXPECT_TRUE(SidToText(text, &large));
  EXPECT_EQ(text, u"S-1-0x00ab00000001-2");
  EXPECT_FALSE(SidToText(text, nullptr));
}

}  // namespace
