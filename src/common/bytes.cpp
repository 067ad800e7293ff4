#include "common/bytes.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "common/arithmetic.h"

void Append(Bytes& bytes, ConstByteSpan tail) {
  bytes.insert(bytes.end(), tail.data(), tail.data() + tail.size());
}

void CopyBytes(ByteSpan target, ConstByteSpan source) {
  assert(source.size() <= target.size());
  if (!source.empty()) {
    std::memmove(target.data(), source.data(), source.size());
  }
}

void FillBytes(ByteSpan target, uint8_t value) {
  if (!target.empty()) {
    std::memset(target.data(), value, target.size());
  }
}

bool EqualBytes(ConstByteSpan left, ConstByteSpan right) {
  return left.size() == right.size() &&
         (left.empty() || std::memcmp(left.data(), right.data(), left.size()) == 0);
}

bool IsAllZero(ConstByteSpan bytes) {
  return bytes.empty() ||
         (bytes[0] == 0 && EqualBytes(bytes.first(bytes.size() - 1), bytes.subspan(1)));
}

AlignedBuffer::AlignedBuffer(size_t size, size_t alignment) {
  alignment = alignment == 0 ? 1 : alignment;
  // calloc leaves the pages of a large buffer untouched until they are used.
  if (size <= SIZE_MAX - alignment) {
    block_.reset(std::calloc(size + alignment, 1));
  }
  if (!block_) {
    throw std::bad_alloc();
  }
  const auto address = reinterpret_cast<uintptr_t>(block_.get());
  bytes_ = {static_cast<uint8_t*>(block_.get()) + (AlignUp(address, alignment) - address), size};
}

AlignedBuffer::AlignedBuffer(AlignedBuffer&& other) noexcept
    : block_(std::move(other.block_)), bytes_(std::exchange(other.bytes_, {})) {}

AlignedBuffer& AlignedBuffer::operator=(AlignedBuffer&& other) noexcept {
  block_ = std::move(other.block_);
  bytes_ = std::exchange(other.bytes_, {});
  return *this;
}

void AlignedBuffer::Free::operator()(void* block) const {
  std::free(block);
}
