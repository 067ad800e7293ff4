// Files that encrypt or decrypt another file. docs/encryption.md describes what they store.
//
// Each Wrap function makes `wrapper` own a new file over `file` and points `file` at it. The inner
// file must outlive the wrapper. A legacy key encrypts nothing: it leaves both arguments alone. A
// null file is FileError::Open, an invalid key FileError::Corrupted.
#pragma once

#include <memory>

#include "file/file.h"

namespace Crypto {

// Writes are valid only inside a run, which WritePaddingRequest opens and FlushEncryptionRequest
// closes; Flush only outside one. A run that is not closed loses its last bytes.
Common::Error WrapForEncryption(o_file*& file, ConstByteSpan key, std::unique_ptr<o_file>& wrapper);

// Reads such runs at any position from the second cipher block on, at the inner file's positions.
Common::Error WrapForDecryption(ri_file*& file, ConstByteSpan key,
                                std::unique_ptr<ri_file>& wrapper);

// A store of blocks that are encrypted one by one, and read and written only whole.
class BlockAccessWrapper : public rio_file {
 public:
  // A multiple of the cipher's block.
  virtual void SetBlockSize(uint32_t size) = 0;
};

Common::Error WrapForBlockAccess(rio_file*& file, ConstByteSpan key,
                                 std::unique_ptr<BlockAccessWrapper>& wrapper);
Common::Error SetEncryptionBlockSize(BlockAccessWrapper* wrapper, uint32_t size);

}  // namespace Crypto
