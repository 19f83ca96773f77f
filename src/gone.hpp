// The last step of a pass with QUILLMERE_GONE on: the CRM records and index documents whose id
// the registrar no longer lists are removed (delete) or their CRM records marked (mark), unless
// more would go than QUILLMERE_GONE_MAX allows.
#pragma once

#include "pass.hpp"
#include "run_record.hpp"
#include "salesforce_generic.hpp"
#include "settings.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillmere {

// What a pass's step works from.
struct GoneInputs {
  const std::unordered_set<std::string_view>& listed;  // every id of the registrar's list
  std::span<const SfRecord> existing;  // the CRM records the pass found, before it wrote
  std::string_view title;              // the pass's, for the guard's line
  std::string_view esIndex;
  const SfPass& crm;
  RunRecord* run = nullptr;  // the run's record, told which service each step talks to
};

// What would go: found before anything is removed, so that the guard sees all of it.
struct GonePlan {
  std::vector<const SfRecord*> records;  // CRM records to delete, or to mark (unmarked ones)
  std::vector<std::string> documents;    // index documents to delete (delete only)
  std::vector<std::string> ids;          // the registrar ids that go, each once
  std::size_t crmRecords = 0;            // the guard's base
  bool held = false;                     // more than QUILLMERE_GONE_MAX percent would go
};

// Finds what the step would remove or mark: the existing CRM records whose non-empty
// ExternalId__c is not listed (with mark, those not marked yet) and, with delete, the index
// documents whose id is not listed, read 1000 ids at a time through a point in time. Reading
// the index fails as the run's other index requests do: its lines, then the end of the process.
GonePlan planGone(const GoneInputs& inputs, const Settings& settings);

// What the step did, for the report and the run's status.
struct GoneOutcome {
  std::int64_t count = 0;  // ids removed (delete) or CRM records marked (mark)
  bool held = false;
};

// Plans the step and, unless the guard holds (then one line says so and nothing is sent),
// deletes or marks what the plan holds, one request per record or in chunks of 200 in the
// batched mode. A CRM record Salesforce refuses to delete or mark gets its line and the run
// goes on; a refused index delete ends the process as a refused index write does.
GoneOutcome removeGone(const GoneInputs& inputs, const Settings& settings, SfSession& session);

// The report row of the mode: "Objets retirés", "Objets marqués absents", or empty for keep.
std::string_view goneReportTitle(GoneMode mode);

// The ids of a registrar list, as views into its records.
template <class Record>
std::unordered_set<std::string_view> listedIds(std::span<const Record> records) {
  std::unordered_set<std::string_view> listed;
  listed.reserve(records.size());
  for (const Record& record : records) listed.insert(record.ID);
  return listed;
}

// The step of a pass whose registrar list was read whole: none with keep, nor after a list
// that is partial or empty, which must never remove anything.
template <class Record>
GoneOutcome removeGoneOfPass(const Pass<Record>& pass, std::span<const Record> records,
                             bool listWhole, std::span<const SfRecord> existing, const SfPass& crm,
                             const Settings& settings, SfSession& session, RunRecord& run) {
  if (settings.gone == GoneMode::Keep || !listWhole || records.empty()) return {};
  const std::unordered_set<std::string_view> listed = listedIds(records);
  return removeGone({.listed = listed,
                     .existing = existing,
                     .title = pass.title,
                     .esIndex = Record::esIndex,
                     .crm = crm,
                     .run = &run},
                    settings, session);
}

}  // namespace quillmere
