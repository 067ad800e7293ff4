/*
 * Decodes hand-written mapping pairs and encodes runs, comparing both with known values. The pairs
 * are wrapped in an attribute first, since Runlist reads them from there.
 */
#include "resizer/ntfs/runlist.h"

#include <tuple>
#include <vector>

#include "support/expect.h"

namespace resizer::ntfs {
namespace {

using Runs = std::vector<std::tuple<uint64_t, uint64_t>>;  // First cluster and length.

Bytes AttributeWith(ConstByteSpan pairs) {
  Bytes bytes = MakeNonResidentAttribute(AttributeType::Data, {}, pairs, 1, 512, 1);
  // Drops whatever follows the pairs, so a list with no terminator runs into the end of the
  // attribute.
  bytes.resize(sizeof(NonResidentHeader) + pairs.size());
  return bytes;
}

Runs Decode(std::string_view hex) {
  Bytes bytes = AttributeWith(FromHex(hex));
  Runlist list(Attribute(bytes), /*clusterCount=*/5000);
  Runs runs;
  while (const auto run = list.GetRun())
    runs.emplace_back(run->lcn, run->length);
  return runs;
}

TEST(NtfsRunlist, HolesLeaveTheDistanceOfTheNextRunAlone) {
  EXPECT_EQ(Decode("31 0A 001000  21 08 FEFF  01 05  11 01 02  00"),
            (Runs{{4096, 10}, {4094, 8}, {kHoleLcn, 5}, {4096, 1}}));
  // A distance of -1 from zero gives the hole's own number, and the next run counts on from there:
  // -1 + 5 = 4.
  EXPECT_EQ(Decode("11 02 FF  11 01 05  00"), (Runs{{kHoleLcn, 2}, {4, 1}}));
}

TEST(NtfsRunlist, MalformedRunsAreRefused) {
  for (const char* hex : {
           "11 00 05 00",                     // No clusters.
           "11 01 05",                        // No terminator.
           "10 05 00",                        // No length.
           "21 02 8713 00",                   // Ends beyond the volume.
           "11 01 FE 00",                     // Begins before it.
           "01 FF 00",                        // A hole of negative length.
           "08 FFFFFFFFFFFFFF7F  01 01  00",  // More VCNs than there are.
       }) {
    EXPECT_THROWS_CODE(Decode(hex), ResizerError::CorruptRunList) << hex;
  }
}

TEST(NtfsRunlist, LargerClustersThatRunsShareCountOnce) {
  // VCNs 0-2, 3-7 and, after a hole, 17-18.
  Bytes bytes = AttributeWith(FromHex("11 03 10  11 05 20  01 09  11 02 20  00"));
  CountingRunlist list(Attribute(bytes), 5000);
  while (list.GetRun()) {
  }
  ClustersBySize counts{};
  list.AddTo(counts);
  // For clusters of 1, 2, 4 and more old ones. At 2, the pairs starting at 0, 2, 4, 6, 16 and 18
  // are touched, which makes 6; VCNs 2 and 3 share a pair across two runs.
  EXPECT_EQ(counts, (ClustersBySize{10, 6, 3, 2, 2, 1, 1, 1}));
}

TEST(NtfsRunlist, TheBuilderJoinsRunsAndStopsAtItsLimit) {
  RunlistBuilder builder(/*maximumSize=*/12);
  for (const auto& [lcn, length] :
       Runs{{128, 100}, {228, 28}, {kHoleLcn, 1}, {kHoleLcn, 2}, {0, 127}}) {
    builder.Add(lcn, length);
  }
  // The first two runs join to 128 clusters, and 128 takes two bytes because 80 alone is negative.
  // The last distance, 0 - 128, fits in one byte.
  const Bytes expected = FromHex("22 8000 8000  01 03  11 7F 80  00");
  EXPECT_EQ(builder.Encode(), expected);
  EXPECT_THROW(builder.Add(500, 1), FullCopyingRequired);
  // The refused run must have left the builder as it was, at 11 bytes. This one lengthens the last
  // run to 128, which costs one more byte.
  builder.Add(127, 1);
  EXPECT_EQ(builder.Size(), 12U);
}

}  // namespace
}  // namespace resizer::ntfs
