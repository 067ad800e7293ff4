// The rules of Windows paths, without any Windows call.
//
// A path in normal form is either empty, which is the computer level above all drives, or absolute
// with a backslash after every component.
#pragma once

#include <string>
#include <string_view>

// With `driveOnly`, whether the name is exactly a letter and a colon; otherwise whether it can
// name an entry of a directory.
bool IsValidFileName(std::u16string_view name, bool driveOnly = false);

// The most that one name in a path may hold: 255 UTF-16 units on Windows, 255 bytes on the file
// systems below Wine, which counts them in UTF-8. A name of at most 255 UTF-8 bytes fits both.
inline constexpr size_t kMaxNameUnits = 255;
inline constexpr size_t kMaxNameBytes = 255;

// Whether `name` fits one name of a path on both: the rule for the names that the library chooses
// for its own files, which it may shorten.
bool FitsOneName(std::u16string_view name);

// Whether Windows could make `name` as one name of a path: the rule for names that the user or an
// archive's format fixes, which the library refuses only where Windows would. Where the system
// below holds less, it refuses such a name itself.
bool FitsOneWindowsName(std::u16string_view name);

// Resolves `name` against `base`, which is in normal form, into normal form. "file:stream" is
// accepted only with `allowStreams`. A failure leaves `result` as it was.
bool CombinePath(std::u16string_view base, std::u16string& result, std::u16string_view name,
                 bool allowStreams);

// The length of "D:\" or "\\server\share\" at the start of a path in normal form; 0 without one.
size_t PathRootLength(std::u16string_view path);
