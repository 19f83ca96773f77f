// Settings, start-up and the synchronisation run.
#pragma once

#include <string>
#include <string_view>

namespace quillmere {

// Process-wide settings, written only by startUp and read everywhere else.
extern std::string appName;
extern std::string gandiURL;  // after startUp: the registrar base URL, version appended
extern std::string gandiAPIVersion;
extern std::string gandiSecret;
extern std::string esURL;
extern std::string esUser;
extern std::string esPassword;
extern std::string sfURL;
extern std::string sfAPIVersion;
extern std::string sfClientID;
extern std::string sfUser;
extern std::string sfPassword;
extern std::string sfSecurityToken;
extern std::string sfDateFormat;
extern std::string sfObjectDomainName;
extern std::string sfObjectCertsName;
extern std::string teamsURL;

// Merges .env into the environment, fills every setting and composes the registrar base URL.
// A missing or placeholder credential writes its rejection line and the configuration-error
// message, and ends the process with status 1 before any request.
void startUp();

// One whole run: the domain pass, then the certificate pass, each posting its report. Returns
// when the run completed; every fatal condition ends the process inside.
void run();

}  // namespace quillmere
