// What this library calls of the volume library. Every function answers 0 or a Win32 error code.
// The first call throws a Common::Error when the library or the function cannot be found.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace Kernel::Zintapi::Api {

// Zeroed by the caller. Texts end at a NUL or with their field.
struct VolumeInformation {
  static constexpr uint16_t kIdentifierCapacity = 260;

  uint32_t recordSize;  // In.
  std::array<uint8_t, 12> unused1;
  uint32_t blockSize;
  uint32_t unused2;
  uint64_t blockCount;
  std::array<uint8_t, 128> unused3;
  std::array<char, 256> secondName;
  std::array<char16_t, 268> firstName;
  std::array<uint8_t, 40> unused4;
  uint8_t* identifier;      // In: a buffer.
  uint16_t identifierSize;  // In: its capacity. Out: the bytes used.
  std::array<uint8_t, 126> unused5;
};
static_assert(sizeof(VolumeInformation) == 1128 && offsetof(VolumeInformation, firstName) == 416 &&
              offsetof(VolumeInformation, identifier) == 992);

extern "C" {
uint32_t sbOpenVolume(uint32_t number, void** volume);
uint32_t sbOpenVolumeByName(const char16_t* name, void** volume);
uint32_t sbGetVolumeInfo(void* volume, VolumeInformation* information);
uint32_t sbReadVolume(void* volume, uint64_t firstBlock, uint32_t count, void* buffer);
uint32_t sbWriteVolume(void* volume, uint64_t firstBlock, uint32_t count, const void* buffer);
uint32_t sbClose(void* volume);
}

}  // namespace Kernel::Zintapi::Api
