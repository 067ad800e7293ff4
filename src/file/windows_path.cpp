#include "file/windows_path.h"

#include <algorithm>
#include <optional>

#include "common/text.h"

namespace {

constexpr std::u16string_view kSeparators = u"\\/";
constexpr std::u16string_view kNetworkPrefix = uR"(\\)";
constexpr std::u16string_view kDevicePrefix = uR"(\\?\)";
constexpr std::u16string_view kIgnoredAtEnd = u" .";
constexpr size_t kDriveRootLength = 3;
constexpr size_t kMaxComponentLength = 255;
constexpr size_t npos = std::u16string_view::npos;

char16_t AsciiUpper(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

bool IsForbidden(char16_t unit) {
  return unit < u' ' || std::u16string_view(u"\"*<>?|").find(unit) != npos;
}

bool StartsWithSeparator(std::u16string_view text) {
  return text.find_first_of(kSeparators) == 0;
}

bool StartsWithDrive(std::u16string_view text) {
  return text.size() >= 2 && AsciiUpper(text[0]) >= u'A' && AsciiUpper(text[0]) <= u'Z' &&
         text[1] == u':';
}

// Removes an upper-case prefix written in either case and with either separator.
bool TakePrefix(std::u16string_view& text, std::u16string_view prefix) {
  const bool found =
      std::ranges::equal(text.substr(0, prefix.size()), prefix, {},
                         [](char16_t unit) { return unit == u'/' ? u'\\' : AsciiUpper(unit); });
  text.remove_prefix(found ? prefix.size() : 0);
  return found;
}

std::u16string TakeDriveRoot(std::u16string_view& name) {
  const std::u16string root{AsciiUpper(name[0]), u':', u'\\'};
  name.remove_prefix(2);
  return root;
}

// Removes from `name` what decides where it starts, and answers that place.
std::optional<std::u16string> TakeStart(std::u16string_view base, std::u16string_view& name) {
  if (TakePrefix(name, uR"(\\?\UNC\)")) {
    return std::u16string(kNetworkPrefix);
  }
  if (TakePrefix(name, kDevicePrefix)) {
    const bool isDrive =
        StartsWithDrive(name) && (name.size() == 2 || StartsWithSeparator(name.substr(2)));
    return isDrive ? TakeDriveRoot(name) : std::u16string(kDevicePrefix);
  }
  if (TakePrefix(name, kNetworkPrefix)) {
    return std::u16string(kNetworkPrefix);
  }
  if (TakePrefix(name, u"\\")) {
    const size_t rootLength = PathRootLength(base);
    return rootLength == 0 ? std::nullopt
                           : std::optional(std::u16string(base.substr(0, rootLength)));
  }
  if (StartsWithDrive(name)) {
    const std::u16string root = TakeDriveRoot(name);
    if (StartsWithSeparator(name) || !base.starts_with(root[0])) {
      return root;
    }
  }
  return std::u16string(base);
}

void RemoveLastComponent(std::u16string& path) {
  const size_t length = path.size() < 2 ? 0 : path.rfind(u'\\', path.size() - 2) + 1;
  path.resize(length < kDriveRootLength ? 0 : length);
}

bool AppendName(std::u16string& path, std::u16string_view name) {
  name = name.substr(0, name.find_last_not_of(kIgnoredAtEnd) + 1);
  if (path.empty() || name.empty() || name.size() > kMaxComponentLength) {
    return false;
  }
  path.append(name).push_back(u'\\');
  return true;
}

bool AppendComponents(std::u16string& path, std::u16string_view components) {
  while (!components.empty()) {
    const std::u16string_view component =
        components.substr(0, components.find_first_of(kSeparators));
    components.remove_prefix(std::min(component.size() + 1, components.size()));
    if (component == u"..") {
      RemoveLastComponent(path);
    } else if (!component.empty() && component != u"." && !AppendName(path, component)) {
      return false;
    }
  }
  return true;
}

// Appends "file:stream". Without a file the stream belongs to the directory; without a stream the
// colon is dropped.
bool AppendStream(std::u16string& path, std::u16string_view file, std::u16string_view stream) {
  if (PathRootLength(path) == 0 || stream.find_first_of(u"\\/:") != npos) {
    return false;
  }
  if (!file.empty() && !AppendName(path, file)) {
    return false;
  }
  if (stream.empty()) {
    return !file.empty();
  }
  if (path.size() != PathRootLength(path)) {
    path.pop_back();
  }
  path += u':';
  return AppendName(path, stream);
}

}  // namespace

bool IsValidFileName(std::u16string_view name, bool driveOnly) {
  if (driveOnly) {
    return name.size() == 2 && StartsWithDrive(name);
  }
  return std::ranges::none_of(name, IsForbidden) && name.find_first_of(u"\\/:") == npos &&
         name.find_first_not_of(kIgnoredAtEnd) != npos;
}

size_t PathRootLength(std::u16string_view path) {
  if (path.size() < kDriveRootLength) {
    return 0;
  }
  if (path[0] != u'\\') {
    return kDriveRootLength;
  }
  size_t separator = 0;
  for (int i = 0; i < 3 && separator != npos; ++i) {
    separator = path.find(u'\\', separator + 1);
  }
  return separator + 1;
}

bool CombinePath(std::u16string_view base, std::u16string& result, std::u16string_view name,
                 bool allowStreams) {
  if (name.empty()) {
    return false;
  }
  std::optional<std::u16string> path = TakeStart(base, name);
  if (!path || std::ranges::any_of(name, IsForbidden)) {
    return false;
  }
  const size_t colon = name.find(u':');
  const size_t file = colon == npos ? name.size() : name.find_last_of(kSeparators, colon) + 1;
  if (!AppendComponents(*path, name.substr(0, file))) {
    return false;
  }
  if (colon != npos && !(allowStreams && AppendStream(*path, name.substr(file, colon - file),
                                                      name.substr(colon + 1)))) {
    return false;
  }
  if (*path == kNetworkPrefix || *path == kDevicePrefix) {
    return false;
  }
  result = std::move(*path);
  return true;
}

bool FitsOneName(std::u16string_view name) {
  return Utf16ToUtf8(name).size() <= kMaxNameBytes;
}

bool FitsOneWindowsName(std::u16string_view name) {
  return name.size() <= kMaxNameUnits;
}
