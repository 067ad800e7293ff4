/*
 * Loads and checks the nodes of version 1 trees for the shared walk. A walk starts either from
 * LoadRoot or from a root embedded in another iterator's row, and Descend loads each further node
 * through Load.
 */
#include "file/filesys/refs/refs_comparisons.h"
#include "file/filesys/refs/refs_v1_driver.h"

namespace refs {

ReFSv1Driver::BTreeIterator::BTreeIterator(ReFSv1Driver& driver, const ObjectId& tree)
    : TreeWalk(tree), driver_(driver) {}

ReFSv1Driver::BTreeIterator::BTreeIterator(const BTreeIterator& holder, ByteView embeddedRoot)
    : BTreeIterator(holder.driver_, holder.Tree()) {
  Level& root = Root();
  // Sharing the holder's buffer keeps the embedded bytes in place after the holder moves on.
  root.buffer = holder.Deepest().buffer;
  root.node.emplace(TreeNode::Version1(embeddedRoot));
}

void ReFSv1Driver::BTreeIterator::LoadRoot(const v1::PageReference& reference) {
  Reset();
  Load(Root(), reference);
}

void ReFSv1Driver::BTreeIterator::Load(Level& level, const v1::PageReference& reference) {
  const uint64_t number = reference.page;
  RequireSound(number != 0 && number < driver_.UsablePages() &&
               reference.checksumKind == v1::kPageChecksumKind &&
               reference.checksumLength == sizeof(uint64_t));
  // The node points into the buffer, so it goes before the buffer is replaced.
  level.node.reset();
  level.buffer = driver_.GetPages(number);
  const ByteView page = level.buffer.View();
  const auto header = page.Read<v1::PageHeader>();
  // The page must name its own number and this tree, which catches a reference that leads to
  // another tree's page.
  RequireSound(header.page == number && header.tree == Tree());
  ValidateCrc64(level.buffer, reference.checksum);
  level.address = number;
  level.node.emplace(TreeNode::Version1(page.From(sizeof(v1::PageHeader))));
  level.position = 0;
}

void ReFSv1Driver::BTreeIterator::Descend(const TreeNode::Row& row) {
  RequireSound(row.value.size() == sizeof(v1::PageReference));
  const auto reference = row.value.Read<v1::PageReference>();
  RefuseAncestor(reference.page);
  auto child = std::make_unique<Level>();
  // The child joins the stack only once it has loaded, so a failed check leaves the levels as they
  // were.
  Load(*child, reference);
  Push(std::move(child));
}

}  // namespace refs
