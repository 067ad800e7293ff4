#include "backup/archive_name.h"

namespace backupmedia {
namespace {

std::u16string Suffix(uint32_t index) {
  switch (index) {
    case ArchiveNameGenerator::kPlainName:
    case ArchiveNameGenerator::kBaseName:
      return {};
    case ArchiveNameGenerator::kFirstTemporaryName:
      return u"$1";
    case ArchiveNameGenerator::kSecondTemporaryName:
      return u"$2";
    default:
      const std::string digits = std::to_string(index);
      return {digits.begin(), digits.end()};
  }
}

}  // namespace

void ArchiveNameGenerator::SetName(std::u16string_view name) {
  size_t dot = name.find_last_of(u"./\\");
  if (dot == name.npos || name[dot] != u'.')
    dot = name.size();
  base_ = name.substr(0, dot);
  extension_ = name.substr(dot);
}

std::u16string ArchiveNameGenerator::GetName(uint32_t index) const {
  return index == kBaseName ? base_ : base_ + Suffix(index) + extension_;
}

bool ArchiveNameGenerator::StripSuffix(uint32_t index, i_dir* dir) {
  const std::u16string suffix = Suffix(index);
  if (suffix.empty() || base_.size() <= suffix.size() || !base_.ends_with(suffix))
    return false;
  const size_t length = base_.size() - suffix.size();
  if (dir && dir->IsSeparator(base_[length - 1]))
    return false;
  base_.resize(length);
  return true;
}

}  // namespace backupmedia
