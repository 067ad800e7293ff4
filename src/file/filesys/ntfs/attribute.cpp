/*
 * Carries out operations on a named attribute in whatever form its value is stored at that moment.
 * Each step looks the attribute up again through its record object, lets WithForm choose the form,
 * and leaves the transfer or the size change to that form. A write past the end first enlarges the
 * attribute in a transaction and then overwrites it in a separate step. The two functions at the
 * end divide a transfer into cached ends and an uncached middle.
 */
#include "file/filesys/ntfs/attribute.h"

#include <algorithm>

#include "file/filesys/ntfs/attribute_forms.h"
#include "file/filesys/ntfs/volume.h"

namespace ntfs {
namespace {

// NTFS records sizes as signed 64-bit numbers. SetSize clamps to this, and writes that would end
// beyond it are refused.
constexpr uint64_t kMaxAttributeSize = INT64_MAX;

bool IsAligned(const uint8_t* address, uint64_t skipped, uint32_t alignment) {
  return (reinterpret_cast<uintptr_t>(address) + skipped) % alignment == 0;
}

// The part of a transfer that goes past the cache, relative to the transfer's start.
struct UncachedPart {
  // Both stay 0 when nothing can bypass the cache, so that "the rest from `end` on" is then the
  // whole transfer.
  uint64_t begin = 0;
  uint64_t end = 0;
};

// With 512-byte sectors and 4096-byte clusters, 10000 bytes at offset 100 end at 10100, inside a
// sector. The start rounds up to 512 and the end down to 8192, which gives {412, 8092}. Had the
// range ended at 9728, a sector boundary, the end would have stayed there.
UncachedPart FindUncachedPart(uint64_t offset, uint64_t size, const Geometry& geometry) {
  const uint64_t begin = AlignUp(offset, geometry.sectorSize);
  // The cache holds whole clusters, so a ragged end takes all of its cluster along.
  const bool ragged = (offset + size) % geometry.sectorSize != 0;
  const uint64_t end = ragged ? AlignDown(offset + size, geometry.clusterSize) : offset + size;
  // A short range can round to a begin behind its end: 50 bytes at offset 100 give 512 and 0. The
  // subtraction must not be reached then, as it would wrap around.
  return begin < end ? UncachedPart{begin - offset, end - offset} : UncachedPart{};
}

}  // namespace

AttributeForm::AttributeForm(BaseFileRecord& record, StoredAttribute& stored)
    : record_(record),
      stored_(stored),
      volume_(record.GetVolume()),
      geometry_(volume_.GetGeometry()) {}

void AttributeForm::ReadSectors(uint64_t, ByteSpan) {
  throw MakeError(FileError::NotSupported);
}

// A resident value has no clusters of its own and keeps this refusal; the forms that lie in
// clusters override it.
PhysLocation AttributeForm::GetPhysLocation(uint64_t) {
  throw MakeError(FileError::NotSupported);
}

// The whole range counts as data unless a form knows of holes, as the compressed and sparse one
// does.
AllocationMap AttributeForm::GetAllocationMap(uint64_t offset, uint64_t end) {
  return {{offset, end - offset}};
}

void AttributeForm::FlushFirstSegment() {
  record_.MarkChanged(stored_.First());
  record_.Flush();
}

// The form is a temporary that is gone once `action` returns, so an action must not keep a
// reference to it. The plain `auto` return type hands results back by value.
template <class Action>
auto Attribute::WithForm(Action action) const {
  StoredAttribute& stored = Stored();
  const AttributeRecord& first = stored.First();
  const auto apply = [&action](AttributeForm&& form) { return action(form); };
  if (!first.nonResident)
    return apply(ResAttribute(*record_, stored));
  // Tested before encryption, so an attribute that carries both flags gets the compressed form.
  if (first.flags & kAttributeCompressedOrSparse) {
    return apply(CompressedAttribute(*record_, stored));
  }
  if (first.flags & kAttributeEncrypted)
    return apply(EncryptedAttribute(*record_, stored));
  return apply(NonresAttribute(*record_, stored));
}

// The result is meant for immediate use: a reload clears the record's attributes, and a reference
// kept across it would dangle.
StoredAttribute& Attribute::Stored() const {
  StoredAttribute* stored = record_->FindStored(type_, name_);
  if (stored == nullptr)
    ThrowCorrupted();
  // Nothing about a non-resident attribute, not even its size, is trusted before its runs are.
  if (stored->First().nonResident)
    record_->RunsOf(*stored);
  return *stored;
}

Volume& Attribute::GetVolume() const {
  return record_->GetVolume();
}

bool Attribute::Exists() const {
  return record_->FindStored(type_, name_) != nullptr;
}

uint16_t Attribute::Flags() const {
  return Stored().First().flags;
}

bool Attribute::IsResident() const {
  return !Stored().First().nonResident;
}

uint64_t Attribute::Size() const {
  const AttributeRecord& first = Stored().First();
  return first.nonResident ? first.dataSize : first.content.size();
}

uint64_t Attribute::SizeOnDisk() const {
  const AttributeRecord& first = Stored().First();
  // A resident value is charged all that its attribute record holds from the content's offset on,
  // which may exceed the value's size.
  return first.nonResident ? first.allocatedSize : first.Length() - first.ContentOffset();
}

uint64_t Attribute::Read(uint64_t offset, ByteSpan buffer) const {
  const uint64_t size = Size();
  if (offset >= size || buffer.empty())
    return 0;
  // With a size of 1000, a 200-byte buffer at offset 900 is cut to 100 bytes. The subtraction
  // cannot wrap, because `offset` was found to be below the size.
  buffer = buffer.first(std::min<uint64_t>(buffer.size(), size - offset));
  WithForm([&](AttributeForm& form) { form.Read(offset, buffer, Caching::Cached); });
  return buffer.size();
}

uint64_t Attribute::ReadNoCache(uint64_t offset, ByteSpan buffer) const {
  const uint32_t sectorSize = GetVolume().GetGeometry().sectorSize;
  if (offset % sectorSize != 0 || buffer.size() % sectorSize != 0)
    throw MakeError(FileError::Read);
  const uint64_t size = Size();
  if (offset >= size || buffer.empty())
    return 0;
  const uint64_t count = std::min<uint64_t>(buffer.size(), size - offset);
  // The form still gets whole sectors. For a size of 1000 and 1024 bytes at offset 512, `count` is
  // 488, one 512-byte sector is read, and 488 is returned. Rounding up stays inside the buffer
  // because its size is a multiple of the sector size.
  buffer = buffer.first(AlignUp(count, sectorSize));
  WithForm([&](AttributeForm& form) { form.Read(offset, buffer, Caching::Uncached); });
  return count;
}

void Attribute::ReadExactly(uint64_t offset, ByteSpan buffer, FileError shortRead) const {
  if (Read(offset, buffer) != buffer.size())
    throw MakeError(shortRead);
}

Bytes Attribute::ReadAll(uint64_t limit) const {
  // Checked before the allocation, so that a damaged size cannot ask for a huge buffer.
  if (Size() > limit)
    ThrowCorrupted();
  Bytes value(Size());
  ReadExactly(0, value);
  return value;
}

void Attribute::ReadSectors(uint64_t offset, ByteSpan buffer) const {
  WithForm([&](AttributeForm& form) { form.ReadSectors(offset, buffer); });
}

uint64_t Attribute::Write(uint64_t offset, ConstByteSpan data) const {
  return WriteGrowing(offset, data, Caching::Cached);
}

uint64_t Attribute::WriteNoCache(uint64_t offset, ConstByteSpan data) const {
  const uint32_t sectorSize = GetVolume().GetGeometry().sectorSize;
  if (offset % sectorSize != 0 || data.size() % sectorSize != 0 ||
      !IsAligned(data.data(), 0, sectorSize)) {
    throw MakeError(FileError::Write);
  }
  return WriteGrowing(offset, data, Caching::Uncached);
}

uint64_t Attribute::WriteGrowing(uint64_t offset, ConstByteSpan data, Caching caching) const {
  if (data.empty())
    return 0;
  // A form that cannot be written has to refuse before the size is touched.
  WithForm([](AttributeForm& form) { form.CheckWritable(); });
  if (!RangeFits(offset, data.size(), kMaxAttributeSize))
    throw MakeError(FileError::DiskFull);
  if (offset + data.size() > Size()) {
    // The data stays outside this transaction, or a large write would be held in memory.
    Transaction transaction(GetVolume().Store());
    const uint64_t size = SetSize(offset + data.size());
    // Growth may stop short. If it does not get past `offset`, no byte can be written, and the
    // exception leaves the growth uncommitted.
    if (size <= offset)
      throw MakeError(FileError::DiskFull);
    data = data.first(std::min<uint64_t>(data.size(), size - offset));
    transaction.Commit();
  }
  // The form is chosen anew, since growing may have moved a resident value into clusters.
  WithForm([&](AttributeForm& form) { form.Overwrite(offset, data, caching); });
  return data.size();
}

void Attribute::WriteExactly(uint64_t offset, ConstByteSpan data) const {
  if (Write(offset, data) != data.size())
    throw MakeError(FileError::DiskFull);
}

void Attribute::WriteZeros(uint64_t offset, uint64_t count) const {
  ForEachZeroBlock(offset, count,
                   [this](uint64_t at, ConstByteSpan zeros) { WriteExactly(at, zeros); });
}

void Attribute::Resize(uint64_t size) const {
  Transaction transaction(GetVolume().Store());
  // SetSize commits only its own inner transaction. A short result throws before the outer one
  // commits, so a partial growth is not kept. A size above the maximum ends here too, because it
  // was clamped.
  if (SetSize(size) < size)
    throw MakeError(FileError::DiskFull);
  transaction.Commit();
}

void Attribute::Assign(ConstByteSpan value) const {
  // Joins the new size and the new value, so that neither is kept without the other.
  Transaction transaction(GetVolume().Store());
  if (Size() != value.size())
    Resize(value.size());
  WriteExactly(0, value);
  transaction.Commit();
}

uint64_t Attribute::SetSize(uint64_t size) const {
  Transaction transaction(GetVolume().Store());
  WithForm([size](AttributeForm& form) { form.SetSize(std::min(size, kMaxAttributeSize)); });
  transaction.Commit();
  // Looked up again, because the form may have replaced what it was given and may have granted
  // less than was asked.
  return Size();
}

uint64_t Attribute::FirstSector() const {
  if (IsResident())
    return 0;
  for (const Run& run : record_->RunsOf(Stored()).Runs()) {
    if (!run.IsHole())
      return run.lcn * GetVolume().GetGeometry().sectorsPerCluster;
  }
  return 0;
}

PhysLocation Attribute::GetPhysLocation(uint64_t offset) const {
  return WithForm([offset](AttributeForm& form) { return form.GetPhysLocation(offset); });
}

AllocationMap Attribute::GetAllocationMap(uint64_t offset, uint64_t length) const {
  const uint64_t size = Size();
  if (offset >= size || length == 0)
    return {};
  // Taking the minimum first keeps the sum from overflowing, even for a `length` of UINT64_MAX.
  const uint64_t end = offset + std::min(length, size - offset);
  return WithForm([&](AttributeForm& form) { return form.GetAllocationMap(offset, end); });
}

uint32_t Attribute::CompressionUnitSize() const {
  return ntfs::CompressionUnitSize(Stored().First(), GetVolume().GetGeometry());
}

void ReadAttributeData(const Attribute& attribute, uint64_t offset, ByteSpan buffer,
                       uint64_t& done) {
  const uint64_t size = attribute.Size();
  if (offset >= size)
    return;
  buffer = buffer.first(std::min<uint64_t>(buffer.size(), size - offset));
  const auto [begin, end] =
      FindUncachedPart(offset, buffer.size(), attribute.GetVolume().GetGeometry());
  if (begin < end) {
    done += attribute.Read(offset, buffer.first(begin));
    done += attribute.ReadNoCache(offset + begin, buffer.subspan(begin, end - begin));
  }
  // Takes the ragged tail, or the entire buffer when there is no uncached part.
  done += attribute.Read(offset + end, buffer.subspan(end));
}

void WriteAttributeData(const Attribute& attribute, uint64_t offset, ConstByteSpan data,
                        uint64_t& done) {
  if (!RangeFits(offset, data.size(), kMaxAttributeSize))
    throw MakeError(FileError::DiskFull);
  const Geometry& geometry = attribute.GetVolume().GetGeometry();
  const auto [begin, end] = FindUncachedPart(offset, data.size(), geometry);
  // Uncached writes need an aligned address in memory as well as on the volume. If the middle has
  // none, everything goes through the cache.
  if (begin == end || !IsAligned(data.data(), begin, geometry.sectorSize)) {
    done += attribute.Write(offset, data);
    return;
  }
  // `done` may already count earlier transfers, so progress is measured from here.
  const uint64_t before = done;
  done += attribute.Write(offset, data.first(begin));
  // Falling short means that space ran out. Going on would write later bytes behind ones that were
  // never stored.
  if (done - before < begin)
    return;
  done += attribute.WriteNoCache(offset + begin, data.subspan(begin, end - begin));
  if (done - before < end)
    return;
  done += attribute.Write(offset + end, data.subspan(end));
}

}  // namespace ntfs
