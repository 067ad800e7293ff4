// The workers behind win32_dir::EnableNotification: one thread for every 63 registrations, for as
// long as the process has any. A callback runs on its registration's worker, without any lock held,
// and may use everything here. An id of 0, or one that is not in use, is ignored.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "file/dir.h"
#include "file/windows/handle.h"

// Calls `callback` with a new directory for `path` when `changes` is signalled, and then not again
// until the registration is re-armed. Answers the lowest free id, or 0 if no worker can take it.
uint32_t RegisterNotification(UniqueChangeHandle changes, std::u16string path,
                              std::shared_ptr<dir_change_callback> callback);

void ReplaceNotification(uint32_t id, std::shared_ptr<dir_change_callback> callback);
void RearmNotificationById(uint32_t id);

// Closes the handle at once; a callback that has begun may still be running afterwards. Both the
// watching directory and the one that a callback has received hold the id, which stays in use
// until both have given it back.
void UnregisterNotification(uint32_t id);
