// The table of contents of a disk image: each point in time, followed by the hard disks, volume
// groups, partitions and extra files that belong to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/bytes.h"
#include "common/error.h"
#include "resizer/backup/item_descriptions.h"
#include "resizer/compress/compressor.h"
#include "resizer/generic/partition_codec.h"
#include "resizer/generic/partition_information.h"

namespace resizer {

enum class ImageItemType : uint32_t {
  None = 0,
  PointInTime = 1,
  HardDisk = 2,
  VolumeGroup = 3,
  Partition = 4,
  ExtraFile = 5,
};

// Refuses a caller's request for the item at an index, where the list holds `found` (None: no
// item): FileError::NotFound for none, FileError::InvalidUsage for one of another type.
Common::Error MakeItemRefusal(ImageItemType found, const Common::ErrorSite& site = {});

// Which earlier point a point depends on.
enum class PointKind : uint32_t {
  Full = 0,              // None.
  Differential = 1,      // The first.
  Incremental = 2,       // The previous one.
  Edited = 3,            // The previous one; the point holds what was written to a mounted disk.
  LateDifferential = 4,  // The last one before the first differential point of either kind.
};

// A creation time with this bias is the local time of whichever machine reads it.
inline constexpr int32_t kNoTimeZoneBias = 0x7FFFFFFF;

struct PointSizes {
  uint64_t bytesPassed = 0;  // The plain bytes of the chunks that were written.
  uint64_t sizeInArchive = 0;
  uint64_t partitionDataBytes = 0;
};

struct PointIdentity {
  uint32_t creationTime = 0;  // Seconds since 1970.
  int32_t timeZoneBias = 0;   // Minutes.
  PointKind kind = PointKind::Full;
  ImageId id{};
};

struct PointInTime : PointIdentity {
  std::u16string name;
  ImageId secondaryId{};  // The builder's image changes id.
  uint64_t startPosition = 0;
  Region metaInformation;
  uint32_t metaCompression = compression::kFastZip;
  PointSizes sizes;
};

struct HardDiskItem {
  HardDiskDescription description;
  Region map;
};

struct PartitionImageParameters {
  VolumeDescription description;
  PartitionRegions regions;
};

struct PartitionItem : PartitionImageParameters {
  PartitionInformation information;
  StatedSizes stated;
};

struct ExtraFileItem {
  ExtraFileDescription description;
  Region map;
};

// What the image builder attaches to an item while it works.
class ImageItemAdditions {
 public:
  virtual ~ImageItemAdditions() = default;
};

struct ImageItem {
  // In the order of ImageItemType.
  using Content =
      std::variant<PointInTime, HardDiskItem, VolumeGroupDescription, PartitionItem, ExtraFileItem>;

  Content content;
  std::unique_ptr<ImageItemAdditions> additions;

  ImageItemType Type() const { return static_cast<ImageItemType>(content.index() + 1); }
  // Null for an item of another type.
  template <typename T>
  T* As() {
    return std::get_if<T>(&content);
  }
  template <typename T>
  const T* As() const {
    return std::get_if<T>(&content);
  }
};

// The string id of the item `distance` items after the point in time with that id.
std::string ItemStrid(const ImageId& point, uint32_t distance);

// Items are counted from 0 and stay at their addresses until they are removed.
class ImageList {
 public:
  virtual ~ImageList() = default;

  uint32_t ItemCount() const { return static_cast<uint32_t>(items_.size()); }
  // Null past the last item.
  ImageItem* GetItem(uint32_t index) { return index < ItemCount() ? items_[index].get() : nullptr; }
  const ImageItem* GetItem(uint32_t index) const {
    return index < ItemCount() ? items_[index].get() : nullptr;
  }
  // Null also for an item of another type.
  template <typename T>
  T* Find(uint32_t index) {
    return index < ItemCount() ? items_[index]->As<T>() : nullptr;
  }
  template <typename T>
  const T* Find(uint32_t index) const {
    return index < ItemCount() ? items_[index]->As<T>() : nullptr;
  }

  // The index of the last point in time at or before `index`.
  std::optional<uint32_t> FindPoint(uint32_t index) const;
  std::optional<uint32_t> FindLastPoint() const { return FindPoint(UINT32_MAX); }
  // The index of the first point in time after `index`, or the number of items.
  uint32_t NextPoint(uint32_t index) const;
  // Where the data that the point at that index stored itself begins: where the point says, or
  // sooner, where the point before it ends.
  uint64_t OwnDataStart(uint32_t pointIndex) const;
  // Whether a partition between that point and the next was stored sector by sector.
  bool HasSectorBySectorPartition(uint32_t pointIndex) const;
  // The item's string id, which names it by its point in time and so survives the removal of other
  // points. None past the last item, or when no point comes before it.
  std::optional<std::string> GetStrid(uint32_t index) const;

  ImageItem& AddItem(ImageItem::Content content,
                     std::unique_ptr<ImageItemAdditions> additions = nullptr);
  ImageItem& AddPointInTimeItem(uint32_t creationTime, int32_t timeZoneBias,
                                std::u16string_view name, PointKind kind, const ImageId& id);
  ImageItem& AddHardDiskItem(const HardDiskDescription& description, Region map,
                             std::unique_ptr<ImageItemAdditions> additions = nullptr);
  ImageItem& AddVolumeGroupItem(const VolumeGroupDescription& description);
  ImageItem& AddPartitionItem(const PartitionInformation& information,
                              const VolumeDescription& description, const PartitionRegions& regions,
                              std::unique_ptr<ImageItemAdditions> additions = nullptr);
  ImageItem& AddExtraFileItem(const ExtraFileDescription& description, Region map,
                              std::unique_ptr<ImageItemAdditions> additions = nullptr);

  // Does nothing past the last item.
  void RemoveItem(uint32_t index);
  void ReleaseAttachedObjects();
  void Clear() { items_.clear(); }

 private:
  std::vector<std::unique_ptr<ImageItem>> items_;
};

// The record store at the end of an image. It is never encrypted.
struct ImageTrailer {
  static constexpr uint32_t kUnsetValue157 = 0x7FFFFFFF;

  Region itemList;
  uint32_t blockSize = 0;  // Of the blocks of tree-type maps.
  uint32_t value157 = kUnsetValue157;
  std::u16string name;         // Also the name of the last point in time.
  Bytes encryptionDescriptor;  // Empty when the image is not encrypted.
  PointSizes lastPointSizes;

  // What an encrypted image tells of its last point without the key.
  std::optional<PointIdentity> lastPoint;
  bool lastPointIsSectorBySector = false;
};

// The state that the list's reader and writer share when one object is both.
class ImageStreamInfo : public ImageList {
 public:
  const ImageTrailer& Trailer() const { return trailer_; }
  void SetName(std::u16string_view name) { trailer_.name = name; }

  // Where the trailer that was last loaded or saved ends; 0 for a new image.
  uint64_t GetEndPosition() const { return endPosition_; }

 protected:
  // Puts the encryption layers for the archive key in place.
  virtual void InitEncryption(ConstByteSpan key) = 0;

  ImageTrailer trailer_;
  uint64_t endPosition_ = 0;
};

}  // namespace resizer
