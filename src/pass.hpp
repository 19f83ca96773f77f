// A pass of the run: one registrar list mirrored into one CRM object and one index, described
// once, and what the run and the check read of it.
#pragma once

#include "gandi_certificates.hpp"
#include "gandi_domains.hpp"
#include "gandi_generic.hpp"
#include "messages.hpp"
#include "notifs/main.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "salesforce_generic.hpp"
#include "settings.hpp"

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillmere {

// Record is the registrar's document shape; it names its index (Record::esIndex) and fills the
// CRM records of its writes (fillSfRecord).
template <class Record>
struct Pass {
  std::string_view name;           // in the run's summary and metrics
  std::string_view registrarPath;  // after the registrar base URL
  std::string_view title;          // the report's task name
  SfPass crm;
};

inline const Pass<GandiDomain> domainPass{
    .name = "domains",
    .registrarPath = "domain/domains",
    .title = "quillmere - Noms de domaines",
    .crm = {.object = sfObjectDomainName,
            .updateRefused = messages::kDomainUpdateRefused,
            .creationRefused = messages::kDomainCreationRefused,
            .notCreated = messages::kDomainNotCreated},
};

inline const Pass<GandiCertificate> certificatePass{
    .name = "certificates",
    .registrarPath = "certificate/issued-certs",
    .title = "quillmere - Certificats SSL",
    .crm = {.object = sfObjectCertsName,
            .updateRefused = messages::kCertificateUpdateRefused,
            .creationRefused = messages::kCertificateCreationRefused,
            .notCreated = messages::kCertificateNotCreated},
};

// Calls visit with every pass, in the order of the run.
template <class Visit>
void forEachPass(Visit&& visit) {
  visit(domainPass);
  visit(certificatePass);
}

// Fetches every page of the list: a full page means the registrar may hold more. A page that
// brings no id not already seen in the pass ends the list too, so a registrar that repeats its
// pages cannot keep the run fetching; that page adds nothing and is left out, and unless it was
// empty the list may lack what later pages held: whole, when given, tells whether it was read
// to its end.
template <class Record>
std::vector<Record> fetchAll(const Settings& settings, std::string_view registrarPath,
                             bool* whole = nullptr) {
  if (whole != nullptr) *whole = true;
  std::vector<Record> records;
  std::vector<Record> page;
  std::unordered_set<std::string> seen;
  for (int pageNumber = 1;; ++pageNumber) {
    const std::string body = requestGandi(settings.gandiURL, registrarPath, settings.gandiSecret,
                                          "GET", pageNumber, settings.gandiAuth);
    const platform::Status decoded = platform::decodeJsonList(body, page);
    if (!decoded.ok()) platform::fatal({decoded.error});
    bool bringsNewId = false;
    for (const Record& record : page) bringsNewId = seen.insert(record.ID).second || bringsNewId;
    if (!bringsNewId) {
      if (whole != nullptr) *whole = page.empty();
      return records;
    }
    const bool full = page.size() == static_cast<std::size_t>(gandiPageSize);
    if (records.empty()) {
      records = std::move(page);
    } else {
      records.insert(records.end(), std::make_move_iterator(page.begin()),
                     std::make_move_iterator(page.end()));
    }
    if (!full) return records;
  }
}

// What a pass reads before it writes anything: every registrar record, then every record of
// its CRM object, with the fields its updates write when unchanged records are left alone. A
// run and a check read the same.
template <class Record>
struct PassInputs {
  std::vector<Record> records;
  SfLookup lookup;
  bool listWhole = true;  // the registrar's list read to its end
};

// The fields the lookup reads beyond the identifiers: what an update writes, when unchanged
// records are left alone (compared with what the CRM holds), and the mark of records the
// registrar no longer listed (taken off when they come back).
template <class Record>
std::vector<std::string> lookupFields(const Pass<Record>& pass, const Settings& settings,
                                      SfSession& session) {
  std::vector<std::string> fields;
  if (settings.skipUnchanged) fields = sfUpdateFields<Record>(session, pass.crm);
  if (!markField(settings).empty()) fields.emplace_back(markField(settings));
  return fields;
}

template <class Record>
PassInputs<Record> readPassInputs(const Pass<Record>& pass, const Settings& settings,
                                  SfSession& session) {
  PassInputs<Record> inputs;
  inputs.records = fetchAll<Record>(settings, pass.registrarPath, &inputs.listWhole);
  inputs.lookup = lookupOrExit(session, pass.crm.object, lookupFields(pass, settings, session));
  return inputs;
}

// The webhook kind the reports take: the one the settings name, else the URL's shape's.
notifs::WebhookKind webhookKindOf(const Settings& settings);

}  // namespace quillmere
