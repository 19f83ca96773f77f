// Start-up: everything a run or a check needs before its first request.
#pragma once

#include "run_record.hpp"
#include "settings.hpp"

namespace quillmere {

// Merges .env into the environment, parses the settings, gives the HTTP limits (time-outs,
// answer size) to the platform and takes the run lock for the rest of the process. A refused
// .env, a refused setting, a lock held by another run or a lock file that cannot be created
// writes its lines and ends the process with status 1 before any request. A run's record, when
// given, learns its files' paths as soon as the environment is read, so that a refused setting
// is recorded too, and what the run is at: the settings, then the lock.
Settings startUp(RunRecord* record = nullptr);

}  // namespace quillmere
