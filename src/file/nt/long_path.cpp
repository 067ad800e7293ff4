#include "file/nt/long_path.h"

#include <algorithm>

namespace {

constexpr std::u16string_view kNtPrefix = uR"(\??\)";
constexpr std::u16string_view kNtDevicePrefix = uR"(\Device\)";
constexpr std::u16string_view kGlobalDevicePrefix = uR"(\\?\GLOBALROOT\DEVICE\)";

char16_t ToUpperAscii(char16_t unit) {
  return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - u'a' + u'A') : unit;
}

std::u16string Join(std::u16string_view first, std::u16string_view second) {
  return std::u16string(first).append(second);
}

// The X of "\\?\X" and "\\?\GLOBALROOT\Device\X".
std::optional<std::u16string_view> GetVolumeName(std::u16string_view path) {
  for (const std::u16string_view prefix : {kGlobalDevicePrefix, kLongPathPrefix}) {
    if (std::ranges::equal(path.substr(0, prefix.size()), prefix, {}, ToUpperAscii) &&
        path.find(u'\\', prefix.size()) == path.npos) {
      return path.substr(prefix.size());
    }
  }
  return std::nullopt;
}

}  // namespace

std::u16string AddLongPathPrefix(std::u16string_view path) {
  if (!path.starts_with(u'\\')) {
    return Join(kLongPathPrefix, path);
  }
  return path.size() > 2 && path[2] == u'?' ? std::u16string(path) : MakeUncPath(path);
}

std::u16string MakeNtObjectName(std::u16string_view path) {
  if (path.starts_with(kNtDevicePrefix)) {
    return std::u16string(path);
  }
  if (!path.starts_with(kNetworkPrefix)) {
    return Join(kNtPrefix, path);
  }
  const std::u16string longPath =
      path.starts_with(kLongPathPrefix) ? std::u16string(path) : MakeUncPath(path);
  return Join(kNtPrefix, std::u16string_view(longPath).substr(kLongPathPrefix.size()));
}

std::optional<std::u16string> NtObjectNameToPath(std::u16string_view name) {
  if (!name.starts_with(kNtPrefix)) {
    return std::nullopt;
  }
  name.remove_prefix(kNtPrefix.size());
  const std::u16string_view first = name.substr(0, name.find(u'\\'));
  if (first.size() != 2 || !StartsWithDrive(first)) {
    return Join(kLongPathPrefix, name);
  }
  return Join(name, name == first ? u"\\" : u"");
}

bool IsNetworkPath(std::u16string_view path) {
  return path.starts_with(kLongUncPrefix) ||
         (path.size() >= 4 && path.starts_with(kNetworkPrefix) && path[2] != u'?');
}

std::u16string MakeUncPath(std::u16string_view path) {
  if (path.starts_with(kLongUncPrefix)) {
    return std::u16string(path);
  }
  return Join(kLongUncPrefix, path.substr(std::min(path.size(), kNetworkPrefix.size())));
}

bool IsSharePath(std::u16string_view longPath) {
  return longPath.starts_with(kLongUncPrefix) &&
         std::ranges::count(longPath.substr(kLongUncPrefix.size()), u'\\') <= 1;
}

std::optional<std::u16string_view> GetVolumeRootName(std::u16string_view path) {
  if (!path.ends_with(u'\\')) {
    return std::nullopt;
  }
  return GetVolumeName(path.substr(0, path.size() - 1));
}

bool NamesVolume(std::u16string_view path) {
  return path.ends_with(u':') || GetVolumeName(path).has_value();
}

std::u16string_view GetLastComponent(std::u16string_view path) {
  return path.substr(path.rfind(u'\\') + 1);
}

bool StartsWithDrive(std::u16string_view path) {
  return path.size() >= 2 && path[1] == u':' && ToUpperAscii(path[0]) >= u'A' &&
         ToUpperAscii(path[0]) <= u'Z';
}
