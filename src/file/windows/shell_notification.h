// The Shell reports changes as window messages. One hidden window with a thread of its own takes
// them for the whole process, from the first watch until the process ends, and calls the callbacks.
#pragma once

#include <memory>

#include "file/dir.h"
#include "file/windows/shell_item.h"

// A callback and the folders that have changed since they were last re-armed. All directories that
// watch with one callback share it.
struct ShellCallbackRecord;

// One directory's part in the notifications.
class ShellWatch {
 public:
  ShellWatch() = default;

  // For the directory that a callback receives, which can re-arm but has registered nothing.
  explicit ShellWatch(std::shared_ptr<ShellCallbackRecord> record) : record_(std::move(record)) {}

  ShellWatch(const ShellWatch&) = delete;
  ShellWatch& operator=(const ShellWatch&) = delete;
  ~ShellWatch() { Stop(); }

  // Starts, replaces or (with null) stops the watch of an absolute list. Throws Common::Error.
  void Enable(const IdList& folder, const std::shared_ptr<dir_change_callback>& callback);

  void Rearm(const IdList& folder);

 private:
  void Stop();

  std::shared_ptr<ShellCallbackRecord> record_;
  ULONG registration_ = 0;
};
