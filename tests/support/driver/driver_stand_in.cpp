/*
 * Patches functions that the library imports, so that its requests to the control device are
 * answered in this process. Control calls on the handle from Open go through Control to Serve,
 * which checks the record and passes it on by control code. Mount fills `devices` and Dismount
 * takes entries out. A queued callback waits while function 13 announces it and 14 copies its
 * input, and moves to `answered` when 15 brings the answer. Serve and QueueCallback hold the same
 * mutex, because they may run on different threads.
 */
#include "support/driver/driver_stand_in.h"

#include "common/text.h"

namespace {

constexpr std::string_view kControlDevice = R"(\\.\Global\KovDivedirControl2592)";
constexpr DWORD kDriverFunctionCode = 0x80212407;
constexpr DWORD kFrameworkFunctionCode = 0x8021240B;
// Functions 1 and 12 accept only the full value; cut to 32 bits it would no longer match.
constexpr uint64_t kSemaphoreReference = 0xFFFF'8000'0000'1234;
constexpr DWORD kPauseAfterMountMs = 3000;
// The NTSTATUS that wraps a Win32 error code.
constexpr uint32_t kWin32Failure = 0xC0070000;

// The library runs in this process, so the address in a record can be used as a pointer directly.
MutableByteView Buffer(ByteView record, size_t addressOffset, size_t sizeOffset) {
  return ByteSpan(reinterpret_cast<uint8_t*>(record.Read<uint64_t>(addressOffset)),
                  record.Read<uint32_t>(sizeOffset));
}

// The copy stays valid after the caller closes its own handle. A failure is not reported here;
// Mount notices it by the empty handle.
UniqueHandle Duplicate(uint64_t handle) {
  UniqueHandle duplicate;
  DuplicateHandle(GetCurrentProcess(), reinterpret_cast<HANDLE>(handle), GetCurrentProcess(),
                  duplicate.Put(), 0, FALSE, DUPLICATE_SAME_ACCESS);
  return duplicate;
}

}  // namespace

DriverStandIn::DriverStandIn(HMODULE library)
    : open_(
          "CreateFileA",
          [this](auto real, const char* path, auto... rest) {
            return path == kControlDevice ? Open() : real(path, rest...);
          },
          library),
      control_(
          "DeviceIoControl",
          [this](auto real, HANDLE device, DWORD code, void* input, DWORD inputSize, void* output,
                 DWORD outputSize, DWORD* done, OVERLAPPED* overlapped) {
            // Requests to other devices must reach the real function, so both the code and the
            // handle have to match. Until Open has run controlDevice_ is null, and without the
            // null check a null handle would match it.
            const bool isOurs = code == kDriverFunctionCode || code == kFrameworkFunctionCode;
            return isOurs && device != nullptr && device == controlDevice_
                       ? Control(code, ByteSpan(static_cast<uint8_t*>(input), inputSize),
                                 overlapped)
                       : real(device, code, input, inputSize, output, outputSize, done, overlapped);
          },
          library),
      broadcast_(
          "BroadcastSystemMessageA",
          [this](auto, DWORD, DWORD*, UINT, WPARAM event, LPARAM record) {
            // The fourth 32-bit word of a volume broadcast is its mask of drive letters: bit 0 is
            // A, so 0x10 is E.
            const uint32_t letterMask = reinterpret_cast<const uint32_t*>(record)[3];
            events.push_back((event == 0x8000 ? "arrival " : "removal ") +
                             Utf16ToUtf8(FormatHex(letterMask)));
            announcements.push_back(events.back());
            return 1L;
          },
          library),
      sleep_(
          "Sleep",
          [this](auto real, DWORD ms) {
            if (ms != kPauseAfterMountMs) {
              return real(ms);
            }
            announcements.push_back("pause");
          },
          library),
      refresh_(
          "SHChangeNotify",
          [this](auto real, LONG event, UINT flags, const void* item, const void* other) {
            // The folder of the drives was updated, named by its item identifier list.
            LPITEMIDLIST drives = nullptr;
            SHGetSpecialFolderLocation(nullptr, CSIDL_DRIVES, &drives);
            // If the Shell gives no list, `drives` stays null and the call counts as another
            // notification. `item` is taken for an identifier list only after the flags have said
            // that it is one.
            const bool isDrives = event == SHCNE_UPDATEDIR && flags == SHCNF_IDLIST &&
                                  other == nullptr && drives != nullptr &&
                                  ILIsEqual(drives, static_cast<PCIDLIST_ABSOLUTE>(item));
            CoTaskMemFree(drives);
            announcements.push_back(isDrives ? "refresh" : "other notification");
            real(event, flags, item, other);
          },
          library) {}

DriverStandIn::~DriverStandIn() {
  // The thread uses this object, and destroying a std::thread that is still joinable ends the
  // program.
  if (lateCompletion_.joinable()) {
    lateCompletion_.join();
  }
}

HANDLE DriverStandIn::Open() {
  // An event serves as the device because the caller needs a real handle, which is then the
  // caller's to close. A second Open replaces controlDevice_, and requests on the earlier handle
  // then go to the real function.
  return controlDevice_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

BOOL DriverStandIn::Control(DWORD code, ByteView record, OVERLAPPED* overlapped) {
  if (!completesLate) {
    const uint32_t status = Serve(code, record);
    return status == 0 ? TRUE : FailWith(status);
  }
  // Assigning to a std::thread that is still joinable would end the program, so the previous
  // completion is awaited first.
  if (lateCompletion_.joinable()) {
    lateCompletion_.join();
  }
  // Set before the thread starts, or it could overwrite the final status.
  overlapped->Internal = STATUS_PENDING;
  // The lambda copies the view and the pointer, not what they refer to: the caller must keep the
  // record, its buffers and the OVERLAPPED alive until the event is set.
  lateCompletion_ = std::thread([=, this] {
    Sleep(20);
    const uint32_t status = Serve(code, record);
    // ERROR_ACCESS_DENIED, 5, becomes 0xC0070005, which the system translates back to 5. The
    // status has to be in place before SetEvent wakes the caller.
    overlapped->Internal = status == 0 ? 0 : kWin32Failure | status;
    SetEvent(overlapped->hEvent);
  });
  return FailWith(ERROR_IO_PENDING);
}

uint32_t DriverStandIn::Serve(DWORD code, ByteView record) {
  const std::lock_guard lock(mutex_);
  const bool isFramework = code == kFrameworkFunctionCode;
  const auto isZero = [&](size_t offset) { return record.Read<uint32_t>(offset) == 0; };
  // A framework record has the function at 0, the buffer's address at 8 and its size at 16. A
  // driver record has the function at 0, the input's size at 8 and address at 16, and the output's
  // size at 24 and address at 32. All other words must be zero. The size is compared first, so
  // that no read passes the end.
  const bool isWellFormed = isFramework ? record.size() == 24 && isZero(4) && isZero(20)
                                        : record.size() == 48 && isZero(4) && isZero(12) &&
                                              isZero(28) && isZero(40) && isZero(44);
  if (!isWellFormed) {
    return ERROR_INVALID_DATA;
  }
  const auto function = record.Read<uint32_t>(0);
  // Driver function 6 is looked up as 6 and framework function 6 as 106. A refused request changes
  // nothing.
  if (const auto refusal = refusals.find(function + isFramework * kFramework);
      refusal != refusals.end()) {
    return refusal->second;
  }
  return isFramework ? ServeFrameworkFunction(function, Buffer(record, 8, 16))
                     : ServeDriverFunction(function, Buffer(record, 16, 8), Buffer(record, 32, 24));
}

uint32_t DriverStandIn::ServeDriverFunction(uint32_t function, ByteView input,
                                            MutableByteView output) {
  switch (function) {
    case 1:
      output.Write(0, std::array<uint32_t, 3>{5, 0, build});
      output.Write(12, "Stand-in");
      return 0;
    case 2:
      return ListBus(output);
    case 3: {
      const auto device = devices.find(input.Read<uint32_t>());
      if (device == devices.end()) {
        return ERROR_FILE_NOT_FOUND;
      }
      output.Write<uint64_t>(0, 5 * kGiB);
      // The number and the read-only flag share a word, with the flag in bit 8: a read-only device
      // 3 gives 0x103.
      output.Write<uint32_t>(8, device->first | device->second.readOnly << 8);
      output.Write<uint32_t>(12, 1u << device->second.letterIndex);
      // The 32 UTF-16 units fill bytes 16 to 79 without a terminator, so a reader must stop at the
      // field's length.
      output.WriteBytes(16, ElementBytes(std::u16string(32, u'\u0416')));
      output.Write<uint16_t>(80, 0x4142);
      return 0;
    }
    case 5:
      return Mount(input);
    case 6:
      return Dismount(input, output);
    default:
      return ERROR_INVALID_FUNCTION;
  }
}

uint32_t DriverStandIn::ListBus(MutableByteView output) {
  if (output.Read<uint32_t>(0) != output.size()) {
    return ERROR_INVALID_DATA;
  }
  // The count is written even when the numbers do not fit, so a caller can work out the size it
  // needs: three devices take 8 + 3 * 4 = 20 bytes.
  output.Write<uint32_t>(4, devices.size());
  // Newest first: the library must not rely on an order.
  size_t offset = 8;
  for (auto device = devices.rbegin(); device != devices.rend(); ++device, offset += 4) {
    if (!output.Contains(offset, 4)) {
      return ERROR_INSUFFICIENT_BUFFER;
    }
    output.Write(offset, device->first);
  }
  return 0;
}

uint32_t DriverStandIn::Mount(ByteView request) {
  // Stored before the checks, so a malformed request can be looked at too.
  lastMountRequest.assign(request.begin(), request.end());
  if (request.size() < 40) {
    return ERROR_INVALID_DATA;
  }
  // Widened to 64 bits so that the sums below cannot wrap.
  const auto field = [&](size_t offset) { return uint64_t{request.Read<uint32_t>(offset)}; };
  const auto part = [&](size_t offset) { return request.Sub(field(offset), field(offset + 4)); };
  // The header, the volume records, the path and the key, back to back.
  const bool isPacked = field(0) == 40 && field(4) == request.size() && field(8) == 0 &&
                        field(12) == 0 && field(32) == 40 && field(36) % 16 == 0 &&
                        field(16) == 40 + field(36) && field(24) == field(16) + field(20) &&
                        field(24) + field(28) == request.size() && field(28) <= 1024;
  // With one volume record, a 20-byte path and a 16-byte key, the record is at 40, the path at 56,
  // the key at 76, and the request has 92 bytes.
  if (!isPacked) {
    return ERROR_INVALID_DATA;
  }
  const ByteView key = part(24);
  for (ByteView volume = part(32); !volume.empty(); volume = volume.From(16)) {
    const auto flags = volume.Read<uint32_t>(4);
    // The library closes its own handle, and the file goes with the last one.
    UniqueHandle changesFile = Duplicate(volume.Read<uint64_t>(8));
    if (!changesFile) {
      return ERROR_INVALID_HANDLE;
    }
    // The low five bits of the flags are the index of the drive letter and the next one means
    // read-only: 36 is a read-only E. Numbers are not used again after a dismount.
    devices[++lastDevice_] = {flags & 31, (flags & 32) != 0, volume.Read<uint32_t>(0),
                              Bytes(key.begin(), key.end()), std::move(changesFile)};
  }
  return 0;
}

uint32_t DriverStandIn::Dismount(ByteView input, MutableByteView output) {
  const auto [number, flags] = input.Read<std::array<uint32_t, 2>>();
  // Recorded before the checks, so a dismount refused below is listed too, but not one that Serve
  // refused through `refusals`.
  events.push_back("dismount " + std::to_string(number) + " flags " + std::to_string(flags));
  if (number == busyDevice || !devices.contains(number)) {
    return number == busyDevice ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND;
  }
  Device device = std::move(devices.extract(number).mapped());
  // With bit 0 set, the caller receives the handle of the changes file and has to close it, hence
  // Release. Otherwise the handle closes with `device` at the end of this function.
  if ((flags & 1) != 0 && !device.readOnly) {
    output.Write(0, reinterpret_cast<uint64_t>(device.changesFile.Release()));
  }
  output.Write<uint32_t>(8, 1u << device.letterIndex);
  return 0;
}

void DriverStandIn::QueueCallback(Callback callback) {
  // The lock covers both steps, so a thread that the semaphore wakes finds the callback when it
  // asks with function 13.
  const std::lock_guard lock(mutex_);
  waiting_.push_back(std::move(callback));
  ReleaseSemaphore(semaphore_.Get(), 1, nullptr);
}

void DriverStandIn::SignalWithoutRequest() {
  ReleaseSemaphore(semaphore_.Get(), 1, nullptr);
}

uint32_t DriverStandIn::ServeFrameworkFunction(uint32_t function, MutableByteView block) {
  const auto first = block.Read<uint64_t>(0);
  // The number stays the same from the announcement of a callback to its answer and then goes up
  // by one. It starts at 1, which leaves 0 to mean that nothing waits.
  const uint64_t requestId = answered.size() + 1;
  // The upper halves of the 8-byte slots that hold a 32-bit value are reserved.
  const auto isReserved = [&](size_t offset) { return block.Read<uint32_t>(offset) == 0; };
  if ((function == 14 && !isReserved(12)) ||
      (function == 15 && !(isReserved(12) && isReserved(20)))) {
    return ERROR_INVALID_DATA;
  }
  if (function == 6) {
    semaphore_ = Duplicate(first);
    block.Write(8, kSemaphoreReference);
  } else if (function == 1 && first == kSemaphoreReference) {
    semaphore_.Reset();
  } else if (function == 13 && waiting_.empty()) {
    // Nothing waits: the block stays as the library set it, which must say request 0.
  } else if (function == 13) {
    // The callback is announced with the sizes of its input and output but stays in the queue, as
    // 14 and 15 still need it.
    block.Write(0, requestId);
    block.Write(8, waiting_.front().function);
    block.Write<uint32_t>(16, waiting_.front().input.size());
    block.Write(24, waiting_.front().outputSize);
  } else if (function == 14 && first == requestId) {
    Buffer(block, 16, 8).WriteBytes(0, waiting_.front().input);
  } else if (function == 15 && first == requestId) {
    Callback& answer = answered.emplace_back(std::move(waiting_.front()));
    waiting_.pop_front();
    answer.status = block.Read<uint32_t>(8);
    Append(answer.output, Buffer(block, 24, 16));
  } else if (function != 12 || first != kSemaphoreReference) {
    return ERROR_INVALID_DATA;
  }
  return 0;
}
