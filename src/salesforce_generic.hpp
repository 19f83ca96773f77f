// The CRM side of a run: login, lookup of existing records, and matching by ExternalId__c.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/json.hpp"
#include "platform/salesforce.hpp"
#include "platform/time.hpp"

namespace quillmere {

using SfSession = platform::salesforce::Session;
using SfRecord = platform::salesforce::Record;

// The existing records of one object, indexed once by ExternalId__c: the first record in
// Salesforce's order wins, so a lookup costs the same whatever the number of records.
struct SfLookup {
  std::vector<SfRecord> records;
  std::unordered_map<std::string, std::size_t> byExternalId;
};

// Logs in once for the run. On failure writes the client's line and the French fatal line
// naming the configured user, and ends the process.
SfSession sfLogin(std::string_view URL, std::string_view ClientID, std::string_view APIVersion,
                  std::string_view User, std::string_view Password,
                  std::string_view SecurityToken);

// Runs a query and follows its continuations until Salesforce says it is done. On failure
// writes its line and gives nothing.
std::optional<std::vector<SfRecord>> sfRequest(SfSession& sfClient, std::string_view query);

// The existing records of the object Table (Name, Id, ExternalId__c, Compte__c), indexed.
std::optional<SfLookup> searchSF(SfSession& sfClient, std::string_view Table);

// Indexes records by ExternalId__c read as text; earlier records win over later ones.
SfLookup indexByExternalId(std::vector<SfRecord> records);

// The first record whose ExternalId__c equals ExternalID byte for byte, or nullptr.
const SfRecord* matchExternalID(const SfLookup& db, std::string_view ExternalID);

// Account given to records created for a registrar record that names none.
inline constexpr std::string_view sfFallbackAccount = "0012p00002MLt0VAAT";

// Creates createObj in Salesforce and reads the new record back: its Id and Name. A refused
// creation writes failureText and the registrar identifier, and gives two empty texts; a failed
// read-back gives the Id with an empty Name.
std::pair<std::string, std::string> sfCreateAndReadBack(SfRecord& createObj,
                                                        std::string_view failureText,
                                                        std::string_view externalID);

// The CRM date layout, in UTC so that its closing Z tells the truth.
std::string sfDate(const platform::Time& time);

// A list of texts as one text joined with ";"; absent or empty gives the empty text.
std::string sfJoin(const platform::TextList& list);

}  // namespace quillmere
