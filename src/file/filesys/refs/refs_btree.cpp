#include <algorithm>
#include <cstddef>
#include <cstring>
#include <ranges>

#include "file/filesys/refs/refs_comparisons.h"
#include "file/filesys/refs/refs_driver.h"

namespace refs {
namespace {

// What the extra bytes after a buffer remember: the length of the checksum last computed over the
// node that starts there (0 for none), then its value.
constexpr size_t kExtentEntryMin = 24;

struct ChecksumCache {
  uint8_t length;
  std::array<uint8_t, 7> reserved;
  le64 value;
};
static_assert(sizeof(ChecksumCache) == 16);

// An extent entry, checked against the node's data.
ByteView ExtentEntry(const TreeNode& node, uint32_t index) {
  const ByteView entry = node.GetEntry(index);
  if (entry.size() < kExtentEntryMin) {
    ThrowCorrupted();
  }
  const uint16_t length = entry.Read<le16>(0x0A);
  if (length < kExtentEntryMin || length > entry.size()) {
    ThrowCorrupted();
  }
  return entry.Sub(0, length);
}

// Extent leaves hold no rows, so only the flags word that a row would have is looked at.
bool IsExtentBranch(const TreeNode& node) {
  return node.RowCount() != 0 &&
         (node.GetEntry(node.RowCount() - 1).Read<le16>(offsetof(RowHeader, flags)) &
          RowHeader::kLastOfBranch) != 0;
}

// The last file cluster that the child of an extent branch row covers.
uint64_t LastCoveredCluster(const TreeNode::Row& row) {
  if (row.key.size() != 2 * sizeof(le64)) {
    ThrowCorrupted();
  }
  return row.key.Read<le64>(0) + row.key.Read<le64>(8) - 1;
}

}  // namespace

uint64_t ReFSDriver::CachedChecksum(const Buffer& holder, ChecksumKind kind, ConstByteSpan data) {
  const MutableByteView cache(holder.Extra());
  const uint8_t length = kind == ChecksumKind::Crc32c ? 4 : 8;
  auto remembered = cache.Read<ChecksumCache>();
  if (remembered.length != length) {
    remembered = {};
    remembered.length = length;
    remembered.value = ComputeChecksum(kind, data);
    cache.Write(0, remembered);
  }
  return remembered.value;
}

ReFSDriver::BTreeIterator::BTreeIterator(ReFSDriver& driver, const ObjectId& tree)
    : TreeWalk(tree), driver_(driver) {}

ReFSDriver::BTreeIterator::BTreeIterator(ReFSDriver& driver, const ObjectId& tree,
                                         ByteView embeddedRoot)
    : BTreeIterator(driver, tree) {
  Level& root = Root();
  root.copy.assign(embeddedRoot.begin(), embeddedRoot.end());
  root.node.emplace(ByteView(root.copy));
}

ReFSDriver::BTreeIterator::BTreeIterator(const BTreeIterator& holder, ByteView embeddedRoot)
    : BTreeIterator(holder.driver_, holder.Tree(), embeddedRoot) {}

void ReFSDriver::BTreeIterator::LoadRoot(const PageReference& reference) {
  Reset();
  Load(Root(), reference);
}

void ReFSDriver::BTreeIterator::Load(Level& level, const PageReference& reference) {
  const std::vector<uint64_t> clusters = driver_.Containers().Locate(reference);
  if (clusters.empty()) {
    ThrowCorrupted();
  }
  const uint32_t clusterSize = driver_.ClusterSize();
  const uint64_t sectorsPerCluster = clusterSize / driver_.SectorSize();
  const bool contiguous = std::ranges::equal(
      clusters, std::views::iota(clusters.front(), clusters.front() + clusters.size()));

  level.node.reset();
  ByteView block;
  Buffer cacheHolder;
  if (contiguous) {
    level.copy.clear();
    level.buffer = driver_.GetExactBuffer(clusters.front() * sectorsPerCluster,
                                          clusters.size() * sectorsPerCluster);
    block = level.buffer.View();
    cacheHolder = level.buffer;
  } else {
    level.buffer = {};
    level.copy.assign(clusters.size() * clusterSize, 0);
    Buffer first;
    for (size_t i = 0; i < clusters.size(); ++i) {
      Buffer part = driver_.ReadCluster(clusters[i]);
      std::memcpy(level.copy.data() + i * clusterSize, part.Data().data(), clusterSize);
      if (i == 0) {
        first = std::move(part);
      }
    }
    block = ByteView(level.copy);
    cacheHolder = std::move(first);
  }

  if (!IsTreePage(block.Span(), reference, Tree())) {
    ThrowCorrupted();
  }
  const std::optional<ChecksumKind> kind = ChecksumKindOf(reference);
  if (!kind) {
    ThrowCorrupted();
  }
  if (CachedChecksum(cacheHolder, *kind, block.Span()) != reference.checksum) {
    ThrowCorrupted();
  }

  level.address = reference.clusters[0];
  level.node.emplace(block.From(sizeof(PageHeader)));
  level.position = 0;
}

void ReFSDriver::BTreeIterator::Descend(const TreeNode::Row& row) {
  if (row.value.size() != sizeof(PageReference)) {
    ThrowCorrupted();
  }
  const auto reference = row.value.Read<PageReference>();
  RefuseAncestor(reference.clusters[0]);
  auto child = std::make_unique<Level>();
  Load(*child, reference);
  Push(std::move(child));
}

void ReFSDriver::BTreeIterator::DescendExtents(Level& level) {
  const TreeNode& node = *level.node;
  const TreeNode::Row row = node.GetRow(level.position - 1);
  Descend(row);
}

std::optional<ByteView> ReFSDriver::BTreeIterator::FindExtent(uint64_t fileCluster) {
  Reset();
  for (;;) {
    Level* level = &Deepest();
    const TreeNode& node = NodeOf(*level);
    if (node.RowCount() == 0) {
      return std::nullopt;
    }
    uint32_t low = 0;
    uint32_t high = node.RowCount() - 1;
    if (!IsExtentBranch(node)) {
      while (low < high) {
        const uint32_t middle = low + (high - low) / 2;
        const ByteView entry = ExtentEntry(node, middle);
        const uint64_t first = entry.Read<le64>(0x0C);
        const uint64_t count = entry.Read<le32>(0x14);
        if (fileCluster < first) {
          high = middle;
        } else if (fileCluster - first < count) {
          low = middle;
          break;
        } else {
          low = middle + 1;
        }
      }
      level->position = low + 1;
      const ByteView entry = ExtentEntry(node, low);
      const uint64_t first = entry.Read<le64>(0x0C);
      const uint64_t count = entry.Read<le32>(0x14);
      if (fileCluster >= first && fileCluster - first < count) {
        return entry;
      }
      return std::nullopt;
    }
    while (low < high) {
      const uint32_t middle = low + (high - low) / 2;
      const uint64_t last = LastCoveredCluster(node.GetRow(middle));
      if (fileCluster == last) {
        low = middle;
        break;
      }
      if (fileCluster > last) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    level->position = low + 1;
    DescendExtents(*level);
  }
}

std::optional<ByteView> ReFSDriver::BTreeIterator::NextExtent() {
  for (;;) {
    Level& level = Deepest();
    const TreeNode& node = NodeOf(level);
    if (level.position < node.RowCount()) {
      if (!IsExtentBranch(node)) {
        return ExtentEntry(node, level.position++);
      }
      ++level.position;
      DescendExtents(level);
      continue;
    }
    if (!Ascend()) {
      return std::nullopt;
    }
  }
}

}  // namespace refs
