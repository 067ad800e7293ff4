#include "file/windows/usn_journal.h"

#include <algorithm>
#include <array>
#include <limits>

#include "common/windows_error.h"
#include "file/nt/usn_batch.h"
#include "file/windows/api_error.h"
#include "file/windows/win32_file.h"

// After windows.h.
#include <winioctl.h>

namespace {

struct ReadJournalRequest {
  sle64 startUsn;
  le32 reasonMask;
  le32 returnOnlyOnClose;
  le64 timeout;
  le64 bytesToWaitFor;
  le64 journalId;
};
static_assert(sizeof(ReadJournalRequest) == 40);

struct EnumerateRequest {
  le64 startReference;
  sle64 lowestUsn;
  sle64 highestUsn;
};
static_assert(sizeof(EnumerateRequest) == 24);

// An open volume.
class UsnFile {
 public:
  explicit UsnFile(const std::u16string& volumeRoot) {
    std::array<wchar_t, 520> buffer{};
    if (!GetVolumeNameForVolumeMountPointW(AsWide(volumeRoot), buffer.data(), buffer.size())) {
      throw MakeWin32Error("GetVolumeNameForVolumeMountPointW", FileError::Open);
    }
    std::u16string name = AsUtf16(buffer.data());
    if (name.ends_with(u'\\')) {
      name.pop_back();
    }
    volume_ = OpenExisting(name, GENERIC_READ, kShareReadWrite, 0);
    if (!volume_) {
      throw MakeWin32Error("CreateFileW", FileError::Open);
    }
  }

  // The part of `output` that the volume filled.
  ConstByteSpan Ask(DWORD code, const char* name, ConstByteSpan input, ByteSpan output) const {
    DWORD size = 0;
    if (!ControlDevice(volume_.Get(), code, input, output, &size)) {
      throw MakeWin32Error(name, FileError::Read);
    }
    if (size > output.size()) {
      throw MakeError(FileError::Corrupted);
    }
    return output.first(size);
  }

 private:
  UniqueHandle volume_;
};

class UsnJournalReaderImpl final : public UsnJournalReader {
 public:
  UsnJournalReaderImpl(const UsnFile& volume, const UsnJournalData& journal, int64_t startUsn)
      : volume_(volume) {
    const int64_t lowest = std::max<int64_t>(journal.lowestValidUsn, journal.firstUsn);
    if (startUsn != 0 && startUsn < lowest) {
      throw MakeError(FileError::UsnDataMissing);
    }
    request_.startUsn = startUsn != 0 ? startUsn : lowest;
    request_.reasonMask = MAXDWORD;
    request_.journalId = journal.journalId;
  }

  ConstByteSpan Read() override {
    if (batch_.Empty()) {
      batch_ =
          UsnBatch(volume_.Ask(FSCTL_READ_USN_JOURNAL, "DeviceIoControl(FSCTL_READ_USN_JOURNAL)",
                               AsBytes(request_), buffer_));
      const int64_t asked = request_.startUsn;
      request_.startUsn = batch_.NextUsn();
      if (batch_.CurrentUsn() != asked) {
        throw MakeError(FileError::UsnEntryNotFound);
      }
    }
    return batch_.Take();
  }

 private:
  const UsnFile& volume_;
  alignas(int64_t) ReadJournalRequest request_{};
  alignas(int64_t) std::array<uint8_t, sizeof(int64_t) + 32 * 1024> buffer_;
  UsnBatch batch_;
};

class UsnJournalImpl final : public UsnJournal {
 public:
  explicit UsnJournalImpl(const std::u16string& volumeRoot) : volume_(volumeRoot) {
    volume_.Ask(FSCTL_QUERY_USN_JOURNAL, "DeviceIoControl(FSCTL_QUERY_USN_JOURNAL)", {},
                AsWritableBytes(data_));
  }

  const UsnJournalData& GetJournalData() const override { return data_; }

  Common::Error CreateReader(int64_t startUsn, std::unique_ptr<UsnJournalReader>& reader) override {
    return CaptureError(
        [&] { reader = std::make_unique<UsnJournalReaderImpl>(volume_, data_, startUsn); });
  }

 private:
  UsnFile volume_;
  alignas(int64_t) UsnJournalData data_{};
};

class FileRecordInfoReaderImpl final : public FileRecordInfoReader {
 public:
  explicit FileRecordInfoReaderImpl(const std::u16string& volumeRoot) : volume_(volumeRoot) {}

  Common::Error GetFileRecordInfo(uint64_t fileReference, FileRecordInfo& info) override {
    return CaptureError([&] {
      alignas(int64_t)
          const EnumerateRequest request{fileReference, 0, std::numeric_limits<int64_t>::max()};
      alignas(int64_t) std::array<uint8_t, 4096> buffer;
      info = ParseFileRecordInfo(
          volume_.Ask(FSCTL_ENUM_USN_DATA, "DeviceIoControl(FSCTL_ENUM_USN_DATA)", AsBytes(request),
                      buffer),
          fileReference);
    });
  }

 private:
  UsnFile volume_;
};

}  // namespace

std::unique_ptr<UsnJournal> OpenUsnJournal(const std::u16string& volumeRoot) {
  return std::make_unique<UsnJournalImpl>(volumeRoot);
}

std::unique_ptr<FileRecordInfoReader> OpenFileRecordInfoReader(const std::u16string& volumeRoot) {
  return std::make_unique<FileRecordInfoReaderImpl>(volumeRoot);
}
