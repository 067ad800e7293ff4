// The records that go to a driver's control device. The driver reads and writes the buffers whose
// addresses they hold, in the calling process.
#pragma once

#include <cstdint>

namespace Kernel {

inline constexpr uint32_t kDriverFuncControlCode = 0x80212407;
inline constexpr uint32_t kIntFuncControlCode = 0x8021240B;

// A function of the particular driver.
struct DriverFuncRequest {
  uint32_t function;
  uint32_t reserved1;
  uint32_t inputSize;
  uint32_t reserved2;
  const void* input;
  uint32_t outputSize;
  uint32_t reserved3;
  void* output;
  uint64_t reserved4;
};
static_assert(sizeof(DriverFuncRequest) == 48);

// The functions that every driver of the framework has, each with its parameter block.
enum IntFunc : uint32_t {
  INTFUNC_CLOSEOBJECT = 1,                 // The driver's reference.
  INTFUNC_GETOBJECT = 6,                   // GetObjectBlock.
  INTFUNC_REGISTERCALLBACKSEMAPHORE = 12,  // The driver's reference; released once per request.
  INTFUNC_GETCALLBACKBASICINFO = 13,       // CallbackInfoBlock.
  INTFUNC_GETCALLBACKINDATA = 14,          // CallbackInputBlock.
  INTFUNC_REPORTCALLBACKSTATUS = 15,       // CallbackStatusBlock.
};

struct IntFuncRequest {
  IntFunc function;
  uint32_t reserved1;
  void* block;
  uint32_t blockSize;
  uint32_t reserved2;
};
static_assert(sizeof(IntFuncRequest) == 24);

struct GetObjectBlock {
  void* handle;
  uint64_t reference;  // Answer.
};
static_assert(sizeof(GetObjectBlock) == 16);

// All of it is the answer.
struct CallbackInfoBlock {
  uint64_t requestId;  // 0 when none waits.
  uint32_t function;
  uint32_t reserved1;
  uint32_t inputSize;
  uint32_t reserved2;
  uint32_t outputSize;
  uint32_t reserved3;
};
static_assert(sizeof(CallbackInfoBlock) == 32);

struct CallbackInputBlock {
  uint64_t requestId;
  uint32_t inputSize;
  uint32_t reserved;
  void* input;
};
static_assert(sizeof(CallbackInputBlock) == 24);

struct CallbackStatusBlock {
  uint64_t requestId;
  uint32_t status;
  uint32_t reserved1;
  uint32_t outputSize;
  uint32_t reserved2;
  const void* output;
};
static_assert(sizeof(CallbackStatusBlock) == 32);

}  // namespace Kernel
