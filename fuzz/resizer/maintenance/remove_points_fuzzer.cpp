// Removes points of the input, read as a disk image, and frees what they alone held; sometimes all
// unreferenced space at once. The archive answers the last clean-up's position with the end of one
// of the lists that it holds, so that the older list is read as well, and frees a range by zeroing
// it; sometimes it also tells which of its blocks hold data. Any error is fine, but after a removal
// or a clean-up that succeeds an archive that opened before must open again, with the points that
// were kept, and every partition of theirs that read before must read the same.
#include <algorithm>
#include <cassert>
#include <map>
#include <optional>

#include "any_dedup_source.h"
#include "backup/archive_control.h"
#include "common/byte_view.h"
#include "file/control.h"
#include "resizer/backup/builder/image_builder.h"
#include "resizer/backup/image_format.h"
#include "resizer/backup/image_reader.h"
#include "resizer/library/progress.h"
#include "support/image/made_archive.h"
#include "support/memory_file.h"

namespace {

using namespace resizer;

constexpr std::u16string_view kPassword = u"secret";
constexpr uint64_t kMostSectors = 4096;

const std::vector<Bytes>& MadeArchives() {
  static const std::vector<Bytes> made = {
      MakeArchive({.points = 3}),
      MakeArchive({.points = 3, .withExtraFile = false, .newSectors = 256}),
      MakeArchive({.points = 2,
                   .password = std::u16string(kPassword),
                   .encryption = {.algorithm = Crypto::Algorithm::Aes128,
                                  .recipients = {{{}, kPassword}}}}),
  };
  return made;
}

// The ends of the lists that the archive holds, found by their trailers' magic.
std::vector<uint64_t> ListEnds(const Bytes& archive) {
  std::vector<uint64_t> ends;
  const le32 magicValue(TrailerFooter::kMagic);
  const ConstByteSpan magic = AsBytes(magicValue);
  for (auto at = archive.begin();
       (at = std::search(at, archive.end(), magic.begin(), magic.end())) != archive.end();) {
    at += magic.size();
    ends.push_back(static_cast<uint64_t>(at - archive.begin()));
  }
  return ends;
}

// How much of each block holds data, where a unit that is all zeros takes no space.
void AnswerAllocation(const Bytes& data, AllocationInfoRequest& request) {
  constexpr int64_t kUnit = 4096;
  constexpr int64_t kBlock = 16 * kUnit;
  const auto size = static_cast<int64_t>(data.size());
  const int64_t start = std::clamp<int64_t>(request.position, 0, size);
  request.allocationUnit = kUnit;
  request.block = kBlock;
  request.allocated.clear();
  for (int64_t block = start; block < size; block += kBlock) {
    uint64_t used = 0;
    for (int64_t unit = block; unit < std::min(block + kBlock, size); unit += kUnit) {
      const int64_t end = std::min(unit + kUnit, size);
      if (!std::all_of(data.begin() + unit, data.begin() + end, [](uint8_t b) { return b == 0; })) {
        used += static_cast<uint64_t>(end - unit);
      }
    }
    request.allocated.push_back(used);
  }
  request.position = std::max(size, request.position);
}

// A container that keeps the archive in a sparse file, or in one that cannot tell what it holds.
void AnswerAsAContainer(MemoryFile& file, uint64_t lastCleanUp, bool sparseFile) {
  file.onControl = [lastCleanUp, sparseFile](MemoryFile& self, ControlRequest& request) {
    if (auto* allocation = request.As<AllocationInfoRequest>()) {
      if (sparseFile) {
        AnswerAllocation(self.Data(), *allocation);
      }
      return sparseFile;
    }
    if (auto* mark = request.As<backupmedia::GetSparseMarkRequest>()) {
      mark->mark = lastCleanUp;
      return true;
    }
    if (auto* sparse = request.As<SparseDataRequest>()) {
      Bytes& data = self.Data();
      const uint64_t begin = std::min<uint64_t>(sparse->offset, data.size());
      const uint64_t end = begin + std::min<uint64_t>(sparse->length, data.size() - begin);
      std::fill(data.begin() + static_cast<ptrdiff_t>(begin),
                data.begin() + static_cast<ptrdiff_t>(end), uint8_t{0});
      return true;
    }
    return request.As<backupmedia::SetSparseMarkRequest>() != nullptr;
  };
}

struct Contents {
  uint32_t items = 0;
  // Each partition that reads, whole, by its string id.
  std::map<std::string, Bytes> partitions;
};

std::optional<Contents> Read(const Bytes& archive) {
  AnyDedupSource source;
  std::unique_ptr<BackupImageReader> reader;
  if (CreateBackupImageReader(std::make_unique<MemoryFile>(archive), reader)) {
    return std::nullopt;
  }
  BoundedOpener opener(*reader);
  if (Crypto::SetPassword(opener, kPassword)) {
    return std::nullopt;
  }
  Contents contents{reader->GetItemCount(), {}};
  reader->SetDedupSource(&source);
  for (uint32_t index = 0; index < reader->GetItemCount(); ++index) {
    std::string strid;
    std::unique_ptr<VirtualPartitionImage> partition;
    if (reader->GetItemType(index) != ImageItemType::Partition ||
        reader->IndexToStrid(index, strid) ||
        reader->GetVirtualPartition(index, partition, /*preload=*/false) ||
        partition->GetSectorCount() > kMostSectors) {
      continue;
    }
    Bytes content(partition->GetSectorCount() * partition->GetBlockSize());
    if (!partition->ReadSectors(0, content)) {
      contents.partitions[strid] = std::move(content);
    }
  }
  return contents;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Bytes input = ArchiveFromInput({data, size}, MadeArchives);
  // Which points go, which list the last clean-up left, and how much is worth freeing.
  const uint8_t choice = size == 0 ? 0 : data[size - 1];
  const std::vector<uint64_t> ends = ListEnds(input);
  MemoryFile archive(input);
  // The builder's own handle answers as the container.
  std::unique_ptr<MemoryFile> handle = archive.Reopen();
  AnswerAsAContainer(*handle, ends.empty() || choice % 4 == 0 ? 0 : ends[choice % ends.size()],
                     size >= 2 && data[size - 2] % 2 == 1);

  std::unique_ptr<BackupImageBuilder> builder;
  if (CreateBackupImageBuilder(std::move(handle), nullptr, builder)) {
    return 0;
  }
  BoundedOpener opener(*builder);
  if (Crypto::SetPassword(opener, kPassword)) {
    return 0;
  }
  BackupImageBuilder::Parameters parameters = builder->GetParameters();
  parameters.releaseThreshold = choice % 3 * 10;
  builder->SetParameters(parameters);
  // Frees all unreferenced space at once, which removes nothing.
  const bool sparse = choice % 7 == 0;

  const auto& list = dynamic_cast<const ImageList&>(*builder);
  std::vector<uint32_t> removed;
  std::vector<std::string> kept;
  for (uint32_t index = 0, point = 0; index < list.ItemCount(); index = list.NextPoint(index)) {
    const bool removes =
        !sparse && list.Find<PointInTime>(index) != nullptr && (choice >> (point++ % 8) & 1) != 0;
    if (removes) {
      removed.push_back(index);
      continue;
    }
    for (uint32_t member = index; member < list.NextPoint(index); ++member) {
      kept.emplace_back();
      (void)builder->IndexToStrid(member, kept.back());
    }
  }
  const std::optional<Contents> before = Read(input);
  struct : ProgressSink {
    void OnProgress(uint32_t, uint32_t, uint64_t, uint64_t) override {}
  } sink;
  if (sparse ? builder->ForceSparse() : builder->RemovePoints(removed, &sink)) {
    return 0;
  }
  builder.reset();

  if (!before) {
    return 0;
  }
  const std::optional<Contents> after = Read(archive.Data());
  assert(after && after->items == kept.size());
  for (const std::string& strid : kept) {
    if (before->partitions.contains(strid)) {
      assert(after->partitions.contains(strid) &&
             after->partitions.at(strid) == before->partitions.at(strid));
    }
  }
  return 0;
}
