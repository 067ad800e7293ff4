// Driving the NTFS processor from tests, the fuzz target and benchmarks.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "resizer/generic/file_enumerator.h"
#include "resizer/generic/operations.h"
#include "support/disk/test_disk.h"

// 2 MiB with clusters of 1 KiB; tests/data/ntfs/make_processor_sample.py shows what is on it.
std::unique_ptr<TestDisk> NtfsSampleDisk();

// Also registers the processor. No `sectors` means up to the end of the disk.
PartitionInformation NtfsPartition(Fdisk::SimpleDisk& disk, uint64_t start = 0,
                                   uint64_t sectors = 0);
// The same after a full read.
PartitionInformation CheckedNtfs(Fdisk::SimpleDisk& disk, uint64_t start = 0, uint64_t sectors = 0);

class Selector final : public resizer::FileEnumerator {
 public:
  using Function = std::function<resizer::FileSelection(const std::string& path, BackupFileInfo&)>;

  explicit Selector(Function function) : function_(std::move(function)) {}
  resizer::FileSelection Select(BackupFileInfo& item) override;

 private:
  Function function_;
};

// The filter that keeps the accepted paths, trimmed as an archive stores it.
resizer::Bitmap FilterKeeping(Fdisk::SimpleDisk& disk,
                              const std::function<bool(const std::string& path)>& accept);
