// Start-up and the synchronisation run.
#pragma once

namespace quillmere {

// Merges .env into the environment, fills every setting, composes the registrar base URL and
// hands the answer size limit to the HTTP layer. A missing or placeholder credential writes
// its rejection line and the configuration-error message, an answer size limit that is no
// whole number its own line; either ends the process with status 1 before any request.
void startUp();

// One whole run: the domain pass, then the certificate pass, each posting its report. Returns
// when the run completed; every fatal condition ends the process inside.
void run();

}  // namespace quillmere
