#include "file/windows/encrypted_file.h"

#include "file/windows/api_error.h"
#include "file/windows/subst_token.h"

namespace {

constexpr auto kHints = BackupContext::Hints::RawEncrypted;

void CloseRawContext(void* context) {
  CloseEncryptedFileRaw(context);
}

using NTFSEncryptedFile = HandleOwner<CloseRawContext>;

NTFSEncryptedFile OpenRaw(const std::u16string& path, ULONG flags, bool isDirectory,
                          const BackupContext& context) try {
  const TokenSubstitutionExecutor identity(path);
  void* rawContext = nullptr;
  const DWORD result =
      OpenEncryptedFileRawW(AsWide(path), flags | (isDirectory ? CREATE_FOR_DIR : 0), &rawContext);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    throw MakeApiError("OpenEncryptedFileRawW", path, FileError::Open);
  }
  return NTFSEncryptedFile(rawContext);
} catch (const Common::Error& error) {
  throw context.WrapError(error, kHints);
}

// A failure of our callback is the better explanation for a failed transfer.
void CheckTransfer(DWORD result, const char* function, const Common::Error& callbackFailure,
                   const BackupContext& context) {
  ThrowIfFailed(callbackFailure);
  if (result != ERROR_SUCCESS) {
    SetLastError(result);
    throw context.WrapLastError(function, kHints);
  }
}

}  // namespace

void EncryptedFileReader::ReadFrom(const std::u16string& path, bool isDirectory) {
  failure_ = {};
  const NTFSEncryptedFile file = OpenRaw(path, 0, isDirectory, context_);
  const DWORD result = ReadEncryptedFileRaw(ExportCallback, this, file.Get());
  CheckTransfer(result, "ReadEncryptedFileRaw", failure_, context_);
}

DWORD WINAPI EncryptedFileReader::ExportCallback(PBYTE data, PVOID reader, ULONG length) {
  auto& self = *static_cast<EncryptedFileReader*>(reader);
  self.failure_ = CaptureError([&] { self.Export({data, length}); });
  return self.failure_ ? E_FAIL : ERROR_SUCCESS;
}

void EncryptedFileReader::Export(ConstByteSpan piece) {
  auto block = CreateRawData(target_, piece);
  if (!block) {
    throw context_.WrapError(MakeError(FileError::OutOfMemory), kHints);
  }
  target_.Write(std::move(block));
  if (target_.HasError()) {
    throw context_.WrapError(target_.GetError(), kHints);
  }
  context_.ProgressOrThrow(piece.size());
}

void EncryptedFileWriter::WriteTo(const std::u16string& path, bool isDirectory) {
  failure_ = {};
  const NTFSEncryptedFile file = OpenRaw(path, CREATE_FOR_IMPORT, isDirectory, context_);
  const DWORD result = WriteEncryptedFileRaw(ImportCallback, this, file.Get());
  CheckTransfer(result, "WriteEncryptedFileRaw", failure_, context_);
  context_.ProgressOrThrow(0);
}

DWORD WINAPI EncryptedFileWriter::ImportCallback(PBYTE data, PVOID writer, PULONG length) {
  auto& self = *static_cast<EncryptedFileWriter*>(writer);
  self.failure_ = CaptureError([&] { *length = self.Import({data, *length}); });
  return self.failure_ ? E_FAIL : ERROR_SUCCESS;
}

uint64_t EncryptedFileWriter::Import(ByteSpan piece) {
  uint64_t read = 0;
  source_.Read(piece, read);
  if (source_.HasError()) {
    throw context_.WrapError(source_.GetError(), kHints);
  }
  if (!context_.ProgressInHalves(read)) {
    throw MakeError(FileError::Canceled);
  }
  return read;
}
