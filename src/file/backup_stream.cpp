#include "file/backup_stream.h"

#include <algorithm>
#include <new>

std::unique_ptr<raw_data> file_backup_raw_data_factory::Create(uint64_t size, uint64_t alignment) {
  alignment = std::max<uint64_t>(alignment, 1);
  const uint64_t capacity = size + (alignment - 1);
  if (capacity < size) {
    return nullptr;
  }
  try {
    auto block = std::make_unique<raw_data>();
    block->buffer = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    block->size = size;
    const auto address = reinterpret_cast<uintptr_t>(block->buffer.get());
    block->offset = (alignment - address % alignment) % alignment;
    block->capacity = capacity;
    return block;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::unique_ptr<raw_data> CreateRawData(file_backup_raw_data_factory& factory, ConstByteSpan data) {
  auto block = factory.Create(data.size());
  if (block) {
    std::ranges::copy(data, block->Data().begin());
  }
  return block;
}
