// The files and iterators that views hand out. They take the driver's object lock around every call
// into its objects, store what those throw, and keep the driver alive.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "file/filesys/objects.h"

// Does not itself refuse writes when opened for reading: the views hand it out as an ri_file then.
class FileSystemDriver::FileReference final : public rio_file {
 public:
  using i_file::Read;
  using o_file::Write;

  // Throws FileError::Open when the other references of the file do not allow this one.
  FileReference(FileSystemDriver& driver, Ref<FileObject> file, bool write, bool shared);
  ~FileReference() override;

  void Read(ByteSpan buffer, uint64_t& done) override;
  void Write(ConstByteSpan data, uint64_t& done) override;

  // Flushes the whole driver.
  void Flush() override;
  void Truncate(uint64_t size) override;

  // Answers even when an error is stored.
  uint64_t Size() override;
  uint64_t Seek(int64_t position) override;
  uint64_t SeekRel(int64_t delta) override;
  uint64_t SeekEnd(int64_t delta) override;
  void IOCTL(ControlRequest& request) override;

 private:
  template <class Operation>
  void Locked(Operation operation);
  bool IsSharingViolation() const;
  uint64_t MoveTo(uint64_t position);

  const Ref<FileSystemDriver> driver_;
  Ref<FileObject> file_;
  const bool write_;
  const bool shared_;
  uint64_t position_ = 0;
};

class FileSystemDriver::IteratorBase : public i_dir::iterator {
 public:
  // The object behind an iterator that `driver` handed out. Throws FileError::Open for any other.
  static IteratorObject& ObjectOf(i_dir::iterator* iterator, const FileSystemDriver& driver);

  // Null when the iterator stands for no entry of `driver`.
  virtual IteratorObject* GetObject(const FileSystemDriver& driver) = 0;
};

class FileSystemDriver::IteratorReference final : public IteratorBase {
 public:
  IteratorReference(FileSystemDriver& driver, std::unique_ptr<IteratorObject> object);
  ~IteratorReference() override;

  void Next() override;
  std::unique_ptr<file_identifier> GetIdentifier() override;
  std::u16string_view FileName() override;
  std::u16string_view ShortName() override;
  uint64_t Size() override;
  uint64_t SizeOnDisk() override;
  EntryKind FileType() override;
  uint64_t ModificationTime() override;
  uint64_t StatusChangeTime() override;
  uint64_t CreationTime() override;
  uint64_t AccessTime() override;
  uint32_t DOSAttributes() override;
  uint32_t UnixPermissions() override;
  bool IsHidden() override;
  uint32_t OwnerID() override;
  uint32_t GroupID() override;
  uint32_t HardLinkCount() override;
  uint32_t DeviceMajor() override;
  uint32_t DeviceMinor() override;
  uint64_t InodeId() override;
  std::u16string_view SymbolicLinkTarget() override;
  void IOCTL(ControlRequest& request) override;

  // Throws FileError::EndOfFile past the last entry.
  IteratorObject* GetObject(const FileSystemDriver& driver) override;

 private:
  using Text = std::optional<std::u16string>;

  template <class Result>
  Result Ask(Result (IteratorObject::*question)());
  std::u16string_view AskText(Text& answer, std::u16string (IteratorObject::*question)());

  const Ref<FileSystemDriver> driver_;
  std::unique_ptr<IteratorObject> object_;  // Null past the end.

  // Kept until Next, for the views that were handed out.
  Text fileName_;
  Text shortName_;
  Text linkTarget_;
};

// Stands for the root directory, which has no entry of its own.
class FileSystemDriver::RootSelfIterator final : public IteratorBase {
 public:
  RootSelfIterator(uint64_t inodeId, std::u16string_view name) : inodeId_(inodeId), name_(name) {}

  void Next() override { Fail(FileError::NotSupported); }
  std::unique_ptr<file_identifier> GetIdentifier() override;
  std::u16string_view FileName() override { return name_; }
  uint64_t Size() override { return 0; }
  EntryKind FileType() override { return EntryKind::FixedDrive; }
  uint64_t InodeId() override { return inodeId_; }
  IteratorObject* GetObject(const FileSystemDriver&) override { return nullptr; }

 private:
  const uint64_t inodeId_;
  const std::u16string name_;
};
