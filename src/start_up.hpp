// Start-up: everything a run or a check needs before its first request.
#pragma once

#include "settings.hpp"

namespace quillmere {

// Merges .env into the environment, parses the settings, gives the HTTP limits (time-outs,
// answer size) to the platform and takes the run lock for the rest of the process. A refused
// .env, a refused setting, a lock held by another run or a lock file that cannot be created
// writes its lines and ends the process with status 1 before any request.
Settings startUp();

}  // namespace quillmere
