/*
 * Cuts a volume out of a test disk into an image, then judges it from several sides: damage tools,
 * the processor's own reading, manifests and path lookups. Failures are reported through test
 * expectations or an assertion result, so a caller can go on after one.
 */
#include "resizer/ntfs/checks.h"

std::unique_ptr<NtfsImage> ImageOf(const TestDisk& disk, const PartitionInformation& record,
                                   bool wholePartition) {
  const uint64_t sectors = wholePartition ? record.partitionSectors : record.fsSectors;
  return std::make_unique<NtfsImage>(
      disk.Peek(record.startSector * record.sectorSize, sectors * record.sectorSize));
}

PartitionInformation ExpectSound(const NtfsImage& image, uint32_t sectorSize) {
  EXPECT_EQ(image.FindDamage(), "");
  TestDisk disk(image.Path(), sectorSize);
  PartitionInformation record;
  EXPECT_OK(ErrorThrownBy([&] { record = CheckedNtfs(disk); }));
  EXPECT_EQ(record.conditionFlags, 0U);
  // The disk is local to this call, so the answer must not carry a pointer to it.
  record.drive = nullptr;
  return record;
}

testing::AssertionResult SameFiles(const NtfsImage::Manifest& actual,
                                   const NtfsImage::Manifest& expected) {
  for (const auto& [path, details] : expected) {
    const auto found = actual.find(path);
    if (found == actual.end())
      return testing::AssertionFailure() << path << " is missing";
    if (found->second != details) {
      return testing::AssertionFailure()
             << path << " is" << found->second << "instead of" << details;
    }
  }
  // The first pass cannot see paths that only the actual volume has.
  for (const auto& [path, details] : actual) {
    if (!expected.contains(path))
      return testing::AssertionFailure() << path << " is extra";
  }
  return testing::AssertionSuccess();
}

void ExpectNamesAreFound(const NtfsImage& image, const NtfsImage::Manifest& manifest, size_t step) {
  std::string command = "true";
  size_t count = 0;
  for (const auto& [path, details] : manifest) {
    // The counter also moves on for directories, so with step 3 a directory at position 3 is
    // skipped, not replaced. A step of 0 would divide by zero.
    if (count++ % step == 0 && details.find("FILE_ATTRIBUTE_DIRECTORY") == std::string::npos) {
      command += " && ntfscat " + Quote(image.Path()) + " " + Quote(path) + " >/dev/null";
    }
  }
  const ToolResult result = RunTool(command);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
}
