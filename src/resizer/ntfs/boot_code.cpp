#include "resizer/ntfs/boot_code.h"

#include <cstddef>
#include <string_view>

#include "common/byte_view.h"
#include "formats/ntfs/boot_sector.h"

namespace resizer::ntfs {
namespace {

using ::ntfs::BootSector;

constexpr size_t kParametersBegin = offsetof(BootSector, bytesPerSector);
constexpr size_t kParametersEnd = offsetof(BootSector, bootCode);

struct Image {
  size_t size;
  // Begins every further sector, so that nobody else's boot code is taken for this one.
  std::string_view signature;
};

constexpr Image kShortImage{3362, "KOV BOOT S01"};
constexpr Image kLongImage{4037, "KOV BOOT LONG 01"};

// Real-mode code, loaded with its sector at 0x7C00. The message follows it.
constexpr uint8_t kPrintAndHalt[] = {
    0x31, 0xC0,        //       xor  ax, ax
    0x8E, 0xD8,        //       mov  ds, ax
    0xFC,              //       cld
    0xBE, 0x6D, 0x7C,  //       mov  si, message
    0xAC,              // next: lodsb
    0x84, 0xC0,        //       test al, al
    0x74, 0x09,        //       jz   halt
    0xB4, 0x0E,        //       mov  ah, 0x0E
    0xBB, 0x07, 0x00,  //       mov  bx, 7
    0xCD, 0x10,        //       int  0x10
    0xEB, 0xF2,        //       jmp  next
    0xF4,              // halt: hlt
    0xEB, 0xFD,        //       jmp  halt
};
static_assert(kParametersEnd + sizeof(kPrintAndHalt) == 0x6D);

constexpr std::string_view kMessage = "This volume is not bootable.\r\n";

const Image& ImageOf(BootImage kind) {
  return kind == BootImage::Short ? kShortImage : kLongImage;
}

}  // namespace

Bytes BootCodeImage(BootImage kind) {
  const Image& image = ImageOf(kind);
  Bytes bytes(image.size);
  const MutableByteView view(bytes);
  auto& boot = view.At<BootSector>();
  boot.jump = {0xEB, kParametersEnd - 2, 0x90};  // A short jump over the parameters.
  boot.oemId = ::ntfs::kOemId;
  boot.mediaDescriptor = 0xF8;  // A fixed disk,
  boot.driveNumber = 0x80;      // the first one.
  boot.extendedSignature = 0x80;
  boot.endMarker = ::ntfs::kBootEndMarker;
  view.WriteBytes(kParametersEnd, kPrintAndHalt);
  view.WriteBytes(kParametersEnd + sizeof(kPrintAndHalt), ElementBytes(kMessage));
  for (size_t offset = sizeof(BootSector); offset < image.size; offset += sizeof(BootSector)) {
    view.WriteBytes(offset, ElementBytes(image.signature));
  }
  return bytes;
}

Bytes RecognizeBootCode(ConstByteSpan secondSector) {
  for (const BootImage kind : {BootImage::Short, BootImage::Long}) {
    const Image& image = ImageOf(kind);
    if (secondSector.size() < image.size && AsText(secondSector).starts_with(image.signature)) {
      return BootCodeImage(kind);
    }
  }
  return {};
}

void ReplaceBootCode(ByteSpan part, uint64_t offset, ConstByteSpan image) {
  for (uint8_t& byte : part) {
    if (offset < kParametersBegin || offset >= kParametersEnd) {
      byte = offset < image.size() ? image[offset] : 0;
    }
    ++offset;
  }
}

}  // namespace resizer::ntfs
