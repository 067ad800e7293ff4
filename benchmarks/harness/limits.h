// Helpers of the limit rows, which time the bare I/O of a case's work with standard tools.
#pragma once

#include <cstdint>
#include <string>

// The bytes of the blocks in which two files differ; a block that only one of them has counts
// too.
uint64_t ChangedBytes(const std::string& before, const std::string& after, size_t blockSize = 4096);
