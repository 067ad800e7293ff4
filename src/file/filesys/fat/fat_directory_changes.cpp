/*
 * Adds, renames, removes and reorders the entries of a FAT directory. Callers of CreateEntry check
 * for duplicates; it then picks a short name, builds the long-name slots and has CreateEntries
 * place the group in deleted slots or at the end, growing the cluster chain as needed. Entries are
 * addressed by slot index, and a long name sits directly before its short entry. Open files are
 * keyed by the same index, so code that moves an entry must also call ReindexOpenFile.
 */
#include <algorithm>
#include <bit>
#include <bitset>

#include "common/clock.h"
#include "common/random.h"
#include "file/filesys/fat/fat_directory.h"
#include "file/filesys/fat/fat_file.h"
#include "file/filesys/fat/fat_handler.h"
#include "resizer/library/fat_time.h"

using FATDirectory = FATDriver::FATDirectory;

namespace {

using Entry = fat::DirectoryEntry;

constexpr uint8_t kSettableAttributes = fat::attribute::kReadOnly | fat::attribute::kHidden |
                                        fat::attribute::kSystem | fat::attribute::kArchive;
constexpr uint32_t kRandomTailDigits = 4;
constexpr uint32_t kRandomTailValues = 0x8000;
constexpr uint32_t kDotDotIndex = 1;

Entry DirectoryEntryFor(uint64_t firstCluster, const fat::ShortName& name = {}) {
  Entry entry{};
  entry.name = name;
  entry.attributes = fat::attribute::kDirectory;
  entry.SetFirstCluster(static_cast<uint32_t>(firstCluster));
  return entry;
}

Entry CreatedNow(Entry entry) {
  const FATTime now = ConvertToFATTime(GetCurrentTimeMs()).value_or(FATTime{});
  entry.creationHundredths = now.centiseconds;
  entry.creationTime = now.time;
  entry.creationDate = now.date;
  entry.writeTime = now.time;
  entry.writeDate = now.date;
  entry.accessDate = now.date;
  return entry;
}

void StartTail(fat::ShortName& name, uint32_t position) {
  std::fill(name.begin() + position, name.begin() + fat::kBaseLength, ' ');
  name[position] = '~';
}

void StoreRandomDigits(fat::ShortName& name, uint32_t position) {
  uint32_t value = 0;
  GenerateRandomBytes(AsWritableBytes(value), /*strict=*/false);
  value %= kRandomTailValues;
  for (uint32_t digit = kRandomTailDigits; digit-- != 0; value /= 16) {
    name[position + digit] = "0123456789ABCDEF"[value % 16];
  }
}

FileSystemDriver::Buffer ZeroedCluster(FATDriver& volume, uint32_t cluster) {
  // Nothing is read because every byte is overwritten; old data in a directory cluster would be
  // taken for entries.
  FileSystemDriver::Buffer buffer = volume.GetCluster(cluster, FileSystemDriver::Fill::NoRead);
  buffer.PrepareToWrite();
  FillBytes(buffer.Data(), 0);
  buffer.MarkDirty();
  return buffer;
}

}  // namespace

Ref<FileSystemDriver::FileObject> FATDirectory::Create(std::u16string_view name) {
  const Index existing = TryFindEntry(name);
  return OpenFileByIndex(existing ? *existing : CreateEntry(name, CreatedNow({})));
}

void FATDirectory::CreateDir(std::u16string_view name) {
  if (TryFindEntry(name)) {
    throw MakeError(FileError::AlreadyExists);
  }
  // The cluster is filled before an entry points to it, so the new directory never leads to old
  // data.
  const uint32_t cluster = volume_.AllocateCluster();
  try {
    ZeroedCluster(volume_, cluster)
        .Write(0, std::array{DirectoryEntryFor(cluster, fat::kDotName),
                             DirectoryEntryFor(Id(), fat::kDotDotName)});
    CreateEntry(name, CreatedNow(DirectoryEntryFor(cluster)));
  } catch (...) {
    volume_.AbandonClusterChain(cluster);
    throw;
  }
}

void FATDirectory::Remove(std::u16string_view name) {
  const uint32_t index = FindEntry(name);
  if (ReadEntry(index).IsDirectory()) {
    throw MakeError(FileError::Remove);
  }
  // Removal would free clusters that the open file still uses and let its slot go to another
  // entry.
  if (openFiles_.contains(index)) {
    throw MakeError(FileError::AccessDenied);
  }
  RemoveWithClusters(index);
}

void FATDirectory::RemoveDir(std::u16string_view name) {
  RemoveWithClusters(FindEntry(name));
}

void FATDirectory::Rename(std::u16string_view oldName, DirectoryObject& newParent,
                          std::u16string_view newName) {
  auto& target = static_cast<FATDirectory&>(newParent);
  const bool moves = &target != this;
  const uint32_t index = FindEntry(oldName);
  // An open file is registered in this directory under its index, so it can be renamed in place
  // but not moved to another directory.
  if (moves && openFiles_.contains(index)) {
    throw MakeError(FileError::Rename);
  }
  if (const Index taken = target.TryFindEntry(newName); taken && (moves || *taken != index)) {
    throw MakeError(FileError::AlreadyExists);
  }

  Entry entry = ReadEntry(index);
  Pin<FATDirectory> moved;
  // Opened before anything is written, so a failure here leaves both parents unchanged.
  if (moves && entry.IsDirectory()) {
    if (DirectoryIdOf(entry) == 0) {
      throw MakeError(FileError::Corrupted);  // The root has no ".." to rewrite.
    }
    moved = Pin<FATDirectory>(volume_.Directory(DirectoryIdOf(entry)));
  }

  entry.caseFlags = 0;
  // The new entry is written before the old one goes, so a failure in between leaves two entries,
  // not none. Within one directory the entry's own short name is skipped and may be used again; in
  // another directory the index means nothing, so nothing is skipped.
  const uint32_t newIndex = target.CreateEntry(newName, entry, moves ? Index() : index);
  RemoveEntries(index);
  ReindexOpenFile(index, newIndex);
  if (moved) {
    Entry parentLink = moved->ReadEntry(kDotDotIndex);
    parentLink.SetFirstCluster(static_cast<uint32_t>(target.Id()));
    moved->WriteEntry(kDotDotIndex, parentLink);
  }
}

void FATDirectory::CreateHardLink(std::u16string_view, DirectoryObject&, std::u16string_view) {
  throw MakeError(FileError::NotSupported);
}

void FATDirectory::CreateSymLink(std::u16string_view, std::u16string_view) {
  throw MakeError(FileError::NotSupported);
}

void FATDirectory::SetDOSAttributes(std::u16string_view name, uint32_t attributes) {
  const uint32_t index = FindEntry(name);
  Entry entry = ReadEntry(index);
  // With attributes 0x30 and a request for 0x01, the XOR is 0x31, the mask leaves 0x21 and the
  // result is 0x11: the directory bit survives.
  if (const uint8_t changes = (entry.attributes ^ attributes) & kSettableAttributes) {
    entry.attributes ^= changes;
    WriteEntry(index, entry);
  }
}

void FATDirectory::SetShortName(std::u16string_view name, std::u16string_view shortName) {
  const uint32_t index = FindEntry(name);
  const std::optional<fat::ShortName> wanted = ShortNameForLookup(shortName);
  if (wanted == ReadEntry(index).name) {
    return;
  }
  // An entry whose short name is its name would be renamed.
  const LongName longName = GetLongName(index);
  if (!wanted || longName.slots == 0 || GetShortNameForCreate(longName.text).lossless) {
    throw MakeError(FileError::Rename);
  }
  if (const Index holder = TryFindEntry(*wanted)) {
    GiveUpShortName(*holder, index);
  }
  RewriteShortName(index, *wanted);
}

// The holder can move aside only if it has a long name that does not convert to a short one
// without loss. The claimant's present short name counts as free because it is about to be
// replaced, so two entries may swap names. The holder's own name still counts as taken, which
// forces a different one.
void FATDirectory::GiveUpShortName(uint32_t holder, uint32_t claimant) {
  const LongName longName = GetLongName(holder);
  if (longName.slots != 0) {
    if (const ShortNameCandidate other = MakeShortName(longName.text, claimant); !other.lossless) {
      RewriteShortName(holder, other.name);
      return;
    }
  }
  throw MakeError(FileError::AlreadyExists);
}

void FATDirectory::RewriteShortName(uint32_t index, const fat::ShortName& name) {
  // Long-name slots carry a checksum of the short name, so they must change with it. The slot
  // count is taken once, before the first checksum changes.
  for (uint32_t slot = index - GetLongName(index).slots; slot != index; ++slot) {
    auto part = std::bit_cast<fat::LongNameEntry>(ReadEntry(slot));
    part.checksum = fat::ShortNameChecksum(name);
    WriteEntry(slot, std::bit_cast<Entry>(part));
  }
  Entry entry = ReadEntry(index);
  entry.name = name;
  WriteEntry(index, entry);
}

ShortNameCandidate FATDirectory::MakeShortName(std::u16string_view longName, Index skip) const {
  ShortNameCandidate candidate = GetShortNameForCreate(longName);
  if (candidate.lossless) {
    return candidate;
  }
  // Tries the digits 1 to 9 behind the longer stem first: with the tail at 6, LONGFILE becomes
  // LONGFI~1.
  if (candidate.longTailPosition > candidate.shortTailPosition) {
    StartTail(candidate.name, candidate.longTailPosition);
    if (PickTailDigit(candidate.name, candidate.longTailPosition + 1, skip)) {
      return candidate;
    }
  }
  // Wipes what the failed attempt left behind. With the short tail at 2, "~" stands at 2, four
  // random digits at 3 to 6 and the picked digit at 7; new random digits are drawn until the name
  // is unique.
  StartTail(candidate.name, candidate.shortTailPosition);
  const uint32_t digits = candidate.shortTailPosition + 1;
  do {
    StoreRandomDigits(candidate.name, digits);
  } while (!PickTailDigit(candidate.name, digits + kRandomTailDigits, skip));
  return candidate;
}

// Stores the smallest digit from 1 to 9 that makes the name unique; false when there is none.
bool FATDirectory::PickTailDigit(fat::ShortName& name, uint32_t position, Index skip) const {
  std::bitset<256> taken;
  Scan(0, [&](const Entry& entry, uint32_t index) {
    // Borrowing the entry's character makes the comparison ignore this position. With LONGFI~1 and
    // LONGFI~3 present, 1 and 3 are marked in a single pass and 2 is chosen.
    name[position] = entry.name[position];
    if (entry.name == name && index != skip && IsVisibleEntry(entry)) {
      taken.set(name[position]);
    }
    return false;
  });
  for (name[position] = '1'; name[position] <= '9'; ++name[position]) {
    if (!taken[name[position]]) {
      return true;
    }
  }
  return false;
}

// Stores `entry` under a new name and returns its index.
uint32_t FATDirectory::CreateEntry(std::u16string_view name, Entry entry, Index skip) {
  if (name.size() > fat::LongNameEntry::kMaxNameLength) {
    throw MakeError(FileError::Create);
  }
  // The long-name slots are built from the final short name, so that is chosen first.
  const ShortNameCandidate candidate = MakeShortName(name, skip);
  std::vector<Entry> entries;
  if (candidate.needsLongName) {
    for (const fat::LongNameEntry& part : MakeLongNameEntries(name, candidate.name)) {
      entries.push_back(std::bit_cast<Entry>(part));
    }
  }
  entry.name = candidate.name;
  entries.push_back(entry);
  return CreateEntries(entries);
}

// Uses the first run of deleted slots that is long enough, else the end of the directory. Returns
// the index of the last entry.
uint32_t FATDirectory::CreateEntries(std::span<const Entry> entries) {
  const auto count = static_cast<uint32_t>(entries.size());
  uint32_t place = 0;
  // Here `place` is where the current run of deleted slots starts. If slots 0 and 3 are in use, 1,
  // 2 and 4 to 6 are deleted and three are needed, it goes from 1 to 4 and the scan stops at 6.
  const Index reused = Scan(0, [&](const Entry& entry, uint32_t index) {
    place = entry.IsDeleted() ? place : index + 1;
    return index + 1 - place == count;
  });
  // Without a long enough run, `place` follows the last used slot, so deleted slots at the tail
  // are used before the directory grows.
  const uint32_t end = place + count;
  while (end > entryCount_) {
    Grow();
  }
  // What follows the end mark of a directory may be anything.
  if (!reused && end < entryCount_) {
    // The new mark is in place before the entries overwrite the old one.
    Entry mark = ReadEntry(end);
    mark.name[0] = fat::kEndOfDirectory;
    WriteEntry(end, mark);
  }
  for (const Entry& entry : entries) {
    WriteEntry(place++, entry);
  }
  return end - 1;
}

void FATDirectory::Grow() {
  // Without a last cluster there is no chain to extend, so the directory cannot grow.
  if (lastCluster_ == 0) {
    throw MakeError(FileError::Create);
  }
  const uint32_t cluster = volume_.AllocateCluster();
  try {
    buffers_.push_back(ZeroedCluster(volume_, cluster));
    // Linked only after it is zeroed; AllocateCluster has already marked it as the end of a chain.
    volume_.Handler().SetEntry(lastCluster_, cluster);
  } catch (...) {
    // The entry count has not been raised yet, so this drops just the buffer that may have been
    // added.
    buffers_.resize(entryCount_ / entriesPerBuffer_);
    volume_.AbandonClusterChain(cluster);
    throw;
  }
  lastCluster_ = cluster;
  entryCount_ += entriesPerBuffer_;
}

void FATDirectory::RemoveEntries(uint32_t index) {
  // Long-name slots go together with their entry. Only the first byte of each name changes, so the
  // other fields can still be read afterwards.
  for (uint32_t slot = index - GetLongName(index).slots; slot <= index; ++slot) {
    Entry entry = ReadEntry(slot);
    entry.name[0] = fat::kDeletedEntry;
    WriteEntry(slot, entry);
  }
}

void FATDirectory::RemoveWithClusters(uint32_t index) {
  // The entry goes first, so a failure in between loses clusters but leaves no live entry pointing
  // to free ones. The deleted entry still holds its first cluster.
  RemoveEntries(index);
  volume_.FreeClusterChain(FirstClusterOf(ReadEntry(index)));
}

void FATDirectory::MakeFilesFirst(std::u16string_view first,
                                  std::optional<std::u16string_view> second) {
  std::vector<uint32_t> indices = {FindEntry(ShortNameForLookup(first))};
  if (const uint32_t other = second ? FindEntry(ShortNameForLookup(*second)) : indices[0];
      other != indices[0]) {
    indices.push_back(other);
  }
  if (indices.front() == 0 && indices.back() < 2) {
    return;
  }

  // While the others shift, open files of the taken entries are parked past the last slot.
  const auto count = static_cast<uint32_t>(indices.size());
  std::array<Entry, 2> taken{};
  for (uint32_t i = 0; i < count; ++i) {
    taken[i] = TakeEntry(indices[i]);
    ReindexOpenFile(indices[i], entryCount_ + i);
  }
  FreeFirstSlots(count);
  for (uint32_t i = 0; i < count; ++i) {
    WriteEntry(i, taken[i]);
    ReindexOpenFile(entryCount_ + i, i);
  }
}

// Deletes an entry and returns it in the form that needs no long name.
FATDirectory::Entry FATDirectory::TakeEntry(uint32_t index) {
  Entry entry = ReadEntry(index);
  if (const LongName longName = GetLongName(index); longName.slots != 0) {
    entry.caseFlags = CaseFlagsOf(longName.text);
  }
  RemoveEntries(index);
  return entry;
}

// Shifts the leading entries into the first `count` deleted slots, which must exist.
void FATDirectory::FreeFirstSlots(uint32_t count) {
  uint32_t deleted = 0;
  uint32_t target = Scan(0, [&](const Entry& entry, uint32_t) {
                      return entry.IsDeleted() && ++deleted == count;
                    }).value();
  // For the slots A, deleted, B, deleted and a count of 2, the target is 3: B moves to 3, A to 2,
  // and slots 0 and 1 are left for the caller to overwrite. Going downwards, each write hits a
  // slot that is deleted or already copied.
  for (uint32_t source = target; source-- != 0;) {
    if (const Entry entry = ReadEntry(source); !entry.IsDeleted()) {
      WriteEntry(target, entry);
      ReindexOpenFile(source, target--);
    }
  }
}

void FATDirectory::ReindexOpenFile(uint32_t oldIndex, uint32_t newIndex) {
  // Moves the same open file object to its new key; an entry that is not open is ignored. The new
  // index must not belong to another open file, or insert would refuse the node.
  if (auto node = openFiles_.extract(oldIndex)) {
    node.key() = newIndex;
    node.mapped()->SetEntryIndex(newIndex);
    openFiles_.insert(std::move(node));
  }
}
