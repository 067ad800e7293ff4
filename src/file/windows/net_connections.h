// Connections to network shares. All calls of the process run under one lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "file/windows/handle.h"

// After windows.h.
#include <winnetwk.h>

// These two return the system's answer.
DWORD AddConnectionLocked(HWND owner, NETRESOURCEW resource, const wchar_t* password,
                          const wchar_t* userName, DWORD flags);
DWORD GetUniversalNameLocked(const wchar_t* localPath, DWORD level, void* buffer, DWORD& size);

// Cancels every connection to `server`, or every connection at all if it is empty.
void CancelNetConnections(bool force, std::u16string_view server);

// The share that a drive ("Z:") stands for. Answers ERROR_NOT_CONNECTED for a local drive and
// ERROR_CONNECTION_UNAVAIL for a connection that is only remembered.
DWORD GetConnectionName(const std::u16string& drive, std::u16string& connectionName);

// An absent name or password is sent as an empty one, and an empty password is none. With an owner
// window the system may ask the user.
struct NetworkCredentials {
  std::optional<std::u16string> userName;
  std::optional<std::u16string> password;
  HWND owner = nullptr;
};

// Connects `root` ("Z:", "\\server" or "\\server\share"), dropping connections to the same server
// that were made with other credentials. Throws Common::Error, which never holds the credentials.
void ConnectNetworkRoot(const std::u16string& root, const NetworkCredentials& credentials);
