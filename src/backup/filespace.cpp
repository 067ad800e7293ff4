#include "backup/filespace.h"

#include <algorithm>

#include "backup/archive_support.h"
#include "backup/file_proxy.h"
#include "backup/speed_limiter.h"
#include "common/arithmetic.h"
#include "file/control.h"

namespace backupmedia {
namespace {

// Ends a volume at its size: writes come up short, without an error.
class SizeLimitator : public FileProxy {
 public:
  SizeLimitator(std::unique_ptr<o_file> file, uint64_t limit)
      : FileProxy(std::move(file)), remaining_(limit) {}

  bool IsFull() const { return remaining_ == 0; }

  void Write(ConstByteSpan data, uint64_t& done) override {
    done = 0;
    if (IsFull() || data.empty())
      return;
    FileProxy::Write(data.first(std::min<uint64_t>(data.size(), remaining_)), done);
    remaining_ -= done;
  }

 private:
  uint64_t remaining_;
};

// Refuses a write that would eat into the reserve.
class FreeSpaceChecker : public FileProxy {
 public:
  FreeSpaceChecker(std::unique_ptr<o_file> file, std::shared_ptr<rio_dir> folder, uint64_t reserve)
      : FileProxy(std::move(file)), folder_(std::move(folder)), reserve_(reserve) {
    CheckFreeSpace(0);
  }

  void Write(ConstByteSpan data, uint64_t& done) override {
    CheckFreeSpace(data.size());
    FileProxy::Write(data, done);
  }

  void IOCTL(ControlRequest& request) override {
    if (const auto* change = request.As<FreeSpaceReserveRequest>()) {
      reserve_ = change->reserve;
    } else {
      FileProxy::IOCTL(request);
    }
  }

 private:
  void CheckFreeSpace(uint64_t extra) {
    if (HasError())
      return;
    const uint64_t free = folder_->GetDriveSize().free;
    if (!folder_->TakeError() && !RangeFits(reserve_, extra, free)) {
      Fail(FileError::QuotaViolated);
    }
  }

  std::shared_ptr<rio_dir> folder_;
  uint64_t reserve_;
};

class FileSpaceWrapper : public ExtendedFileSpace {
 public:
  FileSpaceWrapper(std::unique_ptr<rio_dir> root, const FileSpaceParams& params)
      : root_(std::move(root)), params_(params) {}

  void ReleaseMedia() override {
    if (!folder_)
      return;
    DismountRequest request;
    folder_->IOCTL(request);
    folder_->TakeError();
  }

  void ChangeDirectory(std::u16string_view& path) override {
    Attempt([&] {
      const std::u16string_view whole = path;
      auto folder = Opened(root_->OpenDirByPath(path), *root_);
      const std::u16string_view folderPath = whole.substr(0, whole.size() - path.size());
      if (folder_ && folderPath == folderPath_)
        return;
      folder_ = std::move(folder);
      folderPath_ = folderPath;
      access_ = params_.unbuffered ? FolderAccess::Unbuffered(*folder_) : FolderAccess(*folder_);
    });
  }

  std::u16string GetDirectoryPath() override { return folderPath_; }

  std::unique_ptr<o_file> Create(std::u16string_view name, int64_t minSize,
                                 int64_t sizeLimit) override {
    return Attempt([&] {
      const uint64_t minimum = AlignUp(std::max<int64_t>(minSize, 0), GetAlignment());
      if (sizeLimit < 0 || minimum > static_cast<uint64_t>(sizeLimit)) {
        throw MakeError(FileError::Create);
      }
      if (!folder_)
        throw MakeError(FileError::PathNotFound);
      auto file = Wrap(access_.Create(name), minimum);
      if (const Common::Error error = file->TakeError()) {
        CloseFile(std::move(file));
        RemoveFile(name);
        throw error;
      }
      return file;
    });
  }

  bool CloseFile(std::unique_ptr<o_file> file) override {
    if (!IsOpenVolume(file.get()))
      return false;
    return std::exchange(volume_, {}).limitator->IsFull();
  }

  std::unique_ptr<ri_file> OpenExisting(std::u16string_view name) override {
    return Attempt([&] { return Opened(Folder().OpenI(name, /*share=*/false), Folder()); });
  }

  void RemoveFile(std::u16string_view name) override {
    Attempt([&] {
      Folder().Remove(name);
      ThrowIfFailed(Folder().TakeError());
    });
  }

  void RenameFile(std::u16string_view oldName, std::u16string_view newName) override {
    Attempt([&] {
      Folder().Rename(oldName, newName);
      ThrowIfFailed(Folder().TakeError());
    });
  }

  void SeekFile(o_file* file, int64_t position) override {
    Attempt([&] {
      rio_file& raw = RawFile(file, position);
      if (!volume_.sparse) {
        SparseDataRequest makeSparse;
        raw.IOCTL(makeSparse);
        if (const auto error = raw.TakeError(); !error.Is(FileError::NotSupported))
          ThrowIfFailed(error);
        volume_.sparse = true;
      }
      raw.Seek(position);
      ThrowIfFailed(raw.TakeError());
    });
  }

  void TruncateFile(o_file* file, int64_t size) override {
    Attempt([&] {
      rio_file& raw = RawFile(file, size);
      raw.Truncate(size);
      ThrowIfFailed(raw.TakeError());
    });
  }

  uint32_t GetAlignment() override { return access_.Alignment(); }
  uint32_t GetBufferAlignment() override { return access_.Alignment(); }
  bool ErrorsAreFinal() override { return !access_.IsUnbuffered(); }

  void IOCTL(ControlRequest& request) override {
    Attempt([&] {
      if (const auto* change = request.As<FreeSpaceReserveRequest>()) {
        params_.freeSpaceReserve = change->reserve;
      } else if (const auto* split = request.As<SplitRequest>()) {
        params_.volumeSizeLimit = split->volumeSizeLimit;
        params_.speedLimit = split->speedLimit;
      } else {
        rio_dir& receiver = request.As<SetPasswordRequest>() ? *root_ : Folder();
        receiver.IOCTL(request);
        ThrowIfFailed(receiver.TakeError());
      }
    });
  }

 private:
  // The layers of the file that Create returned last.
  struct OpenVolume {
    o_file* outermost = nullptr;
    SizeLimitator* limitator = nullptr;
    rio_file* raw = nullptr;
    bool sparse = false;
  };

  rio_dir& Folder() {
    if (!folder_)
      throw MakeError(FileError::PathNotFound);
    return *folder_;
  }

  std::unique_ptr<o_file> Wrap(std::unique_ptr<rio_file> raw, uint64_t minimum) {
    OpenVolume volume{.raw = raw.get()};
    const uint64_t limit = AlignDown(std::max<int64_t>(params_.volumeSizeLimit, 0), GetAlignment());
    auto limitator = std::make_unique<SizeLimitator>(
        CreateWriteSpeedLimiter(std::move(raw), params_.speedLimit, GetAlignment()),
        std::max(limit, minimum));
    volume.limitator = limitator.get();

    std::unique_ptr<o_file> file = std::move(limitator);
    if (params_.freeSpaceReserve != 0) {
      file = std::make_unique<FreeSpaceChecker>(std::move(file), folder_, params_.freeSpaceReserve);
    }
    volume.outermost = file.get();
    volume_ = volume;
    return file;
  }

  bool IsOpenVolume(const o_file* file) const { return file && file == volume_.outermost; }

  rio_file& RawFile(const o_file* file, int64_t offset) const {
    if (!IsOpenVolume(file) || offset < 0)
      throw MakeError(FileError::NotSupported);
    return *volume_.raw;
  }

  std::unique_ptr<rio_dir> root_;
  FileSpaceParams params_;
  std::shared_ptr<rio_dir> folder_;
  std::u16string folderPath_;
  FolderAccess access_;
  OpenVolume volume_;
};

}  // namespace

void ExtendedFileSpace::FormatDisk() {
  SetError(FileError::NotSupported);
}

void ExtendedFileSpace::SeekFile(o_file*, int64_t) {
  SetError(FileError::NotSupported);
}

void ExtendedFileSpace::TruncateFile(o_file*, int64_t) {
  SetError(FileError::NotSupported);
}

std::unique_ptr<ExtendedFileSpace> CreateFileSpace(std::unique_ptr<rio_dir> root,
                                                   const FileSpaceParams& params) {
  if (!root)
    return nullptr;
  auto space = std::make_unique<FileSpaceWrapper>(std::move(root), params);
  std::u16string_view here = u".";
  space->ChangeDirectory(here);
  return space;
}

}  // namespace backupmedia
