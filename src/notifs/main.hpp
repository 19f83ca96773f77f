// The summary of one synchronisation pass and its text for Teams.
#pragma once

#include "notifs/teams.hpp"
#include "platform/time.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmere::notifs {

// A wall-clock reading in the local zone with a monotonic reading taken at the same moment.
struct PointInTime {
  platform::Time wall;
  std::chrono::steady_clock::time_point monotonic;
};

// Reads both clocks once.
PointInTime pointInTimeNow();

struct Report {
  std::string AppName;
  std::int64_t CountOnExternal = 0;
  std::int64_t UpdatedSF = 0;
  std::int64_t CreatedSF = 0;
  std::int64_t UpdatedElastic = 0;
  // Matched records that needed no CRM update; shown only when the run leaves them alone.
  std::optional<std::int64_t> Unchanged;
  // The row of the records the registrar no longer lists ("Objets retirés"), shown when titled.
  std::string GoneTitle;
  std::int64_t Gone = 0;
  PointInTime BeginDate;
  PointInTime EndDate;

  // Posts this report to the webhook at URL, as the message its kind takes, and tells what
  // became of it.
  Delivery SendTeamsReport(const std::string& URL, WebhookKind kind) const;
};

// The message title: "Résumé pour la tâche " followed by the task name.
std::string reportTitle(const Report& report);

// The rows of the report, label and value: the four counters in decimal, then "Objets
// inchangés" when the report has that count and the GoneTitle row when titled, both dates in
// the report layout and the duration measured on the monotonic clock.
std::vector<CardFact> reportFacts(const Report& report);

// The HTML-formatted body: the rows of reportFacts, "label : value" with the counters in bold,
// the dates and the duration in italics, separated by "</br>".
std::string reportText(const Report& report);

}  // namespace quillmere::notifs
