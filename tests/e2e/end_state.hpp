// What a run leaves in the fakes, apart from times: the end state two runs are compared by.
#pragma once

#include "fault_matrix.hpp"

#include <map>
#include <regex>
#include <string>
#include <vector>

namespace e2e {

// What a run leaves in the fakes, apart from times.
struct EndState {
  std::map<std::string, nlohmann::json> crm;                            // object -> records
  std::map<std::string, std::map<std::string, std::string>> documents;  // index -> id -> bytes
  std::vector<std::string> reports;  // title and text up to the dates

  bool operator==(const EndState&) const = default;
};

inline EndState endState(const fakes::Sandbox& sb) {
  EndState state;
  for (const auto& [object, lists] : passes()) {
    nlohmann::json records = sb.crmRecords(object);
    // A pending certificate gets the time of the call as its dates.
    for (auto& record : records) {
      if (record.value("Statut__c", "") != "pending") continue;
      for (const char* field :
           {"Date_d_expiration__c", "Date_de_d_but__c", "Date_de_renouvellement__c"}) {
        EXPECT_TRUE(record.contains(field));
        record[field] = "<time of the call>";
      }
    }
    state.crm[object] = std::move(records);
    state.documents[lists.second] = sb.indexDocumentBytes(lists.second);
  }
  static const std::regex times("</br>Date de début : .*$");
  for (const nlohmann::json& message : sb.webhookMessages()) {
    state.reports.push_back(message.value("title", "") + "\n" +
                            std::regex_replace(message.value("text", ""), times, ""));
  }
  return state;
}

}  // namespace e2e
