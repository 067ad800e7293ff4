#include "kernel/win/framework/status.h"

namespace Kernel::General::Error {
namespace {

constexpr uint32_t kUnexpected = 0x8000FFFF;
constexpr uint32_t kFacilityMask = 0x1FFF0000;
constexpr uint32_t kWin32Facility = 0x00070000;

}  // namespace

uint32_t HresultFromError(const Common::Error& error) {
  if (!error) {
    return 0;
  }
  return error.SystemCode().value_or(kUnexpected);
}

Status Win32FromHresult(uint32_t result) {
  if (static_cast<int32_t>(result) >= 0) {
    return kSuccess;
  }
  return (result & kFacilityMask) == kWin32Facility ? result & 0xFFFF : kGeneralFailure;
}

Status StatusFromError(const Common::Error& error) {
  const Status status = Win32FromHresult(HresultFromError(error));
  return error && status == kSuccess ? kGeneralFailure : status;
}

}  // namespace Kernel::General::Error
