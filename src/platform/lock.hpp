// An exclusive lock on a file, held until the process ends.
#pragma once

#include "platform/result.hpp"

#include <string>

namespace platform {

enum class LockOutcome {
  Held,  // this process holds the lock until it ends, however it ends
  Busy,  // another process holds it
};

// Creates the file at path when missing, readable and writable by its owner alone, and takes an
// exclusive flock(2) on it without waiting. The descriptor stays open, and not inherited by
// programs started later, so the lock goes with the process; a file left by a killed process
// does not block. Fails at once, with the system's reason, when the file cannot be opened or
// created (a symbolic link at the path among them) or not locked, and with "not a regular
// file" for anything else at the path, a FIFO or a device.
Result<LockOutcome> lockForProcessLife(const std::string& path);

}  // namespace platform
