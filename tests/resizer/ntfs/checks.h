// Judging a volume that the processor wrote.
#pragma once

#include <memory>

#include "resizer/library/errors.h"
#include "support/expect.h"
#include "support/ntfs/ntfs_image.h"
#include "support/ntfs_processor/harness.h"

// The file system that `record` describes, in an image of its own.
std::unique_ptr<NtfsImage> ImageOf(const TestDisk& disk, const PartitionInformation& record,
                                   bool wholePartition = true);

// The tools' check, and our own full read for the MFT bitmap and the indexes. Answers its findings.
PartitionInformation ExpectSound(const NtfsImage& image, uint32_t sectorSize = 512);

// Names the first paths that differ, where EXPECT_EQ would print both manifests whole.
testing::AssertionResult SameFiles(const NtfsImage::Manifest& actual,
                                   const NtfsImage::Manifest& expected);

// Looks every path up through the indexes.
void ExpectNamesAreFound(const NtfsImage& image, const NtfsImage::Manifest& manifest, size_t step);
