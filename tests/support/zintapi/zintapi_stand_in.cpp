// Stands in for the volume library. Every volume, by number or name, is the image file that the
// environment variable KOV_RAW_VOLUME_IMAGE names, in blocks of 512 bytes unless
// KOV_RAW_VOLUME_BLOCK_SIZE gives another size to report. The names that were
// opened are appended to the file that KOV_RAW_VOLUME_LOG names, when it is set. Written from the
// calls' descriptions; it shares no declaration with the library.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace {

constexpr uint32_t kBlockSize = 512;

std::wstring Environment(const wchar_t* name) {
  wchar_t value[1024] = {};
  const DWORD length = GetEnvironmentVariableW(name, value, 1024);
  return length > 0 && length < 1024 ? std::wstring(value, length) : std::wstring();
}

void Note(const std::wstring& text) {
  const std::wstring log = Environment(L"KOV_RAW_VOLUME_LOG");
  if (log.empty()) {
    return;
  }
  const HANDLE file =
      CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, 0, nullptr);
  const std::string line(text.begin(), text.end());
  DWORD done = 0;
  WriteFile(file, (line + "\n").data(), line.size() + 1, &done, nullptr);
  CloseHandle(file);
}

uint32_t Open(void** volume, const std::wstring& what) {
  Note(what);
  const std::wstring image = Environment(L"KOV_RAW_VOLUME_IMAGE");
  const HANDLE file =
      CreateFileW(image.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return ERROR_BAD_UNIT;
  }
  *volume = file;
  return 0;
}

uint32_t Transfer(void* volume, uint64_t firstBlock, uint32_t count, void* buffer, bool write) {
  OVERLAPPED position = {};
  const uint64_t offset = firstBlock * kBlockSize;
  position.Offset = static_cast<DWORD>(offset);
  position.OffsetHigh = static_cast<DWORD>(offset >> 32);
  const DWORD bytes = count * kBlockSize;
  DWORD done = 0;
  const BOOL ok = write ? WriteFile(volume, buffer, bytes, &done, &position)
                        : ReadFile(volume, buffer, bytes, &done, &position);
  return !ok ? GetLastError() : done != bytes ? ERROR_SECTOR_NOT_FOUND : 0;
}

}  // namespace

extern "C" {

__declspec(dllexport) uint32_t sbOpenVolume(uint32_t number, void** volume) {
  return Open(volume, L"number " + std::to_wstring(number));
}

__declspec(dllexport) uint32_t sbOpenVolumeByName(const wchar_t* name, void** volume) {
  return Open(volume, std::wstring(L"name ") + name);
}

#ifndef KOV_WITHOUT_INFO
__declspec(dllexport) uint32_t sbGetVolumeInfo(void* volume, uint8_t* record) {
  constexpr size_t kRecordSize = 1128;
  LARGE_INTEGER size;
  uint32_t recordSize = 0;
  std::memcpy(&recordSize, record, sizeof(recordSize));
  if (recordSize != kRecordSize || !GetFileSizeEx(volume, &size)) {
    return ERROR_INVALID_PARAMETER;
  }
  const uint64_t blocks = size.QuadPart / kBlockSize;
  const std::wstring reported = Environment(L"KOV_RAW_VOLUME_BLOCK_SIZE");
  const uint32_t blockSize = reported.empty() ? kBlockSize : std::stoul(reported);
  std::memcpy(record + 16, &blockSize, sizeof(blockSize));
  std::memcpy(record + 24, &blocks, sizeof(blocks));
  std::strcpy(reinterpret_cast<char*>(record + 160), "stand-in volume");
  uint16_t identifierSize = 0;
  std::memcpy(&identifierSize, record + 1000, sizeof(identifierSize));
  uint8_t* identifier = nullptr;
  std::memcpy(&identifier, record + 992, sizeof(identifier));
  const uint16_t used = identifierSize < 4 ? identifierSize : 4;
  std::memcpy(identifier, "KOV7", used);
  std::memcpy(record + 1000, &used, sizeof(used));
  return 0;
}
#endif

__declspec(dllexport) uint32_t
    sbReadVolume(void* volume, uint64_t firstBlock, uint32_t count, void* buffer) {
  return Transfer(volume, firstBlock, count, buffer, false);
}

__declspec(dllexport) uint32_t
    sbWriteVolume(void* volume, uint64_t firstBlock, uint32_t count, const void* buffer) {
  Note(L"write");
  return Transfer(volume, firstBlock, count, const_cast<void*>(buffer), true);
}

__declspec(dllexport) uint32_t sbClose(void* volume) {
  return CloseHandle(volume) ? 0 : GetLastError();
}
}
