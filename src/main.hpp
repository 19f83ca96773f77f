// The synchronisation run.
#pragma once

#include "run_record.hpp"
#include "settings.hpp"

namespace quillmere {

// One whole run: every pass in turn (the domains, then the certificates), each reading its
// registrar list and CRM object, writing each record forward to the CRM and the index, and
// posting its own report. Returns when the run completed; every fatal condition ends the
// process inside. The record follows it: the service at hand, and each pass's counts.
void run(const Settings& settings, RunRecord& record);

}  // namespace quillmere
