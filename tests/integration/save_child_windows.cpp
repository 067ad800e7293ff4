// A host that is killed in the middle of a save. It mounts a point of the archive in a folder,
// writes the disk of an image file to it, and saves; at the chosen call that changes the archive
// (a write, a truncation, a flush, a rename or a removal) the process ends at once, as if its user
// had killed it.
//
//   save_child FOLDER KIND PASSWORD VOLUME-ID IMAGE CALL [torn]
//
// KIND is "volumes" or "container", an empty PASSWORD means none. Before the CALL-th such call the
// process ends with the status kKilled; with "torn", after it, or after half of it for a write.
// The status is 0 when the save ended before that call, 1 when it failed.
#include <cstdlib>

#include "common/text.h"

#include "host.h"
#include "save_child.h"
#include "support/windows/import_patch.h"

int main(int argc, char** argv) {
  if (argc < 7) {
    return 2;
  }
  const std::string folder = argv[1];
  const BackupOptions options{.kind = std::string_view(argv[2]) == "container"
                                          ? ArchiveKind::Container
                                          : ArchiveKind::VolumeSet,
                              .password = Utf8ToUtf16(argv[3])};
  const auto volumeId = static_cast<uint32_t>(std::stoul(argv[4]));
  const std::string image = argv[5];
  const int killAt = std::stoi(argv[6]);
  const bool torn = argc > 7 && std::string_view(argv[7]) == "torn";

  Host host(options, folder);
  if (host.vbInit(nullptr) != 0) {
    return 2;
  }
  uint32_t status = 0;
  const uint32_t device = host.Mount(volumeId, status);
  if (device == 0) {
    return 2;
  }
  host.ChangeTo(device, ReadHostFile(image));

  // Files of the archive are the ones in its folder, whose name is unique.
  const std::u16string folderName = Utf8ToUtf16(folder.substr(folder.rfind('/') + 1));
  const auto isArchive = [&](std::u16string_view path) {
    return path.find(folderName) != std::u16string_view::npos;
  };
  const auto isArchiveFile = [&](HANDLE file) {
    wchar_t name[MAX_PATH] = {};
    return GetFinalPathNameByHandleW(file, name, MAX_PATH, 0) != 0 && isArchive(AsUtf16(name));
  };
  // Runs `call`, or the part of it that `late` lets through, and ends the process at the chosen
  // call that changes the archive.
  int calls = 0;
  const auto changing = [&](bool ofArchive, auto call, auto late) {
    if (ofArchive && ++calls == killAt) {
      if (torn) {
        late();
      }
      TerminateProcess(GetCurrentProcess(), kKilled);
    }
    return call();
  };
  PATCH_IMPORT(
      WriteFile,
      [&](auto real, HANDLE file, LPCVOID data, DWORD size, DWORD* done, OVERLAPPED* overlapped) {
        return changing(
            isArchiveFile(file), [&] { return real(file, data, size, done, overlapped); },
            [&] { real(file, data, size / 2, done, overlapped); });
      },
      host.Module());
  PATCH_IMPORT(
      SetEndOfFile,
      [&](auto real, HANDLE file) {
        return changing(
            isArchiveFile(file), [&] { return real(file); }, [&] { real(file); });
      },
      host.Module());
  PATCH_IMPORT(
      FlushFileBuffers,
      [&](auto real, HANDLE file) {
        return changing(
            isArchiveFile(file), [&] { return real(file); }, [&] { real(file); });
      },
      host.Module());
  PATCH_IMPORT(
      MoveFileExW,
      [&](auto real, LPCWSTR from, LPCWSTR to, DWORD flags) {
        return changing(
            isArchive(AsUtf16(from)) || isArchive(AsUtf16(to)),
            [&] { return real(from, to, flags); }, [&] { real(from, to, flags); });
      },
      host.Module());
  PATCH_IMPORT(
      DeleteFileW,
      [&](auto real, LPCWSTR path) {
        return changing(
            isArchive(AsUtf16(path)), [&] { return real(path); }, [&] { real(path); });
      },
      host.Module());
  return host.Save(device) == 0 ? 0 : 1;
}
