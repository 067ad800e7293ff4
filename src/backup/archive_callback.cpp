/*
 * Puts the request record back to its defaults field by field, so a new field needs a line here
 * too unless, like `directory`, it must survive between requests.
 */
#include "backup/archive_callback.h"

#include "common/file_error.h"

void ArchiveCallback::Reset() {
  direction = Direction::Read;
  kind = Kind::None;
  error = {};
  mediaChange = false;
  answer = Answer::Continue;
  volumeNumber = 0;
  readCount = 0;
  writeCount = 0;
  volumeId = 0;
  archiveId = 0;
  volumeSize = 0;
  fileName.clear();
  volumePath.clear();
  userName.clear();
  password.clear();
}

Common::Error ArchiveCallback::CancelReason() const {
  return error ? error : MakeError(FileError::Canceled);
}
