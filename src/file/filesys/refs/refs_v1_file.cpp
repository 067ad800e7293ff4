#include <algorithm>
#include <cstring>

#include "common/arithmetic.h"
#include "file/filesys/refs/refs_objects.h"
#include "file/filesys/refs/refs_v1_objects.h"

namespace refs {
namespace {

using v1::RegionRecord;

constexpr uint64_t kPageSize = v1::kPageSize;

void Require(bool sound) {
  if (!sound) {
    ThrowCorrupted();
  }
}

// Finds the region row whose run of stream pages holds a page.
class RegionComparison final : public ReFSDriver::Comparison {
 public:
  explicit RegionComparison(uint64_t page) : page_(page) {}

  int operator()(ByteView key) const override {
    Require(key.size() == sizeof(v1::RegionKey));
    const auto region = key.Read<v1::RegionKey>();
    if (page_ < region.firstStreamPage) {
      return -1;
    }
    return page_ - region.firstStreamPage < region.pageCount ? 0 : 1;
  }

 private:
  uint64_t page_;
};

}  // namespace

ReFSv1Driver::ReFSFile::ReFSFile(ReFSv1Driver& driver, const ObjectId& tree, Buffer holder,
                                 ByteView streamValue)
    : driver_(driver), regions_(driver, tree, std::move(holder), streamValue) {
  const std::optional<StreamSizes> sizes = ReadStreamSizes(streamValue);
  Require(sizes.has_value());
  size_ = static_cast<int64_t>(sizes->fileSize);
  validLength_ = static_cast<int64_t>(sizes->validLength);
  // A negative size would make the file read as empty, or as zeros, with success.
  Require(size_ >= 0 && validLength_ >= 0);
}

void ReFSv1Driver::ReFSFile::FindExtent(uint64_t streamPage) {
  if (current_ && current_->Holds(streamPage)) {
    return;
  }
  const std::optional<uint64_t> previousEnd =
      current_ ? std::optional(current_->firstStreamPage + current_->pageCount) : std::nullopt;
  current_.reset();
  std::optional<TreeNode::Row> row;
  if (streamPage == 0 || streamPage == previousEnd) {
    if (streamPage == 0) {
      regions_.Reset();
    }
    row = regions_.Next();
    Require(row && row->key.size() == sizeof(v1::RegionKey) &&
            row->key.Read<le64>(0) == streamPage);
  } else {
    row = regions_.Find(RegionComparison(streamPage));
    Require(row.has_value());
  }

  const ByteView value = row->value;
  Require(value.size() >= sizeof(RegionRecord));
  const auto key = row->key.Read<v1::RegionKey>();
  const auto record = value.Read<RegionRecord>();
  const uint64_t first = record.firstStreamPage;
  const uint64_t count = record.pageCount;
  const uint64_t volumePage = record.firstVolumePage;
  const uint64_t usable = driver_.UsablePages();
  const uint32_t listLength = record.checksumLength;
  Require(first == key.firstStreamPage && count == key.pageCount && count != 0 && count <= ~first &&
          volumePage != 0 && volumePage < usable && count <= usable - volumePage &&
          listLength <= value.size() - sizeof(RegionRecord));
  const bool checked = record.checksumKind == RegionRecord::kPageCrc64;
  if (checked) {
    Require(count < RegionRecord::kMaxCheckedPages && listLength == count * sizeof(le64));
  } else {
    Require(record.checksumKind == RegionRecord::kUnchecked && listLength == 0);
  }
  current_ = Region{value, first, count, volumePage, checked};
}

void ReFSv1Driver::ReFSFile::Read(ByteSpan destination, uint64_t offset, uint64_t& done) {
  const auto size = static_cast<uint64_t>(size_);
  if (offset >= size || destination.empty()) {
    return;
  }
  const auto validLength = static_cast<uint64_t>(validLength_);
  uint64_t left = std::min<uint64_t>(destination.size(), size - offset);
  uint8_t* out = destination.data();

  while (left != 0 && offset < validLength) {
    const uint64_t streamPage = offset / kPageSize;
    FindExtent(streamPage);
    const Region& region = *current_;
    const uint64_t index = streamPage - region.firstStreamPage;
    const uint64_t regionEnd = (region.firstStreamPage + region.pageCount) * kPageSize;
    const uint64_t wholePages =
        AlignDown(std::min({left, validLength - offset, regionEnd - offset}), kPageSize);
    if (!region.checked && offset % kPageSize == 0 && wholePages != 0) {
      // Whole pages without checksums need no buffer of their own.
      const uint64_t perPage = driver_.SectorsPerPage();
      driver_.ReadNoCache(ByteSpan(out, wholePages), (region.firstVolumePage + index) * perPage,
                          perPage, region.firstVolumePage * perPage);
      done += wholePages;
      out += wholePages;
      offset += wholePages;
      left -= wholePages;
      continue;
    }
    const Buffer page = driver_.GetPages(region.firstVolumePage + index);
    if (region.checked) {
      ValidateCrc64(page, region.record.Read<le64>(sizeof(RegionRecord) + index * sizeof(le64)));
    }
    const uint64_t within = offset % kPageSize;
    const uint64_t part = std::min({kPageSize - within, validLength - offset, left});
    std::memcpy(out, page.Data().data() + within, part);
    done += part;
    out += part;
    offset += part;
    left -= part;
  }
  std::memset(out, 0, left);
  done += left;
}

PhysLocation ReFSv1Driver::ReFSFile::GetPhysLocation(uint64_t offset) {
  const uint64_t sectorSize = driver_.SectorSize();
  const uint64_t perPage = driver_.SectorsPerPage();
  const auto size = static_cast<uint64_t>(size_);
  const auto validLength = static_cast<uint64_t>(validLength_);
  if (validLength < size && validLength % sectorSize != 0) {
    throw MakeError(FileError::NotSupported);
  }
  if (offset >= size || offset % sectorSize != 0) {
    throw MakeError(FileError::EndOfFile);
  }
  if (offset >= validLength) {
    return {UINT64_MAX, DivideRoundingUp(size - offset, sectorSize)};
  }
  FindExtent(offset / kPageSize);
  const uint64_t intoRegion = offset / sectorSize - current_->firstStreamPage * perPage;
  const uint64_t stored = DivideRoundingUp(std::min(size, validLength) - offset, sectorSize);
  const uint64_t inRegion = current_->pageCount * perPage - intoRegion;
  return {current_->firstVolumePage * perPage + intoRegion, std::min(stored, inRegion)};
}

uint64_t ReFSv1Driver::ReFSFile::GetStartSector() {
  if (size_ < 1 || validLength_ < 1) {
    throw MakeError(FileError::NotSupported);
  }
  FindExtent(0);
  return current_->firstVolumePage * driver_.SectorsPerPage();
}

void ReFSv1Driver::ReFSFile::Write(ConstByteSpan /*source*/, uint64_t /*offset*/,
                                   uint64_t& /*done*/) {
  throw MakeError(FileError::ReadOnly);
}

void ReFSv1Driver::ReFSFile::Truncate(uint64_t /*size*/) {
  throw MakeError(FileError::ReadOnly);
}

void ReFSv1Driver::ReFSFile::SetTime(const EntryTimes& /*times*/) {
  throw MakeError(FileError::ReadOnly);
}

}  // namespace refs
