/*
 * Keeps the image's items in one flat list in which a point in time owns whatever follows it up to
 * the next point. No item stores its owner: FindPoint walks back to it and NextPoint walks forward
 * to the group's end, and the other queries build on these two. The Add methods all append through
 * AddItem, so a point has to be added before the items that belong to it.
 */
#include "resizer/backup/image_list.h"

#include <algorithm>

#include "common/file_error.h"

namespace resizer {

Common::Error MakeItemRefusal(ImageItemType found, const Common::ErrorSite& site) {
  return ::MakeError(found == ImageItemType::None ? FileError::NotFound : FileError::InvalidUsage,
                     site);
}

// The id is printed as four little-endian words.
std::string ItemStrid(const ImageId& point, uint32_t distance) {
  std::string strid = "\\archpit(";
  for (size_t i = 0; i < point.size(); ++i) {
    // XOR with 3 reverses each group of four: i = 0, 1, 2, 3 reads bytes 3, 2, 1, 0, so stored 78
    // 56 34 12 prints as 12345678.
    const uint8_t byte = point[i ^ 3];
    strid += "0123456789ABCDEF"[byte >> 4];
    strid += "0123456789ABCDEF"[byte & 15];
  }
  strid += ")";
  return distance == 0 ? strid : strid + "\\relindex(" + std::to_string(distance) + ")";
}

std::optional<uint32_t> ImageList::FindPoint(uint32_t index) const {
  // `end` is one past the candidate, so the unsigned countdown stops at 0 without wrapping. An
  // index past the list, such as FindLastPoint's UINT32_MAX, starts at the last item.
  for (uint32_t end = index < ItemCount() ? index + 1 : ItemCount(); end != 0; --end) {
    if (Find<PointInTime>(end - 1) != nullptr) {
      return end - 1;
    }
  }
  return std::nullopt;
}

uint32_t ImageList::NextPoint(uint32_t index) const {
  // The increment comes before the test, so a point never finds itself. With points at 0 and 3 of
  // 5 items, 0 gives 3 and 3 gives 5.
  while (index < ItemCount() && Find<PointInTime>(++index) == nullptr) {
  }
  return std::min(index, ItemCount());
}

uint64_t ImageList::OwnDataStart(uint32_t pointIndex) const {
  // Without the test for 0, the subtraction would wrap and find the last point.
  const std::optional<uint32_t> previous =
      pointIndex != 0 ? FindPoint(pointIndex - 1) : std::nullopt;
  if (!previous) {
    return 0;
  }
  const PointInTime& before = *Find<PointInTime>(*previous);
  // `pointIndex` must name a point, as the result of Find is dereferenced. A start of 1000 after a
  // point covering 400 to 900 gives 900.
  return std::min(Find<PointInTime>(pointIndex)->startPosition,
                  before.startPosition + before.sizes.sizeInArchive);
}

bool ImageList::HasSectorBySectorPartition(uint32_t pointIndex) const {
  const uint32_t end = NextPoint(pointIndex);
  for (uint32_t index = pointIndex; index < end; ++index) {
    const auto* partition = Find<PartitionItem>(index);
    if (partition != nullptr && partition->description.sectorBySector) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> ImageList::GetStrid(uint32_t index) const {
  if (index >= ItemCount()) {
    return std::nullopt;
  }
  const uint32_t point = FindPoint(index).value_or(0);
  const auto* pointItem = Find<PointInTime>(point);
  return pointItem != nullptr ? std::optional(ItemStrid(pointItem->id, index - point))
                              : std::nullopt;
}

ImageItem& ImageList::AddItem(ImageItem::Content content,
                              std::unique_ptr<ImageItemAdditions> additions) {
  auto item = std::make_unique<ImageItem>();
  item->content = std::move(content);
  item->additions = std::move(additions);
  return *items_.emplace_back(std::move(item));
}

ImageItem& ImageList::AddPointInTimeItem(uint32_t creationTime, int32_t timeZoneBias,
                                         std::u16string_view name, PointKind kind,
                                         const ImageId& id) {
  PointInTime point;
  // Assigns only the identity part; positions and sizes keep their defaults until set through the
  // returned reference.
  static_cast<PointIdentity&>(point) = {creationTime, timeZoneBias, kind, id};
  point.name = name;
  return AddItem(std::move(point));
}

ImageItem& ImageList::AddHardDiskItem(const HardDiskDescription& description, Region map,
                                      std::unique_ptr<ImageItemAdditions> additions) {
  return AddItem(HardDiskItem{description, map}, std::move(additions));
}

ImageItem& ImageList::AddVolumeGroupItem(const VolumeGroupDescription& description) {
  return AddItem(description);
}

ImageItem& ImageList::AddPartitionItem(const PartitionInformation& information,
                                       const VolumeDescription& description,
                                       const PartitionRegions& regions,
                                       std::unique_ptr<ImageItemAdditions> additions) {
  return AddItem(PartitionItem{{description, regions}, information}, std::move(additions));
}

ImageItem& ImageList::AddExtraFileItem(const ExtraFileDescription& description, Region map,
                                       std::unique_ptr<ImageItemAdditions> additions) {
  return AddItem(ExtraFileItem{description, map}, std::move(additions));
}

// Later items move down by one index. Removing a point alone leaves its items to the point before
// it.
void ImageList::RemoveItem(uint32_t index) {
  if (index < ItemCount()) {
    items_.erase(items_.begin() + index);
  }
}

void ImageList::ReleaseAttachedObjects() {
  for (const auto& item : items_) {
    item->additions.reset();
  }
}

}  // namespace resizer
