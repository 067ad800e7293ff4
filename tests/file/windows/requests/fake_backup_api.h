// Stand-ins for the backup calls, which Wine lacks.
#pragma once

#include <algorithm>

#include "common/byte_view.h"
#include "file/backup_stream.h"
#include "file/windows/handle.h"
#include "support/expect.h"
#include "support/windows/import_patch.h"

// A file's content is taken for its backup stream, and a backup stream is written as content.
class FakeBackupApi {
 public:
  ~FakeBackupApi() { EXPECT_EQ(openContexts_, 0); }

  // The next read across this offset of the stream stops there and fails.
  size_t failReadAt = SIZE_MAX;
  // Asked before each write that carries bytes; answers a Windows error.
  std::function<DWORD(size_t offset, bool processSecurity)> checkWrite = [](auto...) { return 0; };

 private:
  struct Context {
    Bytes stream;
    std::vector<std::pair<size_t, size_t>> seekable;
    size_t position = 0;
  };

  static void Load(Context& context, HANDLE file, bool processSecurity) {
    Bytes content(GetFileSize(file, nullptr));
    DWORD read = 0;
    ReadFile(file, content.data(), content.size(), &read, nullptr);
    for (ByteView rest(content); !rest.empty();) {
      const auto header = rest.Read<NtStreamHeader>();
      const size_t size = sizeof(header) + header.nameSize + header.dataSize;
      if (processSecurity || header.id != NtStreamId::kSecurity) {
        Append(context.stream, rest.Sub(0, size));
        const size_t offsetSize = header.id == NtStreamId::kSparseBlock ? sizeof(le64) : 0;
        context.seekable.emplace_back(context.stream.size() - header.dataSize + offsetSize,
                                      context.stream.size());
      }
      rest = rest.From(size);
    }
  }

  Context& Open(void** context) {
    if (*context == nullptr) {
      *context = new Context;
      ++openContexts_;
    }
    return *static_cast<Context*>(*context);
  }

  BOOL Close(void** context) {
    delete static_cast<Context*>(*context);
    --openContexts_;
    return TRUE;
  }

  BOOL Read(HANDLE file, BYTE* buffer, DWORD size, DWORD* read, bool security, void** state) {
    if (*state == nullptr) {
      Load(Open(state), file, security);
    }
    Context& context = Open(state);
    const size_t end = std::min(context.position + size, context.stream.size());
    const bool fails = failReadAt >= context.position && failReadAt < end;
    *read = (fails ? std::exchange(failReadAt, SIZE_MAX) : end) - context.position;
    std::copy_n(context.stream.begin() + context.position, *read, buffer);
    context.position += *read;
    return fails ? FailWith(ERROR_CRC) : TRUE;
  }

  // Like the real call, it moves only within the data of one sub-stream.
  BOOL Seek(DWORD distance, DWORD* moved, void** state) {
    Context& context = Open(state);
    const bool inside = std::ranges::any_of(context.seekable, [&](const auto& data) {
      return context.position >= data.first && context.position + distance <= data.second;
    });
    *moved = inside ? distance : 0;
    context.position += *moved;
    return inside ? TRUE : FailWith(ERROR_SEEK);
  }

  BOOL Write(HANDLE file, BYTE* bytes, DWORD size, DWORD* written, bool security, void** state) {
    Context& context = Open(state);
    *written = 0;
    if (const DWORD error = size != 0 ? checkWrite(context.position, security) : 0) {
      return FailWith(error);
    }
    context.position += size;
    return WriteFile(file, bytes, size, written, nullptr);
  }

  int openContexts_ = 0;
  const FunctionPatch<struct ReadTag, decltype(BackupRead)> read_{
      "BackupRead", [this](auto, HANDLE file, BYTE* buffer, DWORD size, DWORD* read, BOOL abort,
                           BOOL security, void** state) {
        return abort ? Close(state) : Read(file, buffer, size, read, security, state);
      }};
  const FunctionPatch<struct SeekTag, decltype(BackupSeek)> seek_{
      "BackupSeek", [this](auto, HANDLE, DWORD distance, DWORD, DWORD* moved, DWORD*,
                           void** state) { return Seek(distance, moved, state); }};
  const FunctionPatch<struct WriteTag, decltype(BackupWrite)> write_{
      "BackupWrite", [this](auto, HANDLE file, BYTE* bytes, DWORD size, DWORD* written, BOOL abort,
                            BOOL security, void** state) {
        return abort ? Close(state) : Write(file, bytes, size, written, security, state);
      }};
};
