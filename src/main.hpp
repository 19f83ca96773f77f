// Start-up and the synchronisation run.
#pragma once

namespace quillmere {

// Merges .env into the environment, fills every setting and composes the registrar base URL.
// A missing or placeholder credential writes its rejection line and the configuration-error
// message, and ends the process with status 1 before any request.
void startUp();

// One whole run: the domain pass, then the certificate pass, each posting its report. Returns
// when the run completed; every fatal condition ends the process inside.
void run();

}  // namespace quillmere
