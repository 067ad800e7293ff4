/*
 * Opens a volume through the volume library and serves it as a block device. Open gets a handle
 * from OpenHandle, reads the properties with it in GetRawInformation and gives both to the
 * constructor, which passes size, block size and name on to BlockDevice. From then on the Volume
 * owns the handle, and Close releases it. Failures while opening are thrown inside, and Open hands
 * them out as a value.
 */
#include "kernel/win/zintapi/api/volume.h"

#include <windows.h>

#include <algorithm>
#include <charconv>

#include "common/file_error.h"
#include "common/text.h"
#include "kernel/win/framework/usermode/diagnostics/trace.h"

namespace Kernel::Zintapi::Api {
namespace {

// 0 for a name that is no number.
uint32_t VolumeNumber(std::u16string_view name) {
  // An empty name passes this test too, but then nothing is parsed and the answer is 0 all the
  // same.
  if (name.find_first_not_of(u"0123456789") != name.npos) {
    return 0;
  }
  const std::string digits = Utf16ToUtf8(name);
  int32_t number = 0;
  // Out of range for int32_t leaves `number` at 0: "12" gives 12, while "4294967296" gets opened
  // by name.
  std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return number;
}

std::u16string NameOf(const VolumeInformation& information) {
  const auto& first = information.firstName;
  const std::u16string name(UpToNul(std::u16string_view(first.data(), first.size())));
  return !name.empty() ? name : Widen(UpToNul(AsText(AsBytes(information.secondName))));
}

}  // namespace

void Volume::Close::operator()(void* handle) const {
  // A deleter runs inside a destructor, where an escaping exception would end the process, so a
  // failure is turned into a value first.
  const Common::Error error = CaptureError([handle] {
    if (const uint32_t status = sbClose(handle)) {
      throw MakeVolumeError(VolumeError::Failed, u"sbClose", status);
    }
  });
  if (error) {
    UserMode::Diagnostics::TRACE_COMMON_ERROR("Failed to close the volume library's handle", error);
  }
}

Volume::Handle Volume::OpenHandle(const std::u16string& name) {
  void* handle = nullptr;
  const uint32_t number = VolumeNumber(name);
  const uint32_t status =
      number != 0 ? sbOpenVolume(number, &handle) : sbOpenVolumeByName(name.c_str(), &handle);
  if (status == ERROR_BAD_UNIT) {
    throw MakeVolumeError(VolumeError::NoSuchVolume, u"There is no such a volume " + name, status);
  }
  if (status != 0) {
    throw MakeVolumeError(VolumeError::Failed, u"Failed to open volume " + name, status);
  }
  return Handle(handle);
}

VolumeInformation Volume::GetRawInformation(const Handle& handle, const std::u16string& name,
                                            Bytes& identifier) {
  identifier.assign(VolumeInformation::kIdentifierCapacity, 0);
  // Fields not named here are zeroed by the initializer. The result points into `identifier`, so
  // that buffer has to outlive any use of the pointer.
  VolumeInformation information{.recordSize = sizeof(information),
                                .identifier = identifier.data(),
                                .identifierSize = VolumeInformation::kIdentifierCapacity};
  const uint32_t status = sbGetVolumeInfo(handle.get(), &information);
  // A block size of 0 is refused even if the call succeeded; the error then carries status 0.
  if (status != 0 || information.blockSize == 0) {
    throw MakeVolumeError(VolumeError::Properties, u"Failed to get volume properties: " + name,
                          status);
  }
  identifier.resize(std::min<size_t>(information.identifierSize, identifier.size()));
  return information;
}

Common::Error Volume::Open(const std::u16string& name, std::unique_ptr<Volume>& volume) {
  return CaptureError([&] {
    Handle handle = OpenHandle(name);
    Bytes identifier;
    const VolumeInformation information = GetRawInformation(handle, name, identifier);
    // Assigned last: after a failure `volume` is as it was, and the local handle has closed
    // itself.
    volume.reset(new Volume(std::move(handle), information, identifier));
  });
}

Volume::Volume(Handle handle, const VolumeInformation& information, ConstByteSpan identifier)
    : BlockDevice(information.blockCount * information.blockSize, information.blockSize,
                  NameOf(information)),
      handle_(std::move(handle)) {
  // The bytes 41 42 01 02 become "41 42 01 02 (AB)"; with an odd count the half is rounded down.
  for (const uint8_t byte : identifier) {
    identifier_ += FormatHex(byte).substr(2) + u" ";
  }
  identifier_ += u"(" + Widen(AsText(identifier.first(identifier.size() / 2))) + u")";
}

uint32_t Volume::ReadBlocks(void* buffer, uint64_t first, uint32_t count) {
  return sbReadVolume(handle_.get(), first, count, buffer);
}

uint32_t Volume::WriteBlocks(const void* data, uint64_t first, uint32_t count) {
  return sbWriteVolume(handle_.get(), first, count, data);
}

}  // namespace Kernel::Zintapi::Api
