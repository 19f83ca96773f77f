// The CRM side of a run: login, lookup of existing records, and the reconciliation of one
// registrar record: matched by ExternalId__c, then updated or created.
#pragma once

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/salesforce.hpp"
#include "platform/time.hpp"

#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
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

// What an OAuth 2.0 sign-in needs, from the settings.
struct SfOAuth {
  std::string_view flow;  // "client_credentials" or "jwt"
  std::string_view url;   // the My Domain (or login) address, before "/services/oauth2/token"
  std::string_view clientId;
  std::string_view apiVersion;
  std::string_view user;          // "sub" of the assertion; may be empty for client credentials
  std::string_view clientSecret;  // client credentials only
  std::string_view jwtKeyFile;    // jwt only: the PEM RSA private key
  std::string_view jwtAudience;   // jwt only
};

// Signs in once for the run with the client credentials or the JWT bearer flow, and writes the
// success line naming the user, or the consumer key when no user is set. On failure writes the
// client's line and the French fatal line naming the same, and ends the process.
SfSession sfOAuthLogin(const SfOAuth& settings);

// Runs a query and follows its continuations until Salesforce says it is done. On failure
// writes its line and gives its error; so does a continuation already followed, or more
// records than the query's totalSize, either of which would otherwise keep the lookup going
// for ever.
platform::Result<std::vector<SfRecord>> sfRequest(SfSession& sfClient, std::string_view query);

// The existing records of the object Table (Name, Id, ExternalId__c, Compte__c), indexed.
// Fails as sfRequest does.
platform::Result<SfLookup> searchSF(SfSession& sfClient, std::string_view Table);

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

// What the reconciliation of one record did in the CRM. CreationFailed comes only from a batch:
// the record was not created, or not named, and is not indexed; the run ends once its batch
// is written.
enum class SfOutcome { Updated, UpdateRefused, Created, CreationFailed };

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
    platform::Result<SfIdentifiers> created = working.createSF(sfClient);
    if (!created.ok()) platform::fatal({texts.createFailure});
    addCreatedRecord(lookup, sfClient, sfObjectName(std::type_identity<Record>{}), working.ID,
                     *created.value);
    copySfIdentifiers(working, std::move(*created.value), false);
    return SfOutcome::Created;
  }
  copySfIdentifiers(working, identifiersOf(*match), true);
  if (working.updateSF(sfClient).ok()) return SfOutcome::Updated;
  platform::logLine({texts.updateFailure, working.SfID});
  return SfOutcome::UpdateRefused;
}

// Updates the records in one collections call. Gives, per record, whether Salesforce accepted
// it, or why not; for each refused one writes the reason and updateFailure with the record's
// Id.
std::vector<platform::Status> sfUpdateBatch(SfSession& sfClient,
                                            const std::vector<SfRecord>& records,
                                            std::string_view updateFailure);

// Creates the records in one collections call and reads their Names back in one more: per
// record the identifiers the CRM now holds (Id, Name and the account sent), or why there are
// none: the creation failed (after the reason and failureText with the record's external ID),
// or the Name was not read back (after a line naming the Id).
std::vector<platform::Result<SfIdentifiers>> sfCreateBatchAndReadBack(
    SfSession& sfClient, const std::vector<SfRecord>& records, std::string_view failureText,
    const std::vector<std::string_view>& externalIDs);

// Where the run of records from begin with no registrar ID twice ends: one collections call
// may name a record once only, and a repeat must see what its first occurrence did.
template <class Record>
std::size_t distinctRunEnd(std::span<const Record> records, std::size_t begin) {
  std::unordered_set<std::string_view> seen;
  std::size_t end = begin;
  while (end < records.size() && seen.insert(records[end].ID).second) ++end;
  return end;
}

// Reconciles a chunk of working records as reconcileSF does one by one, with the same matching,
// field mapping and identifiers, in collections calls: per run of distinct IDs, one update of
// the matched records, one creation of the others and one read-back of their Names; the
// created records join the lookup. Gives each record's outcome; writes a line for each refused
// update and each failed creation, and never ends the process.
template <class Record>
std::vector<SfOutcome> reconcileSFBatch(SfSession& sfClient, SfLookup& lookup,
                                        std::span<Record> chunk, const SfPassTexts& texts) {
  std::vector<SfOutcome> outcomes(chunk.size(), SfOutcome::UpdateRefused);
  std::vector<SfRecord> updates;
  std::vector<std::size_t> updated;
  std::vector<SfRecord> creations;
  std::vector<std::size_t> created;
  std::vector<std::string_view> createdIDs;
  for (std::size_t begin = 0; begin < chunk.size();) {
    const std::size_t end = distinctRunEnd(std::span<const Record>(chunk), begin);
    updates.clear();
    updated.clear();
    creations.clear();
    created.clear();
    createdIDs.clear();
    for (std::size_t i = begin; i < end; ++i) {
      Record& working = chunk[i];
      const SfRecord* match = matchExternalID(lookup, working.ID);
      if (match == nullptr) {
        creations.push_back(working.sfCreateRecord(sfClient));
        created.push_back(i);
        createdIDs.push_back(working.ID);
        continue;
      }
      copySfIdentifiers(working, identifiersOf(*match), true);
      // A record without an Id cannot be addressed: refused without a request, as one by one.
      if (working.SfID.empty()) {
        platform::logLine({texts.updateFailure, working.SfID});
        continue;
      }
      updates.push_back(working.sfUpdateRecord(sfClient));
      updated.push_back(i);
    }
    if (!updates.empty()) {
      const std::vector<platform::Status> accepted =
          sfUpdateBatch(sfClient, updates, texts.updateFailure);
      for (std::size_t k = 0; k < updated.size(); ++k) {
        if (accepted[k].ok()) outcomes[updated[k]] = SfOutcome::Updated;
      }
    }
    if (!creations.empty()) {
      std::vector<platform::Result<SfIdentifiers>> identifiers =
          sfCreateBatchAndReadBack(sfClient, creations, Record::sfCreateErrorText, createdIDs);
      for (std::size_t k = 0; k < created.size(); ++k) {
        if (!identifiers[k].ok()) {
          outcomes[created[k]] = SfOutcome::CreationFailed;
          continue;
        }
        Record& working = chunk[created[k]];
        addCreatedRecord(lookup, sfClient, sfObjectName(std::type_identity<Record>{}), working.ID,
                         *identifiers[k].value);
        copySfIdentifiers(working, std::move(*identifiers[k].value), false);
        outcomes[created[k]] = SfOutcome::Created;
      }
    }
    begin = end;
  }
  return outcomes;
}

// Creates createObj in Salesforce and reads the new record back: the identifiers the CRM now
// holds (Id, Name and the account sent). A refused creation writes failureText and the
// registrar identifier and gives the client's error; a read-back that fails, or that brings
// no Name, gives its error too.
platform::Result<SfIdentifiers> sfCreateAndReadBack(SfRecord& createObj,
                                                    std::string_view failureText,
                                                    std::string_view externalID);

// The CRM date layout, in UTC so that its closing Z tells the truth.
std::string sfDate(const platform::Time& time);

// A list of texts as one text joined with ";"; absent or empty gives the empty text.
std::string sfJoin(const platform::TextList& list);

}  // namespace quillmere
