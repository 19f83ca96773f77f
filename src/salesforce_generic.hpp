// The CRM side of a run: login, lookup of existing records, and the reconciliation of one
// registrar record: matched by ExternalId__c, then updated or created.
#pragma once

#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/result.hpp"
#include "platform/salesforce.hpp"
#include "platform/time.hpp"
#include "settings.hpp"

#include <optional>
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
  // The ids the batched mode sent for creation in the pass, whatever came back: one whose
  // answer was lost or whose Name was not read back may well exist in the CRM already.
  std::unordered_set<std::string> creationsSent;
};

// The CRM identifiers of a matched record: Id, Name and Compte__c read as text.
struct SfIdentifiers {
  std::string id;
  std::string name;
  std::string accountId;
};

// Signs in once for the run by the flow the settings name: the SOAP login, or the client
// credentials or JWT bearer flow, which writes the success line naming the user, or the
// consumer key when no user is set. On failure writes the client's line and the French fatal
// line naming the same, and ends the process. The session keeps the API reserve of the
// settings, signs in again the same way when Salesforce says it expired, and ends the run
// (sfStopRun) when the CRM takes no more of it; the settings must outlive it.
SfSession signInToSalesforce(const Settings& settings);

// Gives the session of a new sign-in's id, instance and user to the expired session, in place:
// its records keep pointing at it.
void renewSession(SfSession& expired, SfSession&& fresh);

// Ends the run as the CRM client asks, with the line of its cause: the sign-in failure line
// naming `who` as the sign-in's own does, the organisation's daily limit, or the reserve of
// QUILLMERE_CRM_API_RESERVE with the last usage and limit.
[[noreturn]] void sfStopRun(const SfSession& session, platform::salesforce::CrmStop why,
                            std::string_view who);

// Writes Salesforce's reasons for refusing the session's last request, when it gave some.
void logRefusal(const SfSession& session);

// Runs a query and follows its continuations until Salesforce says it is done. On failure
// writes its line and gives its error; so does a continuation already followed, or more
// records than the query's totalSize, either of which would otherwise keep the lookup going
// for ever.
platform::Result<std::vector<SfRecord>> sfRequest(SfSession& sfClient, std::string_view query);

// The lookup query of the object Table: Name, Id, ExternalId__c, Compte__c, then each of
// moreFields not already among them, in their order.
std::string lookupQuery(std::string_view Table, std::span<const std::string> moreFields);

// The existing records of the object Table (Name, Id, ExternalId__c, Compte__c and moreFields),
// indexed. Fails as sfRequest does.
platform::Result<SfLookup> searchSF(SfSession& sfClient, std::string_view Table,
                                    std::span<const std::string> moreFields = {});

// Indexes records by ExternalId__c read as text; earlier records win over later ones.
SfLookup indexByExternalId(std::vector<SfRecord> records);

// Adds a record the pass created to its lookup, after the others, holding what the CRM now
// holds: a repeat of its ExternalId__c later in the pass updates it instead of creating another.
void addCreatedRecord(SfLookup& lookup, SfSession& sfClient, std::string_view object,
                      std::string_view externalId, SfIdentifiers created);

// The first record whose ExternalId__c equals ExternalID byte for byte, or nullptr.
const SfRecord* matchExternalID(const SfLookup& db, std::string_view ExternalID);
SfRecord* matchExternalID(SfLookup& db, std::string_view ExternalID);

// Existing records of the object Table, or the end of the process: with an empty lookup every
// record of the pass would be created again.
SfLookup lookupOrExit(SfSession& sfClient, std::string_view Table,
                      std::span<const std::string> moreFields = {});

// The account a record is created with: the registrar record's, else the fallback
// (SALESFORCE_FALLBACK_ACCOUNT).
inline std::string sfCreationAccount(std::string_view account, std::string_view fallbackAccount) {
  return std::string(account.empty() ? fallbackAccount : account);
}

// What the reconciliation of one record did in the CRM. CreationFailed comes only from a batch:
// the record was not created, or not named, and is not indexed; the run ends once its batch
// is written.
// Unchanged: the CRM already held what the update would send, which was not sent.
enum class SfOutcome { Updated, UpdateRefused, Created, CreationFailed, Unchanged };

// What a pass reconciles in the CRM: its object, the lines of its failures, and the account of
// a creation whose registrar record names none.
struct SfPass {
  std::string_view object;
  std::string_view updateRefused;      // followed by the CRM Id; the run goes on
  std::string_view creationRefused;    // followed by the registrar id
  std::string_view notCreated;         // the process ends
  std::string_view fallbackAccount{};  // SALESFORCE_FALLBACK_ACCOUNT, set for the run
  std::string_view markField{};        // QUILLMERE_GONE_FIELD with mark, set for the run
  bool skipUnchanged = false;          // QUILLMERE_SKIP_UNCHANGED, set for the run
};

// With marks on, the update of a record the registrar lists again takes its mark off; a record
// not marked is sent as before.
inline void clearMark(SfRecord& update, const SfRecord& match, const SfPass& pass) {
  if (pass.markField.empty()) return;
  if (platform::salesforce::fieldJson(match, pass.markField) ==
      std::optional<std::string_view>("true")) {
    platform::salesforce::setField(update, pass.markField, false);
  }
}

// The two writes of a record: the update of the record a match found, or a creation.
enum class SfWrite { Update, Create };

// The CRM record a write of `working` sends: an empty record of the pass's object, which the
// record type's fillSfRecord fills.
template <class Record>
SfRecord sfRecordFor(const Record& working, SfSession& sfClient, const SfPass& pass,
                     SfWrite write) {
  SfRecord record = platform::salesforce::makeRecord(sfClient, pass.object);
  fillSfRecord(working, record, write, pass.fallbackAccount);
  return record;
}

// The fields an update of the record type writes, which the lookup reads when the run leaves
// unchanged records alone.
template <class Record>
std::vector<std::string> sfUpdateFields(SfSession& sfClient, const SfPass& pass) {
  const SfRecord update = sfRecordFor(Record{}, sfClient, pass, SfWrite::Update);
  const std::vector<std::string_view> names = platform::salesforce::sentFieldNames(update);
  return {names.begin(), names.end()};
}

// Whether the matched record already holds what the update would send, when the pass leaves
// unchanged records alone. The record type names its fields that hold lists (sfListFields).
template <class Record>
bool sfHoldsUpdate(const SfRecord& match, const SfRecord& update, const SfPass& pass) {
  return pass.skipUnchanged &&
         platform::salesforce::holdsSent(match, update, std::span(Record::sfListFields));
}

// Files the values an accepted update sent into its lookup record, so that a repeat of its
// ExternalId__c later in the pass compares with what the CRM now holds.
void rememberUpdate(SfRecord& match, const SfRecord& update);

// Creates createObj in Salesforce and reads the new record back: the identifiers the CRM now
// holds (its Id, Name and the account it was sent with). A refused creation writes failureText
// and the registrar identifier; it, a failed read-back and an empty Name give their error.
platform::Result<SfIdentifiers> sfCreateAndReadBack(SfRecord& createObj,
                                                    std::string_view failureText,
                                                    std::string_view externalID);

// Sends the update of one record. Fails with the client's error, after its line, when
// Salesforce did not accept it.
platform::Status sfUpdate(SfRecord& record);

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
SfOutcome reconcileSF(SfSession& sfClient, SfLookup& lookup, Record& working, const SfPass& pass) {
  SfRecord* match = matchExternalID(lookup, working.ID);
  if (match == nullptr) {
    SfRecord createObj = sfRecordFor(working, sfClient, pass, SfWrite::Create);
    platform::Result<SfIdentifiers> created =
        sfCreateAndReadBack(createObj, pass.creationRefused, working.ID);
    if (!created.ok()) platform::fatal({pass.notCreated});
    addCreatedRecord(lookup, sfClient, pass.object, working.ID, *created.value);
    copySfIdentifiers(working, std::move(*created.value), false);
    return SfOutcome::Created;
  }
  copySfIdentifiers(working, identifiersOf(*match), true);
  SfRecord updateObj = sfRecordFor(working, sfClient, pass, SfWrite::Update);
  clearMark(updateObj, *match, pass);
  if (sfHoldsUpdate<Record>(*match, updateObj, pass)) return SfOutcome::Unchanged;
  if (sfUpdate(updateObj).ok()) {
    if (pass.skipUnchanged) rememberUpdate(*match, updateObj);
    return SfOutcome::Updated;
  }
  platform::logLine(platform::LogPriority::Warning, {pass.updateRefused, working.SfID});
  logRefusal(sfClient);
  return SfOutcome::UpdateRefused;
}

// Updates the records in one collections call. Gives, per record, whether Salesforce accepted
// it, or why not; for each refused one writes the reason and updateFailure with the record's Id.
std::vector<platform::Status> sfUpdateBatch(SfSession& sfClient,
                                            const std::vector<SfRecord>& records,
                                            std::string_view updateFailure);

// Creates the records in one collections call and reads their Names back in one more, each
// read-back element matched to its record by its Id: per record the identifiers the CRM now
// holds, or why there are none: the creation failed (after the reason and failureText with the
// record's external ID), or the Name was not read back (after a line naming the Id).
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
// created records join the lookup. An ID already sent for creation in the pass that did not
// join the lookup is not sent again: it fails with the pass's creation line. Gives each
// record's outcome; writes a line for each refused update and each failed creation, and never
// ends the process.
template <class Record>
std::vector<SfOutcome> reconcileSFBatch(SfSession& sfClient, SfLookup& lookup,
                                        std::span<Record> chunk, const SfPass& pass) {
  std::vector<SfOutcome> outcomes(chunk.size(), SfOutcome::UpdateRefused);
  std::vector<SfRecord> updates;
  std::vector<std::size_t> updated;
  std::vector<SfRecord*> updatedMatches;
  std::vector<SfRecord> creations;
  std::vector<std::size_t> created;
  std::vector<std::string_view> createdIDs;
  for (std::size_t begin = 0; begin < chunk.size();) {
    const std::size_t end = distinctRunEnd(std::span<const Record>(chunk), begin);
    updates.clear();
    updated.clear();
    updatedMatches.clear();
    creations.clear();
    created.clear();
    createdIDs.clear();
    for (std::size_t i = begin; i < end; ++i) {
      Record& working = chunk[i];
      SfRecord* match = matchExternalID(lookup, working.ID);
      if (match == nullptr) {
        // Never a second creation of one id: the first may be in the CRM without our knowing.
        if (!lookup.creationsSent.emplace(working.ID).second) {
          platform::logLine(platform::LogPriority::Warning, {pass.creationRefused, working.ID});
          outcomes[i] = SfOutcome::CreationFailed;
          continue;
        }
        creations.push_back(sfRecordFor(working, sfClient, pass, SfWrite::Create));
        created.push_back(i);
        createdIDs.push_back(working.ID);
        continue;
      }
      copySfIdentifiers(working, identifiersOf(*match), true);
      // A record without an Id cannot be addressed: refused without a request, as one by one.
      if (working.SfID.empty()) {
        platform::logLine(platform::LogPriority::Warning, {pass.updateRefused, working.SfID});
        continue;
      }
      SfRecord update = sfRecordFor(working, sfClient, pass, SfWrite::Update);
      clearMark(update, *match, pass);
      if (sfHoldsUpdate<Record>(*match, update, pass)) {
        outcomes[i] = SfOutcome::Unchanged;
        continue;
      }
      updates.push_back(std::move(update));
      updated.push_back(i);
      updatedMatches.push_back(match);
    }
    if (!updates.empty()) {
      const std::vector<platform::Status> accepted =
          sfUpdateBatch(sfClient, updates, pass.updateRefused);
      // Before the creations below join the lookup, while the matches still point into it.
      for (std::size_t k = 0; k < updated.size(); ++k) {
        if (!accepted[k].ok()) continue;
        outcomes[updated[k]] = SfOutcome::Updated;
        if (pass.skipUnchanged) rememberUpdate(*updatedMatches[k], updates[k]);
      }
    }
    if (!creations.empty()) {
      auto identifiers =
          sfCreateBatchAndReadBack(sfClient, creations, pass.creationRefused, createdIDs);
      for (std::size_t k = 0; k < created.size(); ++k) {
        platform::Result<SfIdentifiers>& made = identifiers[k];
        if (!made.ok()) {
          outcomes[created[k]] = SfOutcome::CreationFailed;
          continue;
        }
        Record& working = chunk[created[k]];
        addCreatedRecord(lookup, sfClient, pass.object, working.ID, *made.value);
        copySfIdentifiers(working, std::move(*made.value), false);
        outcomes[created[k]] = SfOutcome::Created;
      }
    }
    begin = end;
  }
  return outcomes;
}

// The CRM date layout, in UTC so that its closing Z tells the truth.
std::string sfDate(const platform::Time& time);

// A list of texts as one text joined with ";"; absent or empty gives the empty text.
std::string sfJoin(const platform::TextList& list);

}  // namespace quillmere
