#include "file/windows_dir.h"

std::unique_ptr<rio_dir> windows_dir::OpenDirByPath(std::u16string_view& path) {
  return OpenLeadingPart(path, u"\\/:", [this](std::u16string_view name) { return OpenDir(name); });
}

std::optional<std::u16string_view> windows_dir::GetPath() {
  return path_;
}

bool windows_dir::MakePath(std::u16string_view name, std::u16string& path,
                           bool allowStreams) const {
  return CombinePath(path_, path, name, allowStreams);
}

std::unique_ptr<file_identifier> windows_dir::root_iterator::GetIdentifier() {
  return Guard([this] { return std::make_unique<the_identifier>(FileName()); });
}
