#include "backup/spill_file.h"

#include <algorithm>
#include <charconv>

#include "common/arithmetic.h"
#include "common/random.h"

namespace backupmedia {
namespace {

std::u16string MakeSpillFileName() {
  uint64_t number = 0;
  GenerateRandomBytes(AsWritableBytes(number), /*strict=*/false);
  char digits[2 * sizeof number];
  char* end = std::to_chars(std::begin(digits), std::end(digits), number, 16).ptr;
  return u"cache-" + std::u16string(digits, end) + u".tmp";
}

}  // namespace

SpillFile::SpillFile(std::unique_ptr<rio_dir> folder, size_t pageSize)
    : folder_(std::move(folder)),
      access_(folder_ ? FolderAccess::Unbuffered(*folder_) : FolderAccess()),
      pageSize_(AlignUp(pageSize, access_.Alignment())) {}

SpillFile::~SpillFile() {
  if (!file_)
    return;
  file_.reset();
  folder_->Remove(name_);
}

void SpillFile::Create() {
  if (!folder_ || !name_.empty())
    throw MakeError(FileError::Create);
  name_ = MakeSpillFileName();
  page_ = access_.AllocateBuffer(pageSize_);
  file_ = access_.Create(name_);
  // Where an open file can be removed, not even a crash leaves it behind.
  folder_->Remove(name_);
  folder_->TakeError();
}

void SpillFile::ReadPage(uint64_t slot) {
  file_->Seek(static_cast<int64_t>(slot * pageSize_));
  file_->Read(page_.Span());
  ThrowIfFailed(file_->TakeError());
}

void SpillFile::Write(uint64_t position, ConstByteSpan data) {
  if (!file_)
    Create();
  while (!data.empty()) {
    const size_t offset = position % pageSize_;
    const size_t count = std::min(data.size(), pageSize_ - offset);
    const auto [entry, isNew] = slots_.try_emplace(position / pageSize_, slots_.size());
    if (isNew && !freeSlots_.empty())
      entry->second = freeSlots_.extract(freeSlots_.begin()).value();
    if (!isNew && offset > 0)
      ReadPage(entry->second);

    CopyBytes(page_.Span().subspan(offset), data.first(count));
    file_->Seek(static_cast<int64_t>(entry->second * pageSize_));
    file_->Write(page_.Span());
    if (file_->HasError() && isNew)
      freeSlots_.insert(slots_.extract(entry).mapped());
    ThrowIfFailed(file_->TakeError());
    position += count;
    data = data.subspan(count);
  }
}

void SpillFile::Read(uint64_t position, ByteSpan buffer) {
  while (!buffer.empty()) {
    const size_t offset = position % pageSize_;
    const size_t count = std::min(buffer.size(), pageSize_ - offset);
    ReadPage(slots_.at(position / pageSize_));
    CopyBytes(buffer, page_.Span().subspan(offset, count));
    position += count;
    buffer = buffer.subspan(count);
  }
}

void SpillFile::KeepOnly(uint64_t begin, uint64_t end) {
  const auto release = [this](auto first, auto last) {
    while (first != last)
      freeSlots_.insert(slots_.extract(first++).mapped());
  };
  const uint64_t endPage = begin < end ? DivideRoundingUp(end, pageSize_) : 0;
  release(slots_.lower_bound(endPage), slots_.end());
  release(slots_.begin(), slots_.lower_bound(begin / pageSize_));
}

}  // namespace backupmedia
