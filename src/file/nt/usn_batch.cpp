#include "file/nt/usn_batch.h"

#include "common/byte_view.h"

namespace {

UsnRecord ReadRecord(ConstByteSpan records) {
  const auto record = ByteView(records).Read<UsnRecord>(0);
  if (record.length < sizeof(record) || record.length > records.size() ||
      uint32_t{record.nameOffset} + record.nameSize > record.length) {
    throw MakeError(FileError::Corrupted);
  }
  return record;
}

}  // namespace

UsnBatch::UsnBatch(ConstByteSpan answer)
    : nextUsn_(ByteView(answer).Read<sle64>(0)), records_(answer.subspan(sizeof(sle64))) {
  for (ConstByteSpan rest = records_; !rest.empty();) {
    rest = rest.subspan(ReadRecord(rest).length);
  }
}

int64_t UsnBatch::CurrentUsn() const {
  return Empty() ? nextUsn_ : int64_t{ReadRecord(records_).usn};
}

ConstByteSpan UsnBatch::Take() {
  const ConstByteSpan record = records_.first(Empty() ? 0 : uint32_t{ReadRecord(records_).length});
  records_ = records_.subspan(record.size());
  return record;
}

FileRecordInfo ParseFileRecordInfo(ConstByteSpan answer, uint64_t fileReference) {
  const ConstByteSpan bytes = UsnBatch(answer).Take();
  if (bytes.empty() || ReadRecord(bytes).fileReference != fileReference) {
    throw MakeError(FileError::UsnEntryNotFound);
  }
  const UsnRecord record = ReadRecord(bytes);
  return {record.parentReference,
          ByteView(bytes).ReadUtf16(record.nameOffset, record.nameSize / sizeof(le16))};
}
