/*
 * Checks the allocation tree, which maps runs of keys to runs of values, against a plain array
 * with one value per key. The tree keeps its nodes in an in-memory store that also polices their
 * use: each block is written once and freed once. After every round the tree is flushed and read
 * back through a snapshot.
 */
#include "backup/container_tree.h"

#include <map>

#include "support/expect.h"

namespace backupmedia {
namespace {

class MemoryStore : public NodeStore {
 public:
  // Numbers only go up and are never reused. An empty entry marks a block as allocated but not yet
  // written.
  uint64_t AllocateBlock() override { return blocks.try_emplace(next_++).first->first; }
  void FreeBlock(uint64_t block) override { EXPECT_EQ(blocks.erase(block), 1u); }
  void ReadBlock(ByteSpan buffer, uint64_t block) override { CopyBytes(buffer, blocks.at(block)); }
  void WriteBlock(ConstByteSpan buffer, uint64_t block) override {
    EXPECT_TRUE(blocks.at(block).empty()) << "a node is overwritten in place";
    Append(blocks.at(block), buffer);
  }

  std::map<uint64_t, Bytes> blocks;

 private:
  uint64_t next_ = 3;
};

// Nodes far smaller than any container's give a depth that a container would need gigabytes for.
TEST(AllocationTree, GrowsDeepAndShrinksToNothingWithoutLosingARunOrABlock) {
  constexpr uint64_t kKeys = 6000;
  MemoryStore store;
  AllocationTree tree(store, {32, kKeys, 3, 1ull << 62}, Bytes(AllocationTree::kMinRootAreaSize));
  std::vector<uint64_t> model(kKeys);
  // A value of 0 unmaps the run; otherwise the values count up along with the keys.
  const auto modify = [&](backupmedia::Run run) {
    run.length = std::min(run.length, kKeys - run.key);
    tree.Modify(run);
    for (uint64_t i = 0; i < run.length; ++i)
      model[run.key + i] = run.value ? run.value + i : 0;
  };

  TestRandom random(1);
  uint8_t depth = 0;
  for (int round = 0; round < 40; ++round) {
    for (int i = 0; i < 300; ++i) {
      modify({random.Below(kKeys), random.Between(3, 1ull << 50), random.Between(1, 4)});
    }
    modify({round % 5 == 0 ? 0 : random.Below(kKeys), 0, random.Below(kKeys / 3)});
    tree.Flush();
    depth = std::max(depth, tree.SaveRoot()[0]);
    // Every other round goes on from the stored tree instead of the one in memory.
    if (round % 2 == 0)
      tree = tree.Snapshot();

    AllocationTree stored = tree.Snapshot();
    for (uint64_t key = 0; key < kKeys;) {
      const auto run = stored.Find(key, kKeys - key);
      for (uint64_t i = 0; i < run.length; ++i, ++key) {
        ASSERT_EQ(model[key], run.value ? run.value + i : 0) << "round " << round;
      }
    }
  }
  EXPECT_GE(depth, 3);

  modify({0, 0, kKeys});
  tree.Flush();
  EXPECT_TRUE(IsAllZero(tree.SaveRoot()));
  // A block left here would be one that the tree had lost.
  EXPECT_TRUE(store.blocks.empty());

  // The last run closes the gap between the other two.
  for (const uint64_t key : {0, 20, 10})
    modify({key, 100 + key, 10});
  EXPECT_EQ(tree.Find(0, kKeys), (backupmedia::Run{0, 100, 30})) << "adjoining runs merge";
}

}  // namespace
}  // namespace backupmedia
