// The CRM side of a run: login, lookup of existing records, and the reconciliation of one
// registrar record: matched by ExternalId__c, then updated or created.
#pragma once

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/salesforce.hpp"
#include "platform/time.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillmere {

using SfSession = platform::salesforce::Session;
using SfRecord = platform::salesforce::Record;

// The records of one object a pass matches against, indexed by ExternalId__c: the existing
// ones in Salesforce's order, then those the pass creates. The first record with an id wins,
// so a lookup costs the same whatever the number of records.
struct SfLookup {
  std::vector<SfRecord> records;
  std::unordered_map<std::string, std::size_t> byExternalId;
};

// The CRM identifiers of a matched record: Id, Name and Compte__c read as text.
struct SfIdentifiers {
  std::string id;
  std::string name;
  std::string accountId;
};

// Logs in once for the run. On failure writes the client's line and the French fatal line
// naming the configured user, and ends the process.
SfSession sfLogin(std::string_view URL, std::string_view ClientID, std::string_view APIVersion,
                  std::string_view User, std::string_view Password, std::string_view SecurityToken);

// Runs a query and follows its continuations until Salesforce says it is done. On failure
// writes its line and gives nothing; so does a continuation already followed, or more records
// than the query's totalSize, either of which would otherwise keep the lookup going for ever.
std::optional<std::vector<SfRecord>> sfRequest(SfSession& sfClient, std::string_view query);

// The existing records of the object Table (Name, Id, ExternalId__c, Compte__c), indexed.
std::optional<SfLookup> searchSF(SfSession& sfClient, std::string_view Table);

// Indexes records by ExternalId__c read as text; earlier records win over later ones.
SfLookup indexByExternalId(std::vector<SfRecord> records);

// Adds a record the pass created to its lookup, after the others, holding what the CRM now
// holds: a repeat of its ExternalId__c later in the pass updates it instead of creating another.
void addCreatedRecord(SfLookup& lookup, SfSession& sfClient, std::string_view object,
                      std::string_view externalId, SfIdentifiers created);

// The first record whose ExternalId__c equals ExternalID byte for byte, or nullptr.
const SfRecord* matchExternalID(const SfLookup& db, std::string_view ExternalID);

// Existing records of the object Table, or the end of the process: with an empty lookup every
// record of the pass would be created again.
SfLookup lookupOrExit(SfSession& sfClient, const std::string& Table);

// The existing records of the object that holds Record (sfObjectName of its type).
template <class Record>
SfLookup lookupSF(SfSession& sfClient) {
  return lookupOrExit(sfClient, sfObjectName(std::type_identity<Record>{}));
}

// Account given to records created for a registrar record that names none.
inline constexpr std::string_view sfFallbackAccount = "0012p00002MLt0VAAT";

// The account a record is created with: the registrar record's, else the fallback.
inline std::string sfCreationAccount(std::string_view account) {
  return std::string(account.empty() ? sfFallbackAccount : account);
}

// What the reconciliation of one record did in the CRM.
enum class SfOutcome { Updated, UpdateRefused, Created };

// The French lines of one pass's CRM failures.
struct SfPassTexts {
  std::string_view updateFailure;  // followed by the CRM Id; the run goes on
  std::string_view createFailure;  // the process ends
};

SfIdentifiers identifiersOf(const SfRecord& record);

// Copies the CRM identifiers into a registrar record, so that its update is addressed by the
// CRM Id and its index document carries them. A created record keeps its decoded account: the
// fallback written to the CRM is not copied back.
template <class Record>
void copySfIdentifiers(Record& working, SfIdentifiers&& identifiers, bool withAccount) {
  working.SfID = std::move(identifiers.id);
  working.SfName = std::move(identifiers.name);
  if (withAccount) working.SfAccountID = std::move(identifiers.accountId);
}

// Reconciles one working record with the CRM: the first record of the lookup with its ID is
// updated (its identifiers copied in first), otherwise a record is created and read back (the
// new Id and Name copied in) and joins the lookup. A refused update writes its line and is
// reported; a failed creation writes the pass's line and ends the process.
template <class Record>
SfOutcome reconcileSF(SfSession& sfClient, SfLookup& lookup, Record& working,
                      const SfPassTexts& texts) {
  const SfRecord* match = matchExternalID(lookup, working.ID);
  if (match == nullptr) {
    auto [id, name] = working.createSF(sfClient);
    if (id.empty() || name.empty()) platform::fatal({texts.createFailure});
    addCreatedRecord(lookup, sfClient, sfObjectName(std::type_identity<Record>{}), working.ID,
                     {id, name, sfCreationAccount(working.SfAccountID)});
    copySfIdentifiers(working, {std::move(id), std::move(name), {}}, false);
    return SfOutcome::Created;
  }
  copySfIdentifiers(working, identifiersOf(*match), true);
  if (working.updateSF(sfClient)) return SfOutcome::Updated;
  platform::logLine({texts.updateFailure, working.SfID});
  return SfOutcome::UpdateRefused;
}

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
