// The process-wide settings, at the bottom of the program: start-up writes them, the rest reads.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmere {

// Written only by startUp and read everywhere else; each default is the value used when the
// variable is unset or empty, or, for a required setting, the placeholder that is refused.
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

// Largest answer body read from any service, in MiB; "0" for no limit. Checked by startUp.
extern std::string httpMaxAnswerMB;

// teamsURL keeps this placeholder when TEAMS_URL is unset or empty: there is no webhook, so no
// report is posted. teamsWebhookKind is "workflow", "connector", or empty for the kind that
// the shape of teamsURL gives.
inline constexpr std::string_view kTeamsURLPlaceholder = "https://teams.example.com/webhook/unset";
extern std::string teamsWebhookKind;

// Batched mode: registrar records per chunk, 0 for the record-by-record run.
inline constexpr std::size_t maxBatchSize = 200;  // a collections call's limit
extern std::size_t batchSize;

// Deployment: how long a request may wait, and the lock that keeps runs from overlapping.
extern long httpConnectTimeoutSeconds;  // 0: libcurl's own limit
extern long httpIdleTimeoutSeconds;     // 0: none
extern std::string lockFilePath;        // relative to the working directory, like .env

// Salesforce sign-in: "soap" (the partner login() with sfUser, sfPassword and
// sfSecurityToken), or an OAuth 2.0 flow of an External Client App, "client_credentials"
// (sfClientID and sfClientSecret) or "jwt" (sfClientID, sfUser and the RSA key in
// sfJwtKeyFile, for sfJwtAudience).
extern std::string sfAuth;
extern std::string sfClientSecret;
extern std::string sfJwtKeyFile;
extern std::string sfJwtAudience;

}  // namespace quillmere
