// What Windows hands to the file library: listings, reparse data, security lists, change records
// and backup streams.
#include <cassert>

#include "file/nt/backup_fakes.h"
#include "file/nt/directory_batch.h"
#include "file/nt/ntstream_chunker.h"
#include "file/nt/reparse.h"
#include "file/nt/security_list.h"
#include "file/nt/usn_batch.h"
#include "formats/ntfs/attribute_values.h"
#include "support/memory_file.h"

namespace {

void List(ConstByteSpan batch) {
  const auto layout =
      batch.size() % 2 == 0 ? DirectoryInformation::Names : DirectoryInformation::NamesAndIds;
  while (!batch.empty()) {
    const DirectoryEntryHeader header = TakeDirectoryEntry(batch, layout).header;
    const EntryKind kind = EntryKindFromAttributes(header.attributes, header.reparseTag);
    // A symbolic link always has a target to follow.
    assert((kind != EntryKind::FileSymLink && kind != EntryKind::DirectorySymLink) ||
           HasLinkTarget(header.attributes, header.reparseTag));
    // An offline entry is recalled when it is opened, never followed, whatever its tag.
    assert((header.attributes & ntfs::kFileOffline) == 0 || kind == EntryKind::File ||
           kind == EntryKind::Directory);
  }
}

void FollowLink(ConstByteSpan data) {
  ParseLinkTarget(data);
}

void CopySecurity(ConstByteSpan buffer) {
  const Bytes copy = SecurityDescriptorList::Deserialize(buffer).Serialize();
  assert(EqualBytes(copy, buffer.first(copy.size())));
}

void ReadChanges(ConstByteSpan answer) {
  for (UsnBatch batch(answer); !batch.Empty();) {
    batch.CurrentUsn();
    assert(batch.Take().size() >= sizeof(UsnRecord));
  }
  ParseFileRecordInfo(answer, 0);
}

// An attempt that the consumer breaks off, and its repeat, deliver what one clean attempt does.
void Chunk(ConstByteSpan stream) {
  const uint32_t flags = stream.size() / 4;
  Recording deliveries[2];
  for (const bool interrupted : {false, true}) {
    RecordingStream target(deliveries[interrupted]);
    target.blocksUntilFailure = interrupted ? stream.size() % 7 : -1;
    int64_t resumePosition = 0;
    do {
      MemoryFile source(Bytes(stream.begin(), stream.end()));
      ChunkNTBackupStream(target, source, flags, nullptr, resumePosition);
    } while (target.TakeError());
  }
  assert(deliveries[0].bytes == deliveries[1].bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto parse : {List, FollowLink, CopySecurity, ReadChanges, Chunk}) {
    try {
      parse({data, size});
    } catch (const Common::Error&) {
    }
  }
  return 0;
}
