// The body of a driver's fuzz target:
//
//   extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
//     ExerciseVolume(CreateFATDriver, *UnpackVolume({data, size}), /*write=*/true);
//     return 0;
//   }
#pragma once

#include <memory>

#include "file/filesys/mount_handler.h"
#include "support/disk/test_disk.h"

// A volume without its zeros, small enough for a corpus. Any bytes unpack to some disk.
Bytes PackVolume(const TestDisk& disk);
std::unique_ptr<TestDisk> UnpackVolume(ConstByteSpan packed);

// Asks an entry every question that it answers, ignoring the errors.
void AskEverything(i_dir::iterator& entry);

// Mounts the disk if the driver accepts it, then lists, reads and backs up a bounded part of its
// tree and, with `write`, changes some of it. Every error is ignored.
void ExerciseVolume(DriverFactory factory, Fdisk::SimpleDisk& disk, bool write = false);
