// The summary of one synchronisation pass and its text for Teams.
#include "notifs/main.hpp"

#include "notifs/teams.hpp"

namespace quillmere::notifs {

PointInTime pointInTimeNow() {
  return PointInTime{.wall = platform::nowLocal(), .monotonic = std::chrono::steady_clock::now()};
}

std::string reportTitle(const Report& report) { return "Résumé pour la tâche " + report.AppName; }

std::string reportText(const Report& report) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(
      report.EndDate.monotonic - report.BeginDate.monotonic);
  std::string text;
  text.append("Objets externes : <b>").append(std::to_string(report.CountOnExternal));
  text.append("</b></br>Objets ajoutés dans Salesforce : <b>")
      .append(std::to_string(report.CreatedSF));
  text.append("</b></br>Objets mis à jour dans Salesforce : <b>")
      .append(std::to_string(report.UpdatedSF));
  text.append("</b></br>Objets mis à jour dans Elasticsearch : <b>")
      .append(std::to_string(report.UpdatedElastic));
  text.append("</b></br>Date de début : <i>")
      .append(platform::formatReportTime(report.BeginDate.wall));
  text.append("</i></br>Date de fin : <i>").append(platform::formatReportTime(report.EndDate.wall));
  text.append("</i></br>Durée : <i>").append(platform::formatDuration(elapsed.count()));
  text.append("</i>");
  return text;
}

bool Report::SendTeamsReport(const std::string& URL) const {
  const msftTeamsMessage TeamsMessage{.Title = reportTitle(*this), .Text = reportText(*this)};
  return TeamsMessage.postTeamsMessage(URL);
}

}  // namespace quillmere::notifs
