// The forms in which a Windows path reaches the system: long (\\?\C:\x, \\?\UNC\server\share\x)
// and native (\??\C:\x).
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr std::u16string_view kLongPathPrefix = uR"(\\?\)";
inline constexpr std::u16string_view kLongUncPrefix = uR"(\\?\UNC\)";
inline constexpr std::u16string_view kNetworkPrefix = uR"(\\)";
// Followed by an object manager path, such as a device's name.
inline constexpr std::u16string_view kGlobalRootPrefix = uR"(\\?\GLOBALROOT)";

// Of "D:\".
inline constexpr size_t kDriveRootLength = 3;

// The long form of an absolute path; one that is long already stays as it is.
std::u16string AddLongPathPrefix(std::u16string_view path);

// The name under which the native calls know an absolute path.
std::u16string MakeNtObjectName(std::u16string_view path);

// The Win32 form of the native name that a link stores; nothing if it does not begin with "\??\".
std::optional<std::u16string> NtObjectNameToPath(std::u16string_view name);

// Device paths (\\.\x) count too.
bool IsNetworkPath(std::u16string_view path);

// The long form of a network path.
std::u16string MakeUncPath(std::u16string_view path);

// Whether a long path without final backslash names a share itself.
bool IsSharePath(std::u16string_view longPath);

// For "\\?\X\" and "\\?\GLOBALROOT\Device\X\", the volume's name X.
std::optional<std::u16string_view> GetVolumeRootName(std::u16string_view path);

// Whether a path without final backslash names a volume rather than something on it.
bool NamesVolume(std::u16string_view path);

// What follows the last backslash; all of a path that has none.
std::u16string_view GetLastComponent(std::u16string_view path);

// A letter of either case, a colon, and anything.
bool StartsWithDrive(std::u16string_view path);
