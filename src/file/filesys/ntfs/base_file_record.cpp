// Reading a file's records, and the operations on its attributes and names. placement.cpp has the
// other half of the class.
#include "file/filesys/ntfs/base_file_record.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "common/scope_exit.h"
#include "file/filesys/ntfs/allocation_bitmap.h"
#include "file/filesys/ntfs/attribute_forms.h"
#include "file/filesys/ntfs/extend_indexes.h"
#include "file/filesys/ntfs/mft.h"
#include "file/filesys/ntfs/tables.h"
#include "file/filesys/ntfs/volume.h"
#include "formats/ntfs/collation.h"

namespace ntfs {
namespace {

constexpr uint64_t kPreloadPieceSize = 100 * kKiB;

// Sorting the two name spaces makes the order of the arguments irrelevant. Names in any other name
// space pair with none.
bool IsPairedWith(const FileName& name, const FileName& other) {
  const auto spaces = std::minmax(name.header.nameSpace, other.header.nameSpace);
  return name.header.parentReference == other.header.parentReference &&
         spaces.first == NameSpace::Win32 && spaces.second == NameSpace::Dos;
}

}  // namespace

// Loads before the lookup, as the base record is in the map only after that. The reference lasts
// until the next reload.
FileRecord& BaseFileRecord::Base() {
  EnsureLoaded();
  return records_.at(number_);
}

// Reloads everything when the store's generation has moved on, and otherwise costs one comparison.
// The base record comes first, because the attribute list is found in it and extension records are
// checked against it. Pointers and iterators into the attributes do not survive a reload.
void BaseFileRecord::EnsureLoaded() {
  // The MFT reads its extension records through the part of itself that is loaded so far.
  if (loading_ || generation_ == volume_.Store().Generation())
    return;
  loading_ = true;
  // Resets the flag when loading throws, too. `generation_` is set only at the very end, so a
  // failed load is started afresh by the next use.
  const ScopeExit loaded([this] { loading_ = false; });
  records_.clear();
  attributes_.clear();
  listChanged_ = false;

  for (AttributeRecord& attribute : LoadRecord(number_))
    AdoptAttribute(std::move(attribute));
  if (const std::optional<Attribute> list = FindAttribute(AttributeType::AttributeList)) {
    // The list is needed to find the other segments, so an empty, compressed, sparse or encrypted
    // one is rejected.
    if (list->Size() == 0 || list->Flags() != 0)
      ThrowCorrupted();
    LoadExtensionRecords(ParseAttributeList(list->ReadAll(kMaxAttributeListSize)));
  }
  // Whatever was decoded meanwhile may have lacked segments.
  for (StoredAttribute& attribute : attributes_)
    attribute.runs.reset();
  generation_ = volume_.Store().Generation();
}

std::vector<AttributeRecord> BaseFileRecord::LoadRecord(uint64_t number) {
  FileRecord& record = records_[number] = volume_.GetMft().GetRecord(number);
  // A base record names no base, while an extension record must name this one by its full
  // reference. The base record therefore has to be in the map before any extension is loaded.
  const uint64_t expectedBase = number == number_ ? 0 : records_.at(number_).Reference();
  if (record.Header().baseReference != expectedBase)
    ThrowCorrupted();
  return ParseAttributeRecords(record.image, number);
}

void BaseFileRecord::LoadExtensionRecords(const std::vector<ListEntry>& entries) {
  for (const ListEntry& entry : entries) {
    const uint64_t number = RecordNumberOf(entry.reference);
    // Several entries may lead to the same record, and entries for the base record lead to one
    // already loaded. Adopting it again would duplicate its attributes.
    if (records_.contains(number))
      continue;
    for (AttributeRecord& attribute : LoadRecord(number))
      AdoptAttribute(std::move(attribute));
  }

  // Filled only after the last record was adopted: the set holds views of the segments' names,
  // which inserting more segments could move.
  std::set<std::tuple<uint64_t, AttributeType, std::u16string_view, uint64_t>> present;
  for (const StoredAttribute& attribute : attributes_) {
    for (const AttributeRecord& segment : attribute.segments) {
      present.emplace(segment.home, segment.type, segment.name, segment.firstVcn);
    }
  }
  for (const ListEntry& entry : entries) {
    // Each entry must match a segment really found in the record it names, with the same type,
    // name and first cluster. Otherwise part of an attribute would be missing unnoticed.
    if (!present.contains(
            {RecordNumberOf(entry.reference), entry.type, entry.name, entry.firstVcn})) {
      ThrowCorrupted();
    }
  }
}

// Joins the segments of a non-resident attribute and gives everything else an entry of its own, so
// several resident names stay apart although type and attribute name are equal. The position lies
// behind all equals, hence only the entry just before it can be the one to extend.
void BaseFileRecord::AdoptAttribute(AttributeRecord attribute) {
  const auto position = PositionAfter(attribute);
  if (attribute.nonResident && position != attributes_.begin()) {
    StoredAttribute& previous = *std::prev(position);
    const AttributeRecord& first = previous.First();
    if (first.nonResident && first.type == attribute.type && first.name == attribute.name) {
      // Segments may arrive in any order. If those starting at 0 and 80 are present, one starting
      // at 40 goes between them.
      const auto later = std::ranges::upper_bound(previous.segments, attribute.firstVcn, {},
                                                  &AttributeRecord::firstVcn);
      previous.segments.insert(later, std::move(attribute));
      // Runs decoded earlier lack the new segment.
      previous.runs.reset();
      return;
    }
  }
  attributes_.emplace(position)->segments.push_back(std::move(attribute));
}

// After the last attribute that does not sort behind `attribute`.
BaseFileRecord::AttributeIterator BaseFileRecord::PositionAfter(const AttributeRecord& attribute) {
  // Orders by type, then by name under the volume's upcase table. Equals count as not behind, so a
  // newcomer follows them and they keep their order of arrival.
  const auto notBehind = [&](StoredAttribute& other) {
    const AttributeRecord& first = other.First();
    if (first.type != attribute.type)
      return first.type < attribute.type;
    return CompareAttributeNames(first.name, attribute.name, volume_.Upcase()) <= 0;
  };
  // The base of a reverse iterator points just after the element found, and at the beginning when
  // none was found.
  return std::find_if(attributes_.rbegin(), attributes_.rend(), notBehind).base();
}

// Compares names exactly, case included, and returns the first match. For file names, which share
// an empty attribute name, that is merely one of them; FindName tells them apart.
StoredAttribute* BaseFileRecord::FindStored(AttributeType type, std::u16string_view name) {
  EnsureLoaded();
  for (StoredAttribute& attribute : attributes_) {
    if (attribute.First().type == type && attribute.First().name == name)
      return &attribute;
  }
  return nullptr;
}

// Decodes the runs of all segments in order and keeps the result with the attribute. It is stored
// only after the checks have passed, so corrupted runs are never remembered.
RunList& BaseFileRecord::RunsOf(StoredAttribute& attribute) {
  if (attribute.runs)
    return *attribute.runs;
  const Geometry& geometry = volume_.GetGeometry();
  RunList runs;
  for (const AttributeRecord& segment : attribute.segments) {
    // Segments must join without a gap or overlap: after one that ends before cluster 40, the next
    // has to start at 40.
    if (segment.firstVcn != runs.EndVcn())
      ThrowCorrupted();
    runs.Decode(segment.content, segment.endVcn, geometry.clusterCount);
  }
  // The clusters must cover the data size; 10000 bytes in 4096-byte clusters need 3. While
  // loading, less is accepted, because further segments may sit in extension records not read yet.
  const bool complete =
      runs.EndVcn() >= DivideRoundingUp(attribute.First().dataSize, geometry.clusterSize);
  // The first limit keeps each byte offset within the runs in signed 64-bit range.
  if (runs.EndVcn() > uint64_t{INT64_MAX} / geometry.clusterSize || !(complete || loading_)) {
    ThrowCorrupted();
  }
  return attribute.runs.emplace(std::move(runs));
}

void BaseFileRecord::CheckIsFile() {
  if (LinkCount() == 0 || FindStored(AttributeType::FileName, {}) == nullptr)
    ThrowCorrupted();
}

std::optional<Attribute> BaseFileRecord::FindAttribute(AttributeType type,
                                                       std::u16string_view name) {
  if (FindStored(type, name) == nullptr)
    return std::nullopt;
  return Attribute(*this, type, name);
}

std::vector<Attribute> BaseFileRecord::Attributes(AttributeType type) {
  EnsureLoaded();
  std::vector<Attribute> found;
  for (StoredAttribute& attribute : attributes_) {
    if (attribute.First().type == type)
      found.emplace_back(*this, type, attribute.First().name);
  }
  return found;
}

Attribute BaseFileRecord::AddAttribute(AttributeType type, std::u16string_view name,
                                       Residence residence) {
  const AttributeDefinition& definition = volume_.AttrDef().Lookup(type);
  // The new value starts with the minimum size inside a record, so a definition that asks for more
  // than a record is refused before the memory is allocated.
  if (definition.minimumSize > volume_.GetGeometry().fileRecordSize)
    ThrowCorrupted();
  Transaction transaction(volume_.Store());
  StoredAttribute& added = Insert(
      {.type = type, .name = std::u16string(name), .content = Bytes(definition.minimumSize)});
  // The definition outranks the caller: a type that must be resident stays so whatever `residence`
  // says.
  if (residence == Residence::NonResident && (definition.flags & kDefinitionMustBeResident) == 0) {
    NonresAttribute::Convert(*this, added);
  }
  // Convert leaves flushing to its caller, so this covers both the insertion and the conversion.
  Flush();
  transaction.Commit();
  return Attribute(*this, type, name);
}

Attribute BaseFileRecord::FindOrAddAttribute(AttributeType type, std::u16string_view name) {
  std::optional<Attribute> found = FindAttribute(type, name);
  return found ? *found : AddAttribute(type, name);
}

std::vector<FileName> BaseFileRecord::Names() {
  EnsureLoaded();
  std::vector<FileName> names;
  for (StoredAttribute& attribute : attributes_) {
    if (attribute.First().type != AttributeType::FileName)
      continue;
    if (attribute.First().nonResident)
      ThrowCorrupted();
    names.push_back(FileName::Parse(attribute.First().content));
  }
  return names;
}

// An exact match wins, since POSIX names may differ in case alone.
BaseFileRecord::AttributeIterator BaseFileRecord::FindName(const FileName& name) {
  EnsureLoaded();
  auto found = attributes_.end();
  for (auto attribute = attributes_.begin(); attribute != attributes_.end(); ++attribute) {
    const AttributeRecord& first = attribute->First();
    if (first.type != AttributeType::FileName || first.nonResident)
      continue;
    const FileName stored = FileName::Parse(first.content);
    if (stored.header.parentReference != name.header.parentReference ||
        stored.header.nameSpace != name.header.nameSpace) {
      continue;
    }
    // Ends the search at once, whereas a match that differs in case is only remembered. With "a"
    // and "A" both stored, asking for "A" finds "A" even if "a" comes first.
    if (stored.name == name.name)
      return attribute;
    if (CompareNames(stored.name, name.name, volume_.Upcase()) == 0)
      found = attribute;
  }
  if (found == attributes_.end())
    ThrowCorrupted();
  return found;
}

void BaseFileRecord::CreateLink(const FileName& name) {
  // The count has 16 bits, and one more link would wrap it to 0, which marks a file as deletable.
  if (LinkCount() == UINT16_MAX)
    throw MakeError(FileError::Create);
  Transaction transaction(volume_.Store());
  Insert({.type = AttributeType::FileName, .indexed = true, .content = name.Encode()});
  Base().Header().linkCount += 1;
  Flush();
  transaction.Commit();
}

// The file keeps as many names as before, so the link count stays as it is.
void BaseFileRecord::ReplaceName(const FileName& old, const FileName& replacement) {
  AttributeRecord& attribute = FindName(old)->First();
  attribute.content = replacement.Encode();
  MarkChanged(attribute);
  Flush();
}

void BaseFileRecord::DeleteName(const FileName& name) {
  const auto attribute = FindName(name);
  // Keeps the decrement below from wrapping 0 to 65535.
  if (LinkCount() == 0)
    ThrowCorrupted();
  Transaction transaction(volume_.Store());
  // FindName returns resident names only, and those have a single segment. The emptied entry has
  // to go before Names() looks for its first segment.
  DropLastSegment(*attribute);
  attributes_.erase(attribute);
  Base().Header().linkCount -= 1;
  Base().changed = true;
  // A count that ran out early must not take the file from under its other names.
  if (LinkCount() == 0 && !Names().empty())
    ThrowCorrupted();
  Flush();
  transaction.Commit();
}

// Removes a name and, if it is half of a Win32 and DOS pair, its partner in the same directory.
// The loop runs over decoded copies, so `other` stays valid after its attribute is erased.
std::optional<FileName> BaseFileRecord::DeleteLink(const FileName& name) {
  DeleteName(name);
  for (const FileName& other : Names()) {
    if (IsPairedWith(name, other)) {
      DeleteName(other);
      return other;
    }
  }
  return std::nullopt;
}

void BaseFileRecord::RegisterIndex(AttributeType indexedType) {
  // An index over file names makes the file a directory; any other index is marked as a view
  // index.
  Base().Header().flags |=
      indexedType == AttributeType::FileName ? kRecordIsDirectory : kRecordHasViewIndex;
  Base().changed = true;
  Flush();
}

// The bytes read are thrown away; the gain is that cached reads bring them into the cache.
// Resident values came with the records, and the unnamed data stream, the file's main content, is
// left out.
void BaseFileRecord::PreloadAttributes() {
  EnsureLoaded();
  Bytes scratch(kPreloadPieceSize);
  for (StoredAttribute& stored : attributes_) {
    const AttributeRecord& first = stored.First();
    if (!first.nonResident || (first.type == AttributeType::Data && first.name.empty()))
      continue;
    const Attribute attribute(*this, first.type, first.name);
    // Goes through the value piece by piece; 250 KiB take reads at 0, 100 and 200 KiB, the last
    // one cut short by Read.
    for (uint64_t offset = 0; offset < attribute.Size(); offset += scratch.size()) {
      attribute.Read(offset, scratch);
    }
  }
}

void BaseFileRecord::DeleteIfUnlinked() {
  // A record no longer in use was already deleted, and doing it twice would free its clusters a
  // second time.
  if (LinkCount() != 0 || (Base().Header().flags & kRecordInUse) == 0)
    return;
  Transaction transaction(volume_.Store());
  // These come first, while the file's attributes and records are still in place.
  volume_.Extend().RemoveObjectId(*this);
  volume_.Extend().RemoveReparsePoint(*this);
  for (StoredAttribute& attribute : attributes_) {
    if (attribute.First().nonResident)
      volume_.Clusters().FreeExtents(RunsOf(attribute).Split(0));
  }
  // Takes in the extension records as well as the base. It follows the freeing of the clusters,
  // since the runs that tell which clusters to free are stored in these records.
  for (auto& [number, record] : records_)
    volume_.GetMft().DeleteRecord(record);
  transaction.Commit();
}

}  // namespace ntfs
