#pragma once

#include <memory>
#include <set>
#include <string>

#include "file/control.h"
#include "file/windows/handle.h"
#include "file/windows/host_dir.h"
#include "support/expect.h"
#include "support/windows/import_patch.h"
#include "support/windows/mapped_folder.h"

// After windows.h.
#include <winioctl.h>

// An empty folder, opened as a directory of the running system.
class HostFolderTest : public testing::Test {
 protected:
  static std::unique_ptr<rio_dir> Open(std::u16string_view path) {
    return CreateRootDir()->OpenDir(path);
  }

  void Put(std::string_view name, std::string_view content = {}) {
    WriteHostFile(folder_ / name, ToBytes(content));
  }

  // Runs a command in the folder, on the Linux side.
  std::string Run(const std::string& command) {
    return RunChecked("cd " + Quote(folder_.Path()) + " && " + command);
  }

  MappedFolder folder_;
  std::unique_ptr<rio_dir> dir_ = Open(folder_.DrivePath());
};

// The outcome of a request. The receiver works again afterwards.
inline Common::Error Send(file_object& receiver, ControlRequest& request) {
  receiver.IOCTL(request);
  return receiver.TakeError();
}

inline std::set<std::u16string> ListNames(i_dir& dir) {
  std::set<std::u16string> names;
  const auto entry = dir.GetIterator();
  dir.ThrowIfError();
  for (; !entry->HasError(); entry->Next()) {
    EXPECT_TRUE(names.emplace(entry->FileName()).second);
  }
  EXPECT_CODE(entry->GetError(), FileError::EndOfFile);
  return names;
}

// The Windows error that a chain wraps.
inline uint32_t WindowsCodeOf(const Common::Error& error) {
  return HRESULT_CODE(error.FindCode(Common::kSystemErrorCode).GetNumericParameter("code"));
}

// Stands in for the file system's control codes while it lives. The handler answers a Windows
// error.
class FakeControlCodes {
 public:
  struct Call {
    void Answer(ConstByteSpan bytes) {
      CopyBytes(output, bytes);
      returned = bytes.size();
    }

    DWORD code;
    ConstByteSpan input;
    ByteSpan output;
    DWORD& returned;
  };

  explicit FakeControlCodes(std::function<DWORD(Call)> handler)
      : patch_("DeviceIoControl",
               [handler](auto, HANDLE, DWORD code, void* input, DWORD inputSize, void* output,
                         DWORD outputSize, DWORD* returned, OVERLAPPED*) {
                 *returned = 0;
                 const DWORD error = handler({code,
                                              {static_cast<uint8_t*>(input), inputSize},
                                              {static_cast<uint8_t*>(output), outputSize},
                                              *returned});
                 return error == ERROR_SUCCESS ? TRUE : FailWith(error);
               }) {}

 private:
  FunctionPatch<FakeControlCodes, decltype(DeviceIoControl)> patch_;
};
