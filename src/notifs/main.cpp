// The summary of one synchronisation pass and its text for Teams.
#include "notifs/main.hpp"

namespace quillmere::notifs {

// The wall reading supplies the printed dates and the monotonic one the duration, so a clock
// adjustment during a pass cannot distort the time it took.
PointInTime pointInTimeNow() {
  return PointInTime{.wall = platform::nowLocal(), .monotonic = std::chrono::steady_clock::now()};
}

std::string reportTitle(const Report& report) { return "Résumé pour la tâche " + report.AppName; }

std::vector<CardFact> reportFacts(const Report& report) {
  // Both ends must have been filled by pointInTimeNow before this subtraction; 1.5 s becomes a
  // count of 1500000000.
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      report.EndDate.monotonic - report.BeginDate.monotonic);
  std::vector<CardFact> facts = {
      {"Objets externes", std::to_string(report.CountOnExternal)},
      {"Objets ajoutés dans Salesforce", std::to_string(report.CreatedSF)},
      {"Objets mis à jour dans Salesforce", std::to_string(report.UpdatedSF)},
      {"Objets mis à jour dans Elasticsearch", std::to_string(report.UpdatedElastic)},
  };
  // Presence decides, not the value: an Unchanged of 0 still gets its row.
  if (report.Unchanged) facts.push_back({"Objets inchangés", std::to_string(*report.Unchanged)});
  if (!report.GoneTitle.empty()) facts.push_back({report.GoneTitle, std::to_string(report.Gone)});
  // These three rows stay last, because reportText finds them by counting back from the end.
  facts.push_back({"Date de début", platform::formatReportTime(report.BeginDate.wall)});
  facts.push_back({"Date de fin", platform::formatReportTime(report.EndDate.wall)});
  facts.push_back({"Durée", platform::formatDuration(elapsed.count())});
  return facts;
}

std::string reportText(const Report& report) {
  const std::vector<CardFact> facts = reportFacts(report);
  // The counters are printed in bold; the three rows of times after them in italics.
  const std::size_t counters = facts.size() - 3;
  std::string text;
  for (std::size_t i = 0; i < facts.size(); ++i) {
    // With both optional rows there are 9 facts, so 0 to 5 are bold and 6 to 8 italic; with
    // neither, 7 facts put the change at index 4.
    const std::string_view tag = i < counters ? "b" : "i";
    if (i > 0) text += "</br>";
    text.append(facts[i].Title).append(" : <").append(tag).append(">");
    text.append(facts[i].Value).append("</").append(tag).append(">");
  }
  return text;
}

Delivery Report::SendTeamsReport(const std::string& URL, WebhookKind kind) const {
  // A workflow takes the rows as separate facts and accepts on a 2xx status; the connector takes
  // them as one text and must also answer "1".
  if (kind == WebhookKind::Workflow) {
    const msftWorkflowMessage TeamsMessage{.Title = reportTitle(*this),
                                           .Facts = reportFacts(*this)};
    return TeamsMessage.postWorkflowMessage(URL);
  }
  const msftTeamsMessage TeamsMessage{.Title = reportTitle(*this), .Text = reportText(*this)};
  return TeamsMessage.postTeamsMessage(URL);
}

}  // namespace quillmere::notifs
