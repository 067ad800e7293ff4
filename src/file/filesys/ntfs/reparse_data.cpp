/*
 * Builds the reparse data of a junction from a target path, and turns stored junction or symbolic
 * link data back into a path that Win32 accepts. Stored absolute targets carry the DOS devices
 * prefix, which one direction adds and the other removes.
 */
#include "file/filesys/ntfs/reparse_data.h"

#include "common/byte_view.h"
#include "formats/ntfs/attribute_values.h"

namespace ntfs {
namespace {

constexpr std::u16string_view kDosDevicesPrefix = u"\\??\\";
constexpr std::u16string_view kWin32DevicePrefix = u"\\\\?\\";

bool IsDrive(std::u16string_view text) {
  return text.size() == 2 && text[1] == u':' &&
         ((text[0] >= u'A' && text[0] <= u'Z') || (text[0] >= u'a' && text[0] <= u'z'));
}

}  // namespace

Bytes MakeJunctionData(std::u16string_view target) {
  std::u16string names(kDosDevicesPrefix);
  // The zeros end the two names but are not part of their stored lengths.
  names.append(target).append(1, u'\0').append(target).append(1, u'\0');
  const size_t size = sizeof(MountPointHeader) + ElementBytes(names).size();
  // Has to precede the casts below, which would cut off larger sizes.
  if (size > kMaxReparseSize)
    throw MakeError(FileError::Create);

  const auto printLength = static_cast<uint16_t>(ElementBytes(target).size());
  MountPointHeader header{};
  header.tag = kReparseTagMountPoint;
  header.dataLength = static_cast<uint16_t>(size - sizeof(ReparseHeader));
  header.substituteNameLength = ElementBytes(kDosDevicesPrefix).size() + printLength;
  // Skips the zero behind the first name. For C:\a the substitute name takes 16 bytes, so the
  // print name starts at 18 and takes 8.
  header.printNameOffset = header.substituteNameLength + sizeof(char16_t);
  header.printNameLength = printLength;
  Bytes data;
  Append(data, AsBytes(header));
  Append(data, ElementBytes(names));
  return data;
}

std::u16string ParseLinkTarget(ConstByteSpan reparseData) {
  const ByteView data(reparseData);
  const bool isSymbolicLink = data.Read<le32>() == kReparseTagSymbolicLink;
  if (!isSymbolicLink && data.Read<le32>() != kReparseTagMountPoint)
    throw MakeError(FileError::Open);

  const auto& header = data.At<MountPointHeader>();
  // Both kinds store their name fields alike, but name offsets count from the end of the header,
  // which differs.
  const ByteView names = data.From(isSymbolicLink ? sizeof(SymbolicLinkHeader) : sizeof(header));
  std::u16string target =
      names.ReadUtf16(header.substituteNameOffset, header.substituteNameLength / sizeof(char16_t));
  if (isSymbolicLink && (data.At<SymbolicLinkHeader>().flags & kSymbolicLinkRelative))
    return target;

  if (!target.starts_with(kDosDevicesPrefix))
    throw MakeError(FileError::Open);
  target.erase(0, kDosDevicesPrefix.size());
  // A bare drive such as C: would mean the current directory on it, so the root is named.
  if (IsDrive(target))
    return target + u'\\';
  // C:\dir stays as it is, while a target that starts with something else, such as a volume name,
  // needs the device prefix.
  if (!IsDrive(target.substr(0, target.find(u'\\'))))
    target.insert(0, kWin32DevicePrefix);
  return target;
}

}  // namespace ntfs
