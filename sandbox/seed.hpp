// Deterministic, realistic seed records for the fake registrar and CRM.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace fakes {

// n domains shaped like the registrar's "domain/domains" list items.
std::vector<nlohmann::json> seedDomains(int n);
// n issued certificates shaped like the registrar's "certificate/issued-certs" list items.
std::vector<nlohmann::json> seedCertificates(int n);
// An 18-character CRM id: three-letter prefix, a counter, and the case-safe suffix.
std::string crmId(const std::string& prefix, long counter);

}  // namespace fakes
