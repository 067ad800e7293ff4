/*
 * Checks hash tables that map the MD5 of a chunk to the place where it is stored, and a journal of
 * 32-byte records from which such tables are filled again. Entries and tables are numbered from 1;
 * Find and Update return 0 for a key that is not there. A new journal takes Initialize first, then
 * tables, then chunks for them. On reopening, ExportChunks comes before Initialize, which then
 * appends after the last record kept.
 */
#include "common/md5.h"
#include "resizer/backup/local_journal.h"
#include "resizer/library/errors.h"
#include "support/expect.h"
#include "support/memory_file.h"

namespace resizer {
namespace {

HashEntry Entry(uint32_t key, uint64_t location) {
  return {location, 10, Md5::Of(AsBytes(key))};
}

TEST(HashCollection, FindsEveryKeyAcrossGrowth) {
  HashCollection table;
  EXPECT_EQ(table.Find(Entry(1, 0).key), 0u);
  constexpr uint32_t kCount = 40'000;
  for (uint32_t i = 1; i <= kCount; ++i) {
    ASSERT_EQ(table.FindOrAdd(Entry(i, i)), i);
  }
  for (uint32_t i = 1; i <= kCount; ++i) {
    // The location is not part of the key, so an entry offered with location 0 finds the old
    // number and leaves the stored location as it was.
    ASSERT_EQ(table.FindOrAdd(Entry(i, 0)), i);
    ASSERT_EQ(table.Get(i), Entry(i, i));
  }
  EXPECT_EQ(table.Find(Entry(0, 0).key), 0u);
  EXPECT_THROWS_CODE(table.Get(0), ResizerError::Internal);
  EXPECT_THROWS_CODE(table.Get(kCount + 1), ResizerError::Internal);
}

TEST(HashCollection, KeepsThePreferredPlace) {
  LockedHashCollection table;
  EXPECT_EQ(table.Update(Entry(1, 5)), 0u);
  table.AddOrUpdate({HashEntry::kPlaceholderLocation, 0, Entry(1, 0).key});
  // The placeholder gives way to 100; after that the higher location wins by default, so 50
  // changes nothing and 200 replaces 100.
  for (const auto& [offered, kept] : {std::pair(100, 100), {50, 100}, {200, 200}}) {
    EXPECT_EQ(table.AddOrUpdate(Entry(1, offered)), 1u);
    EXPECT_EQ(table.Get(1), Entry(1, kept));
  }
  table.Update(Entry(1, 7), LockedHashCollection::Prefer::Lower);
  HashEntry wanted = Entry(1, 0);
  EXPECT_TRUE(table.Lookup(wanted));
  EXPECT_EQ(wanted.location, 7u);
}

struct Tables : HashStorageFactory {
  LockedHashCollection& CreateHashTable(const HashTableDescription& description,
                                        uint32_t id) override {
    descriptions.push_back(description);
    // Ids count from 1 and the array from 0; at() throws on a third table.
    return tables.at(id - 1);
  }

  std::vector<HashTableDescription> descriptions;
  std::array<LockedHashCollection, 2> tables;
};

TEST(LocalJournal, ResumesAfterItsLastValidRecord) {
  MemoryFile file;
  LocalJournal first(file.Reopen());
  EXPECT_THROWS_CODE(first.CreateHashTable({}), ResizerError::Internal);
  first.Initialize(7, 100);
  const HashTableDescription description = {4096, 64, false, true};
  EXPECT_EQ(first.CreateHashTable(description), 1u);
  first.AddChunk(1, {0x70, 10, {0xAB}});
  EXPECT_EQ(first.CreateHashTable({}), 2u);
  first.AddChunk(2, Entry(2, 190));
  first.AddChunk(1, Entry(3, 191));
  EXPECT_THROWS_CODE(first.AddChunk(3, {}), ResizerError::Internal);
  EXPECT_THROWS_CODE(first.Initialize(8, 100), ResizerError::Internal);
  EXPECT_EQ(ToHex(ConstByteSpan(file.Data()).first(96)),
            ToHex(FromHex("c1b46487 0700000000000000 6400000000000000 000000000000000000000000"
                          "01000000 00100000 40000000 02000000 00000000000000000000000000000000"
                          "01000000 7000000000000000 0a000000 ab000000000000000000000000000000")));

  // The last chunk ends past the valid length; in the second round its record is cut short instead.
  for (const int64_t validLength : {200, 1000}) {
    LocalJournal second(file.Reopen());
    EXPECT_EQ(second.FindSession(7), 100u);
    EXPECT_EQ(second.FindSession(8), std::nullopt);
    Tables tables;
    // With 200, Entry(3, 191) ends at 191 + 10 = 201 and is dropped, while Entry(2, 190) ends at
    // exactly 200 and stays.
    second.SetValidLength(validLength);
    second.ExportChunks(tables);
    EXPECT_EQ(tables.descriptions, (std::vector<HashTableDescription>{description, {}}));
    EXPECT_EQ(tables.tables[0].GetCount(), 1u);
    EXPECT_EQ(tables.tables[1].Get(1), Entry(2, 190));
    second.Initialize(7, 100);
    EXPECT_EQ(file.Data().size(), 5 * 32u);
    second.AddChunk(2, Entry(4, 0));
    second.Truncate(5 * 32 + 20);
  }
  // The same session with another number than the stored 100 starts the journal over, which leaves
  // just the 32-byte header.
  LocalJournal(file.Reopen()).Initialize(7, 101);
  EXPECT_EQ(file.Data().size(), 32u);
}

}  // namespace
}  // namespace resizer
