// The pass report's title and text.
#include "notifs/main.hpp"
#include "platform/time.hpp"

#include <gtest/gtest.h>

namespace quillmere::notifs {
namespace {

TEST(ReportTest, TextListsCountersDatesAndDuration) {
  Report report;
  report.AppName = "quillmere - Noms de domaines";
  report.CountOnExternal = 3;
  report.CreatedSF = 1;
  report.UpdatedSF = 2;
  report.UpdatedElastic = 3;
  report.BeginDate.wall = *platform::parseRfc3339("2021-03-01T09:05:03.9+01:00");
  report.EndDate.wall = *platform::parseRfc3339("2021-03-01T10:06:04+01:00");
  report.EndDate.monotonic = report.BeginDate.monotonic + std::chrono::milliseconds(61250);

  EXPECT_EQ(reportTitle(report), "Résumé pour la tâche quillmere - Noms de domaines");
  EXPECT_EQ(reportText(report),
            "Objets externes : <b>3</b></br>Objets ajoutés dans Salesforce : <b>1</b></br>"
            "Objets mis à jour dans Salesforce : <b>2</b></br>"
            "Objets mis à jour dans Elasticsearch : <b>3</b></br>"
            "Date de début : <i>01-03-2021 09:05:03</i></br>"
            "Date de fin : <i>01-03-2021 10:06:04</i></br>Durée : <i>1m1.25s</i>");
}

TEST(ReportTest, NegativeCountersAndDurationKeepTheirSign) {
  Report report;
  report.CountOnExternal = -4;
  report.EndDate.monotonic = report.BeginDate.monotonic - std::chrono::milliseconds(1500);
  const std::string text = reportText(report);
  EXPECT_NE(text.find("Objets externes : <b>-4</b>"), std::string::npos);
  EXPECT_NE(text.find("Durée : <i>-1.5s</i>"), std::string::npos);
  EXPECT_NE(text.find("Date de début : <i>01-01-0001 00:00:00</i>"), std::string::npos);
}

TEST(ReportTest, UnchangedRowOnlyWhenCountedAfterTheOtherCounters) {
  Report report;
  report.CountOnExternal = 5;
  report.UpdatedElastic = 1;
  EXPECT_EQ(reportText(report).find("inchangés"), std::string::npos);
  EXPECT_EQ(reportFacts(report).size(), 7u);
  report.Unchanged = 4;
  const std::string text = reportText(report);
  EXPECT_NE(text.find("Objets mis à jour dans Elasticsearch : <b>1</b></br>"
                      "Objets inchangés : <b>4</b></br>Date de début : <i>"),
            std::string::npos)
      << text;
  EXPECT_EQ(reportFacts(report)[4].Title, "Objets inchangés");
}

}  // namespace
}  // namespace quillmere::notifs
