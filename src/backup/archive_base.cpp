/*
 * Copies the non-empty credentials of the callback, which must exist, into one request, and
 * answers success without contacting the receiver when both are empty.
 */
#include "backup/archive_base.h"

namespace backupmedia {

Common::Error ArchiveBase::PassCredentials(file_object& receiver) const {
  SetPasswordRequest request;
  if (!callback->userName.empty())
    request.userName = callback->userName;
  if (!callback->password.empty())
    request.password = callback->password;
  if (!request.userName && !request.password)
    return {};
  request.path = callback->volumePath;
  receiver.IOCTL(request);
  return receiver.TakeError();
}

}  // namespace backupmedia
