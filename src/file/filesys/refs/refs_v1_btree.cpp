#include <algorithm>

#include "file/filesys/refs/refs_comparisons.h"
#include "file/filesys/refs/refs_v1_driver.h"

namespace refs {
namespace {

void Require(bool sound) {
  if (!sound) {
    ThrowCorrupted();
  }
}

}  // namespace

ReFSv1Driver::BTreeIterator::BTreeIterator(ReFSv1Driver& driver, const ObjectId& tree)
    : driver_(driver), tree_(tree) {
  levels_.push_back(std::make_unique<Level>());
}

ReFSv1Driver::BTreeIterator::BTreeIterator(ReFSv1Driver& driver, const ObjectId& tree,
                                           Buffer holder, ByteView embeddedRoot)
    : BTreeIterator(driver, tree) {
  Level& root = *levels_.front();
  root.page = std::move(holder);
  root.node.emplace(TreeNode::Version1(embeddedRoot));
}

void ReFSv1Driver::BTreeIterator::LoadRoot(const v1::PageReference& reference) {
  Reset();
  Load(*levels_.front(), reference);
}

void ReFSv1Driver::BTreeIterator::Load(Level& level, const v1::PageReference& reference) {
  const uint64_t number = reference.page;
  Require(number != 0 && number < driver_.UsablePages() &&
          reference.checksumKind == v1::kPageChecksumKind &&
          reference.checksumLength == sizeof(uint64_t));
  level.node.reset();
  level.page = driver_.GetPages(number);
  const ByteView page = level.page.View();
  const auto header = page.Read<v1::PageHeader>();
  Require(header.page == number && header.tree == tree_);
  ValidateCrc64(level.page, reference.checksum);
  level.number = number;
  level.node.emplace(TreeNode::Version1(page.From(sizeof(v1::PageHeader))));
  level.position = 0;
}

const TreeNode& ReFSv1Driver::BTreeIterator::NodeOf(const Level& level) const {
  Require(level.node.has_value());
  return *level.node;
}

void ReFSv1Driver::BTreeIterator::Descend(const TreeNode::Row& row) {
  Require(row.value.size() == sizeof(v1::PageReference));
  const auto reference = row.value.Read<v1::PageReference>();
  // A node that names one of its ancestors would lead the walk round for ever.
  for (const auto& level : levels_) {
    Require(level->number != reference.page);
  }
  auto child = std::make_unique<Level>();
  Load(*child, reference);
  levels_.push_back(std::move(child));
}

void ReFSv1Driver::BTreeIterator::Reset() {
  levels_.resize(1);
  levels_.front()->position = 0;
}

std::optional<TreeNode::Row> ReFSv1Driver::BTreeIterator::Find(const Comparison& compare) {
  Reset();
  for (;;) {
    Level& level = *levels_.back();
    const TreeNode& node = NodeOf(level);
    if (node.RowCount() == 0) {
      return std::nullopt;
    }
    const uint32_t low = SearchNode(node, compare);
    level.position = low + 1;
    const TreeNode::Row row = node.GetRow(low);
    if (!node.IsBranch()) {
      return compare(row.key) == 0 ? std::optional(row) : std::nullopt;
    }
    Descend(row);
  }
}

std::optional<TreeNode::Row> ReFSv1Driver::BTreeIterator::Next() {
  for (;;) {
    Level& level = *levels_.back();
    const TreeNode& node = NodeOf(level);
    if (level.position < node.RowCount()) {
      const TreeNode::Row row = node.GetRow(level.position++);
      if (!node.IsBranch()) {
        return row;
      }
      Descend(row);
      continue;
    }
    if (levels_.size() == 1) {
      return std::nullopt;
    }
    levels_.pop_back();
  }
}

std::optional<TreeNode::Row> ReFSv1Driver::BTreeIterator::FindKeyLinear(ConstByteSpan key) {
  Reset();
  while (const std::optional<TreeNode::Row> row = Next()) {
    if (std::ranges::equal(row->key.Span(), key)) {
      return row;
    }
  }
  return std::nullopt;
}

}  // namespace refs
