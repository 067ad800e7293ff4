/*
 * Splits reads of a stream into stored bytes and a tail of zeros, and leaves it to derived classes
 * to find the stored bytes. The constructor takes the sizes from the row through ReadStreamSizes
 * and refuses negative ones, so the other methods can convert them to unsigned. Read draws on
 * ReadStored, while GetPhysLocation and GetStartSector rest on RunAt.
 */
#include "file/filesys/refs/refs_stream.h"

#include <algorithm>
#include <cstring>

#include "common/arithmetic.h"

namespace refs {

std::optional<StreamSizes> ReadStreamSizes(ByteView value) {
  if (value.size() < 8) {
    return std::nullopt;
  }
  const uint32_t header = value.Read<le32>(0);
  const uint16_t information = value.Read<le16>(4);
  // The 44 bytes demanded cover the last field read below, which ends 0x1C + 8 = 36 bytes in.
  if (information < 8 || uint64_t{information} + 44 > header || header > value.size()) {
    return std::nullopt;
  }
  return StreamSizes{value.Read<le64>(information + 0x0C), value.Read<le64>(information + 0x14),
                     value.Read<le64>(information + 0x1C)};
}

StreamFile::StreamFile(uint32_t sectorSize, ByteView streamValue) : sectorSize_(sectorSize) {
  const std::optional<StreamSizes> sizes = ReadStreamSizes(streamValue);
  if (!sizes) {
    ThrowCorrupted();
  }
  size_ = static_cast<int64_t>(sizes->fileSize);
  validLength_ = static_cast<int64_t>(sizes->validLength);
  // A negative size would make the file read as empty, or as zeros, with success.
  if (size_ < 0 || validLength_ < 0) {
    ThrowCorrupted();
  }
}

void StreamFile::Read(ByteSpan destination, uint64_t offset, uint64_t& done) {
  const auto size = static_cast<uint64_t>(size_);
  if (offset >= size || destination.empty()) {
    return;
  }
  const auto validLength = static_cast<uint64_t>(validLength_);
  uint64_t left = std::min<uint64_t>(destination.size(), size - offset);
  uint8_t* out = destination.data();
  // With size 10000 and valid length 6000, a read of 16384 bytes from 0 copies 6000, zeroes 4000
  // and adds 10000 to done. The loop ends only because ReadStored answers at least one byte.
  while (left != 0 && offset < validLength) {
    const uint64_t part = ReadStored(ByteSpan(out, std::min(left, validLength - offset)), offset);
    done += part;
    out += part;
    offset += part;
    left -= part;
  }
  std::memset(out, 0, left);
  done += left;
}

PhysLocation StreamFile::GetPhysLocation(uint64_t offset) {
  const auto size = static_cast<uint64_t>(size_);
  const auto validLength = static_cast<uint64_t>(validLength_);
  // A sector with both stored bytes and implied zeros has no location that would give the right
  // contents.
  if (validLength < size && validLength % sectorSize_ != 0) {
    throw MakeError(FileError::NotSupported);
  }
  if (offset >= size || offset % sectorSize_ != 0) {
    throw MakeError(FileError::EndOfFile);
  }
  if (offset >= validLength) {
    // UINT64_MAX stands for a range that no sector holds.
    return {UINT64_MAX, DivideRoundingUp(size - offset, sectorSize_)};
  }
  const PhysLocation run = RunAt(offset);
  const uint64_t stored = DivideRoundingUp(std::min(size, validLength) - offset, sectorSize_);
  return {run.firstSector, std::min(stored, run.sectorCount)};
}

uint64_t StreamFile::GetStartSector() {
  if (size_ < 1 || validLength_ < 1) {
    throw MakeError(FileError::NotSupported);
  }
  return RunAt(0).firstSector;
}

void StreamFile::Write(ConstByteSpan /*source*/, uint64_t /*offset*/, uint64_t& /*done*/) {
  throw MakeError(FileError::ReadOnly);
}

void StreamFile::Truncate(uint64_t /*size*/) {
  throw MakeError(FileError::ReadOnly);
}

void StreamFile::SetTime(const EntryTimes& /*times*/) {
  throw MakeError(FileError::ReadOnly);
}

}  // namespace refs
