#include "kernel/win/kov_divedir/mount/changes_file_name.h"

#include "backup/crypt/engines.h"
#include "common/text.h"
#include "file/windows_path.h"
#include "kernel/win/kov_divedir/mount/mounted_item.h"

namespace Kernel::KovDivedir::Mount {
namespace {

size_t Utf8Size(std::u16string_view text) {
  return Utf16ToUtf8(text).size();
}

// The first 64 bits of the SHA-256 of the name's UTF-16 units, in hexadecimal.
std::u16string DigestOf(std::u16string_view name) {
  constexpr std::u16string_view kDigits = u"0123456789abcdef";
  constexpr size_t kDigestBytes = 8;
  const Crypto::Digest digest = Crypto::Sha256().Update(ElementBytes(name)).Finish();
  std::u16string hex;
  for (size_t i = 0; i < kDigestBytes; ++i) {
    hex += kDigits[digest[i] >> 4];
    hex += kDigits[digest[i] & 0xF];
  }
  return hex;
}

// The longest start of `text` that takes at most `room` bytes in UTF-8 and ends between two
// characters.
std::u16string_view StartWithin(std::u16string_view text, size_t room) {
  std::u16string_view rest = text;
  while (!rest.empty()) {
    std::u16string_view next = rest;
    TakeCodePoint(next);
    const size_t size = Utf8Size(rest.substr(0, rest.size() - next.size()));
    if (size > room) {
      break;
    }
    room -= size;
    rest = next;
  }
  return text.substr(0, text.size() - rest.size());
}

}  // namespace

std::u16string ChangesFileName(std::u16string_view baseName, uint32_t volumeId) {
  const std::u16string ending = u"." + FormatDecimal(volumeId) + u".mount";
  const std::u16string name = std::u16string(baseName) + ending;
  if (FitsOneName(MountedItemPath(name))) {
    return name;
  }
  const std::u16string shortened = u"~" + DigestOf(baseName) + ending;
  const size_t room = kMaxNameBytes - Utf8Size(MountedItemPath(shortened));
  return std::u16string(StartWithin(baseName, room)) + shortened;
}

}  // namespace Kernel::KovDivedir::Mount
