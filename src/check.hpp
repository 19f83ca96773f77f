// The preflight of --check.
#pragma once

#include "settings.hpp"

namespace quillmere {

// Logs in to the CRM, checks that the index accepts its credentials with one read, then for
// each pass reads the registrar list and the CRM object whole and prints on standard output
// what a run would do. Writes and posts nothing. Returns when every service answered; any
// failure writes the lines a run would write and ends the process with status 1.
void check(const Settings& settings);

}  // namespace quillmere
