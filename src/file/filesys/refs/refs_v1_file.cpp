#include <algorithm>
#include <cstring>

#include "common/arithmetic.h"
#include "file/filesys/refs/refs_v1_objects.h"

namespace refs {
namespace {

using v1::RegionRecord;

constexpr uint64_t kPageSize = v1::kPageSize;

// Finds the region row whose run of stream pages holds a page.
class RegionComparison final : public ReFSDriver::Comparison {
 public:
  explicit RegionComparison(uint64_t page) : page_(page) {}

  int operator()(ByteView key) const override {
    RequireSound(key.size() == sizeof(v1::RegionKey));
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

ReFSv1Driver::ReFSFile::ReFSFile(ReFSv1Driver& driver, const BTreeIterator& attributes,
                                 ByteView streamValue)
    : StreamFile(driver.SectorSize(), streamValue),
      driver_(driver),
      regions_(attributes, streamValue) {}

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
    RequireSound(row && row->key.size() == sizeof(v1::RegionKey) &&
                 row->key.Read<le64>(0) == streamPage);
  } else {
    row = regions_.Find(RegionComparison(streamPage));
    RequireSound(row.has_value());
  }

  const ByteView value = row->value;
  RequireSound(value.size() >= sizeof(RegionRecord));
  const auto key = row->key.Read<v1::RegionKey>();
  const auto record = value.Read<RegionRecord>();
  const uint64_t first = record.firstStreamPage;
  const uint64_t count = record.pageCount;
  const uint64_t volumePage = record.firstVolumePage;
  const uint64_t usable = driver_.UsablePages();
  const uint32_t listLength = record.checksumLength;
  RequireSound(first == key.firstStreamPage && count == key.pageCount && count != 0 &&
               count <= ~first && volumePage != 0 && volumePage < usable &&
               count <= usable - volumePage && listLength <= value.size() - sizeof(RegionRecord));
  const bool checked = record.checksumKind == RegionRecord::kPageCrc64;
  if (checked) {
    RequireSound(count < RegionRecord::kMaxCheckedPages && listLength == count * sizeof(le64));
  } else {
    RequireSound(record.checksumKind == RegionRecord::kUnchecked && listLength == 0);
  }
  current_ = Region{value, first, count, volumePage, checked};
}

uint64_t ReFSv1Driver::ReFSFile::ReadStored(ByteSpan destination, uint64_t offset) {
  const uint64_t streamPage = offset / kPageSize;
  FindExtent(streamPage);
  const Region& region = *current_;
  const uint64_t index = streamPage - region.firstStreamPage;
  const uint64_t regionEnd = (region.firstStreamPage + region.pageCount) * kPageSize;
  const uint64_t wholePages =
      AlignDown(std::min<uint64_t>(destination.size(), regionEnd - offset), kPageSize);
  if (!region.checked && offset % kPageSize == 0 && wholePages != 0) {
    // Whole pages without checksums need no buffer of their own.
    const uint64_t perPage = driver_.SectorsPerPage();
    driver_.ReadNoCache(destination.first(wholePages), (region.firstVolumePage + index) * perPage,
                        perPage, region.firstVolumePage * perPage);
    return wholePages;
  }
  const Buffer page = driver_.GetPages(region.firstVolumePage + index);
  if (region.checked) {
    ValidateCrc64(page, region.record.Read<le64>(sizeof(RegionRecord) + index * sizeof(le64)));
  }
  const uint64_t within = offset % kPageSize;
  const uint64_t part = std::min<uint64_t>(kPageSize - within, destination.size());
  std::memcpy(destination.data(), page.Data().data() + within, part);
  return part;
}

PhysLocation ReFSv1Driver::ReFSFile::RunAt(uint64_t offset) {
  const uint64_t perPage = driver_.SectorsPerPage();
  FindExtent(offset / kPageSize);
  const uint64_t intoRegion = offset / driver_.SectorSize() - current_->firstStreamPage * perPage;
  return {current_->firstVolumePage * perPage + intoRegion,
          current_->pageCount * perPage - intoRegion};
}

}  // namespace refs
