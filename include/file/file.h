// The interfaces of every byte stream in the library.
//
// File operations do not throw. An object keeps the first error it meets, and from then on every
// operation returns at once (with 0 or nothing) until the error is taken. One object serves one
// thread at a time.
#pragma once

#include <cstdint>
#include <new>
#include <type_traits>
#include <utility>

#include "common/bytes.h"
#include "common/endian.h"
#include "common/file_error.h"

// The argument of file_object::IOCTL. The sender keeps the record, and reads the answer from it.
class ControlRequest {
 public:
  virtual ~ControlRequest() = default;

  uint32_t Tag() const { return tag_; }

  // This request as that record, or null when it is another one. Records that share a tag are
  // told apart.
  template <class Record>
  Record* As() {
    return tag_ == Record::kTag ? dynamic_cast<Record*>(this) : nullptr;
  }

 protected:
  explicit ControlRequest(uint32_t tag) : tag_(tag) {}
  ControlRequest(const ControlRequest&) = default;
  ControlRequest& operator=(const ControlRequest&) = default;

 private:
  uint32_t tag_;
};

struct ControlTag {
  constexpr ControlTag(const char (&text)[5]) : value(FourCharacterTag(text)) {}
  uint32_t value;
};

// The base of a request record: `struct SparseDataRequest : ControlRecord<"SDAT"> {...};`
template <ControlTag Name>
struct ControlRecord : ControlRequest {
  static constexpr uint32_t kTag = Name.value;
  ControlRecord() : ControlRequest(kTag) {}
};

// The root of all files, directories and iterators: one stored error, one control operation.
class file_object {
 public:
  file_object() = default;
  file_object(const file_object&) = delete;
  file_object& operator=(const file_object&) = delete;
  virtual ~file_object() = default;

  // An implementation hands a request that it does not know to its base class; it ends here, in
  // FileError::NotSupported.
  virtual void IOCTL(ControlRequest& request);

  bool HasError() const { return static_cast<bool>(error_); }
  const Common::Error& GetError() const { return error_; }
  // Returns the stored error and clears it, so that the object works again.
  Common::Error TakeError() { return std::move(error_); }
  // Throws the stored error, if any. It stays stored.
  void ThrowIfError() const {
    if (error_) {
      throw error_;
    }
  }

 protected:
  // Stores an error unless one is stored already.
  void Fail(Common::Error error);
  void Fail(FileError code, const Common::ErrorSite& site = {});
  // Replaces the stored error, as directories do with the outcome of each operation.
  void SetError(Common::Error error) { error_ = std::move(error); }
  void SetError(FileError code, const Common::ErrorSite& site = {});
  void ClearError() { error_ = {}; }

  // The frame of an operation of a file or iterator: runs `operation` unless an error is stored,
  // and stores what it throws. Without a result it answers 0, null or false.
  template <class Operation>
  std::invoke_result_t<Operation> Guard(Operation&& operation, const Common::ErrorSite& site = {}) {
    if (!HasError()) {
      try {
        return operation();
      } catch (const Common::Error& error) {
        Fail(error);
      } catch (const std::bad_alloc&) {
        Fail(FileError::OutOfMemory, site);
      }
    }
    return std::invoke_result_t<Operation>();
  }

  // The frame of an operation of a directory: an earlier failure is forgotten.
  template <class Operation>
  std::invoke_result_t<Operation> Attempt(Operation&& operation,
                                          const Common::ErrorSite& site = {}) {
    ClearError();
    return Guard(operation, site);
  }

  // The frame of a wrapper's call to `inner`: like Guard, and moves inner's error here.
  template <class Operation>
  std::invoke_result_t<Operation> Forward(file_object& inner, Operation&& operation) {
    struct MoveError {
      ~MoveError() { to.Fail(from.TakeError()); }
      file_object& from;
      file_object& to;
    };
    return Guard([&] {
      const MoveError move{inner, *this};
      return operation();
    });
  }

 private:
  Common::Error error_;
};

// A class that overrides Read or Write keeps the exact form visible with `using i_file::Read;`.
class i_file : public virtual file_object {
 public:
  // Reads at the position and advances it. `done` is always set; a short read is no error.
  virtual void Read(ByteSpan buffer, uint64_t& done) = 0;
  // Reads once; a short read stores FileError::EndOfFile.
  void Read(ByteSpan buffer);
};

// What ended the last write of a file short, when the system refused it: a file over a system
// file answers with the error of that refusal, which may be a full disk, a write-protected medium
// or a denied access. Empty when the write was whole or the system gave no reason.
struct ShortWriteCauseRequest : ControlRecord<"SWRC"> {
  Common::Error cause;  // out
};

class o_file : public virtual file_object {
 public:
  // Writes at the position and advances it. `done` is always set; a short write is no error.
  virtual void Write(ConstByteSpan data, uint64_t& done) = 0;
  // Writes once; a short write stores ShortWriteError().
  void Write(ConstByteSpan data);
  // Makes everything written so far durable.
  virtual void Flush() {}

  // The error of a write that came up short, for a file that holds no error: the cause that the
  // file knows ("SWRC"), or else FileError::DiskFull over the system's code for a full disk.
  Common::Error ShortWriteError();
};

class sized_file : public virtual file_object {
 public:
  virtual void Rewind() = 0;
  virtual uint64_t Size() = 0;
};

// The three seeks answer the new position.
class raccess_file : public virtual sized_file {
 public:
  virtual uint64_t Seek(int64_t position) = 0;
  virtual uint64_t SeekRel(int64_t delta) = 0;
  virtual uint64_t SeekEnd(int64_t delta) = 0;
  virtual void Unlock(uint64_t offset, uint64_t length);

  void Rewind() override;
  // Leaves the position where it was.
  uint64_t Size() override;
};

class si_file : public i_file, public virtual sized_file {};

// Without `wait`, a lock fails at once when the range is held. The defaults support no locks.
class ri_file : public si_file, public virtual raccess_file {
 public:
  virtual void LockShared(uint64_t offset, uint64_t length, bool wait);
};

class ro_file : public o_file, public virtual raccess_file {
 public:
  // Sets the end of the stream and keeps the position.
  virtual void Truncate(uint64_t size) = 0;
  virtual void LockExclusive(uint64_t offset, uint64_t length, bool wait);
};

class rio_file : public ri_file, public ro_file {};

// Reads that move no position and may overlap on several threads.
class pread_file {
 public:
  virtual ~pread_file() = default;
  virtual Common::Error Pread(ByteSpan buffer, int64_t offset, uint64_t& done) = 0;
};
