// Start-up and the synchronisation run.
#pragma once

namespace quillmere {

// Merges .env into the environment, fills every setting, composes the registrar base URL, gives
// the HTTP limits (time-outs, answer size) to the platform and takes the run lock for the rest
// of the process. A missing or placeholder credential writes its rejection line and the
// configuration-error message; a refused time-out or answer size limit, a lock held by another
// run or a lock file that cannot be created writes one line; each ends the process with status
// 1 before any request.
void startUp();

// One whole run: the domain pass, then the certificate pass, each posting its report. Returns
// when the run completed; every fatal condition ends the process inside.
void run();

// The preflight of --check: logs in to the CRM, checks that the index accepts its credentials
// with one read, then for each pass reads the registrar list and the CRM object whole and prints
// on standard output what a run would do. Writes and posts nothing. Returns when every service
// answered; any failure writes the lines a run would write and ends the process with status 1.
void check();

}  // namespace quillmere
