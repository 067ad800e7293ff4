#include "file/windows/net_connections.h"

#include "common/bytes.h"
#include "common/text.h"
#include "common/threads.h"
#include "file/nt/long_path.h"
#include "file/windows/api_error.h"

namespace {

constexpr size_t kEnumerationBufferSize = 16384;
constexpr DWORD kFirstNameBufferSize = 240;
constexpr DWORD kNameBufferSlack = 16;

Common::RecursiveMutex& ConnectionLock() {
  static Common::RecursiveMutex lock;
  return lock;
}

void CloseEnumeration(HANDLE handle) {
  WNetCloseEnum(handle);
}

std::u16string Uppercase(std::u16string text) {
  ToUpper(text);
  return text;
}

const wchar_t* AsWideOrEmpty(const std::optional<std::u16string>& text) {
  return text ? AsWide(*text) : L"";
}

// "server" for "\\server" and for "\\server\share"; empty for anything else.
std::u16string GetServerName(std::u16string_view remoteName) {
  if (!remoteName.starts_with(kNetworkPrefix)) {
    return {};
  }
  remoteName.remove_prefix(kNetworkPrefix.size());
  return std::u16string(remoteName.substr(0, remoteName.find(u'\\')));
}

// Tries the server alone first, which makes the credentials count for all of its shares.
DWORD AddNetworkConnection(std::u16string localName, const std::u16string& remoteName,
                           const NetworkCredentials& credentials) {
  const auto connect = [&](std::u16string name) {
    NETRESOURCEW resource{};
    resource.dwType = RESOURCETYPE_DISK;
    resource.lpLocalName = localName.empty() ? nullptr : AsWide(localName.data());
    resource.lpRemoteName = AsWide(name.data());
    return AddConnectionLocked(credentials.owner, resource, AsWideOrEmpty(credentials.password),
                               AsWideOrEmpty(credentials.userName),
                               credentials.owner != nullptr ? CONNECT_INTERACTIVE : 0);
  };
  const size_t serverEnd = remoteName.find(u'\\', kNetworkPrefix.size());
  if (remoteName.starts_with(kNetworkPrefix) && serverEnd != remoteName.npos) {
    const DWORD result = connect(remoteName.substr(0, serverEnd));
    if (result != ERROR_NO_SUCH_LOGON_SESSION && result != ERROR_SESSION_CREDENTIAL_CONFLICT) {
      return result;
    }
  }
  return connect(remoteName);
}

void CancelServerConnections(std::u16string_view remoteName) {
  const std::u16string server = GetServerName(remoteName);
  if (!server.empty()) {
    CancelNetConnections(/*force=*/true, server);
  }
}

}  // namespace

DWORD AddConnectionLocked(HWND owner, NETRESOURCEW resource, const wchar_t* password,
                          const wchar_t* userName, DWORD flags) {
  const std::lock_guard lock(ConnectionLock());
  return WNetAddConnection3W(owner, &resource, password, userName, flags);
}

DWORD GetUniversalNameLocked(const wchar_t* localPath, DWORD level, void* buffer, DWORD& size) {
  const std::lock_guard lock(ConnectionLock());
  return WNetGetUniversalNameW(localPath, level, buffer, &size);
}

void CancelNetConnections(bool force, std::u16string_view server) {
  const std::lock_guard lock(ConnectionLock());
  HANDLE opened = nullptr;
  if (WNetOpenEnumW(RESOURCE_CONNECTED, RESOURCETYPE_ANY, 0, nullptr, &opened) != NO_ERROR) {
    return;
  }
  const HandleOwner<CloseEnumeration> enumeration(opened);
  const std::u16string prefix = Uppercase(std::u16string(kNetworkPrefix).append(server) + u'\\');
  Bytes buffer(kEnumerationBufferSize);
  for (;;) {
    DWORD count = MAXDWORD;
    DWORD size = buffer.size();
    if (WNetEnumResourceW(enumeration.Get(), &count, buffer.data(), &size) != NO_ERROR) {
      return;
    }
    for (const auto& resource : std::span(reinterpret_cast<NETRESOURCEW*>(buffer.data()), count)) {
      const wchar_t* name = resource.lpRemoteName;
      if (name != nullptr && (server.empty() || Uppercase(AsUtf16(name)).starts_with(prefix))) {
        WNetCancelConnection2W(name, 0, force);
      }
    }
  }
}

DWORD GetConnectionName(const std::u16string& drive, std::u16string& connectionName) {
  Bytes buffer;
  DWORD size = kFirstNameBufferSize;
  const auto ask = [&] {
    buffer.assign(std::max<size_t>(size, sizeof(REMOTE_NAME_INFOW)), 0);
    return GetUniversalNameLocked(AsWide(drive), REMOTE_NAME_INFO_LEVEL, buffer.data(), size);
  };
  DWORD result = ask();
  if (result == ERROR_MORE_DATA) {
    size += kNameBufferSlack;
    result = ask();
  }
  connectionName.clear();
  const wchar_t* name = reinterpret_cast<REMOTE_NAME_INFOW*>(buffer.data())->lpConnectionName;
  if ((result == NO_ERROR || result == ERROR_CONNECTION_UNAVAIL) && name != nullptr) {
    connectionName = AsUtf16(name);
  }
  return result;
}

void ConnectNetworkRoot(const std::u16string& root, const NetworkCredentials& credentials) {
  std::u16string localName;
  std::u16string remoteName = root;
  if (!root.starts_with(u'\\')) {
    localName = root;
    const DWORD state = GetConnectionName(root, remoteName);
    if (state == NO_ERROR) {
      return;
    }
    if (state == ERROR_NOT_CONNECTED) {
      throw MakeError(FileError::NotSupported);
    }
    if (state != ERROR_CONNECTION_UNAVAIL) {
      SetLastError(state);
      throw MakeApiError("WNetGetUniversalNameW", root, FileError::Open);
    }
  }
  DWORD result = AddNetworkConnection(localName, remoteName, credentials);
  if (result == ERROR_SESSION_CREDENTIAL_CONFLICT) {
    CancelServerConnections(remoteName);
    result = AddNetworkConnection(localName, remoteName, credentials);
  }
  if (result != NO_ERROR) {
    SetLastError(result);
    throw MakeApiError("WNetAddConnection3W", root, FileError::AccessDenied);
  }
}
