// The ways in which an attribute's value can be stored. A form object lives for one operation of
// Attribute, which has already checked the arguments and opened a transaction where one is needed.
#pragma once

#include <cstdint>

#include "common/non_copyable.h"
#include "file/filesys/ntfs/attribute.h"
#include "file/filesys/ntfs/base_file_record.h"

namespace ntfs {

class AttributeForm : public Common::NonCopyable {
 public:
  AttributeForm(BaseFileRecord& record, StoredAttribute& stored);

  // Fills the buffer. `offset` lies within the value; only an uncached read reaches beyond it.
  virtual void Read(uint64_t offset, ByteSpan buffer, Caching caching) = 0;
  virtual void ReadSectors(uint64_t offset, ByteSpan buffer);

  virtual void CheckWritable() {}

  // Writes within the present size.
  virtual void Overwrite(uint64_t offset, ConstByteSpan data, Caching caching) = 0;

  // May change the attribute's form, so it is the last use of this object.
  virtual void SetSize(uint64_t size) = 0;

  virtual PhysLocation GetPhysLocation(uint64_t offset);

  // [offset, end) is not empty and lies within the value.
  virtual AllocationMap GetAllocationMap(uint64_t offset, uint64_t end);

 protected:
  // Writes the first segment's changes to its file record.
  void FlushFirstSegment();

  BaseFileRecord& record_;
  StoredAttribute& stored_;
  Volume& volume_;
  const Geometry& geometry_;
};

// The value lies inside the file record.
class ResAttribute final : public AttributeForm {
 public:
  using AttributeForm::AttributeForm;

  void Read(uint64_t offset, ByteSpan buffer, Caching caching) override;
  void CheckWritable() override;
  void Overwrite(uint64_t offset, ConstByteSpan data, Caching caching) override;
  void SetSize(uint64_t size) override;
};

// The value lies in clusters. Holes, and whatever follows the initialized size, read as zeros.
class NonresAttribute : public AttributeForm {
 public:
  using AttributeForm::AttributeForm;

  // Moves a resident value into new clusters. The caller flushes the record.
  static void Convert(BaseFileRecord& record, StoredAttribute& stored);

  void Read(uint64_t offset, ByteSpan buffer, Caching caching) override;
  void Overwrite(uint64_t offset, ConstByteSpan data, Caching caching) override;
  void SetSize(uint64_t size) override;
  PhysLocation GetPhysLocation(uint64_t offset) override;

 protected:
  RunList& Runs() { return record_.RunsOf(stored_); }

  // Reads what the clusters hold below `validSize`, and zeros for the rest of the buffer.
  void ReadClusters(uint64_t offset, ByteSpan buffer, uint64_t validSize, Caching caching);

 private:
  // The volume's bytes that hold the value from some offset on, as far as they are consecutive.
  struct Stretch {
    std::optional<uint64_t> position;  // None in a hole.
    uint64_t size = 0;
  };

  Stretch Locate(uint64_t offset, uint64_t sizeLimit);
  void WriteClusters(uint64_t offset, ConstByteSpan data, Caching caching);
  void IncreaseAllocation(uint64_t clusterCount);
  void DecreaseAllocation(uint64_t clustersKept);
  // As many runs as the segment's record has room for, but at least up to `minimumEndVcn`.
  void EncodeFitting(AttributeRecord& segment, uint64_t minimumEndVcn);
  void EncodeSegment(AttributeRecord& segment, uint64_t endVcn);
};

// Compressed with LZNT1, or sparse. Read-only until it is emptied.
class CompressedAttribute final : public NonresAttribute {
 public:
  using NonresAttribute::NonresAttribute;

  void Read(uint64_t offset, ByteSpan buffer, Caching caching) override;
  void ReadSectors(uint64_t offset, ByteSpan buffer) override;
  void CheckWritable() override;
  void SetSize(uint64_t size) override;
  PhysLocation GetPhysLocation(uint64_t offset) override;
  AllocationMap GetAllocationMap(uint64_t offset, uint64_t end) override;

 private:
  bool HasCompressionUnits() const;

  // The bytes that the unit at `unitOffset` has before its first hole. None means that the unit is
  // all zeros, and a whole unit's worth that it is not compressed.
  uint64_t StoredSizeOfUnit(uint64_t unitOffset, uint64_t unitSize);
};

// Encrypted sector by sector with the key in the file's $EFS attribute. Never written.
class EncryptedAttribute final : public NonresAttribute {
 public:
  using NonresAttribute::NonresAttribute;

  void Read(uint64_t offset, ByteSpan buffer, Caching caching) override;
  void ReadSectors(uint64_t offset, ByteSpan buffer) override;
  void CheckWritable() override;
  PhysLocation GetPhysLocation(uint64_t offset) override;

 private:
  void LazyInitFek();
  void ReadDecrypted(uint64_t offset, ByteSpan sectors, Caching caching);
};

// FileError::Corrupted for a unit too large to be decoded in memory.
uint32_t CompressionUnitSize(const AttributeRecord& firstSegment, const Geometry& geometry);

// Calls `write(offset, zeros)` until `count` zeros have been offered.
template <class Write>
void ForEachZeroBlock(uint64_t offset, uint64_t count, Write write) {
  const Bytes zeros(std::min(count, 64 * kKiB));
  for (const uint64_t end = offset + count; offset < end;) {
    const uint64_t size = std::min(end - offset, 64 * kKiB - offset % (64 * kKiB));
    write(offset, ConstByteSpan(zeros).first(size));
    offset += size;
  }
}

}  // namespace ntfs
