#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/bytes.h"
#include "file/control.h"
#include "file/filesys/objects.h"
#include "formats/ntfs/file_record.h"

namespace ntfs {

class BaseFileRecord;
class Volume;
struct StoredAttribute;

// PhysLocation::firstSector of data that has no place on the volume and reads as zeros.
inline constexpr uint64_t kNoSector = ~uint64_t{0};

enum class Caching { Cached, Uncached };

// A handle on one attribute of a file, good for as long as the file's record object. It names the
// attribute rather than pointing at it, so it follows the attribute when that becomes non-resident
// or moves to another record. Using an attribute that does not exist is FileError::Corrupted.
class Attribute {
 public:
  Attribute(BaseFileRecord& record, AttributeType type, std::u16string_view name = {})
      : record_(&record), type_(type), name_(name) {}

  bool Exists() const;
  const std::u16string& Name() const { return name_; }
  uint16_t Flags() const;
  bool IsResident() const;
  uint64_t Size() const;
  uint64_t SizeOnDisk() const;

  // Reads end at the attribute's size and return the bytes delivered. The uncached one takes whole
  // sectors (FileError::Read otherwise) and may change the whole buffer.
  uint64_t Read(uint64_t offset, ByteSpan buffer) const;
  uint64_t ReadNoCache(uint64_t offset, ByteSpan buffer) const;

  // Throws `shortRead` unless the buffer was filled.
  void ReadExactly(uint64_t offset, ByteSpan buffer, FileError shortRead = FileError::Read) const;

  // The whole value; FileError::Corrupted when it is larger than `limit`.
  Bytes ReadAll(uint64_t limit) const;

  // Whole sectors of an encrypted attribute as they are stored.
  void ReadSectors(uint64_t offset, ByteSpan buffer) const;

  // Writes grow the attribute, and a gap before them reads as zeros. They return fewer bytes when
  // space runs out, and throw FileError::DiskFull when there is room for none. The uncached one
  // takes whole sectors at an aligned address (FileError::Write otherwise).
  uint64_t Write(uint64_t offset, ConstByteSpan data) const;
  uint64_t WriteNoCache(uint64_t offset, ConstByteSpan data) const;

  // These throw FileError::DiskFull in place of stopping short.
  void WriteExactly(uint64_t offset, ConstByteSpan data) const;
  void WriteZeros(uint64_t offset, uint64_t count) const;
  void Resize(uint64_t size) const;
  void Assign(ConstByteSpan value) const;

  // Returns the size obtained, which space and the limits in $AttrDef may keep from `size`. New
  // bytes read as zeros. Compressed and sparse data can only be emptied, which makes it plain.
  uint64_t SetSize(uint64_t size) const;

  // The first sector of the first run that has clusters; 0 when there is none.
  uint64_t FirstSector() const;
  PhysLocation GetPhysLocation(uint64_t offset) const;

  // The parts of a byte range that hold data.
  AllocationMap GetAllocationMap(uint64_t offset, uint64_t length) const;

  // The bytes of a compression unit: the cluster size when the attribute names none.
  uint32_t CompressionUnitSize() const;

  Volume& GetVolume() const;

 private:
  friend class BaseFileRecord;

  // Calls `action` with the AttributeForm that suits the attribute at this moment.
  template <class Action>
  auto WithForm(Action action) const;

  StoredAttribute& Stored() const;
  uint64_t WriteGrowing(uint64_t offset, ConstByteSpan data, Caching caching) const;

  BaseFileRecord* record_;
  AttributeType type_;
  std::u16string name_;
};

// Transfers of file content at any offset and address: the aligned middle moves between the buffer
// and the volume without a copy, and only the ends go through the cache. `done` grows as they
// proceed, so it also counts what was moved before an error.
void ReadAttributeData(const Attribute& attribute, uint64_t offset, ByteSpan buffer,
                       uint64_t& done);
void WriteAttributeData(const Attribute& attribute, uint64_t offset, ConstByteSpan data,
                        uint64_t& done);

}  // namespace ntfs
