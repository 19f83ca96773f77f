// The CRM side of a run: login, lookup of existing records, and the reconciliation of one
// registrar record.
#include "salesforce_generic.hpp"

#include "messages.hpp"
#include "platform/jwt.hpp"
#include "platform/log.hpp"
#include "platform/time.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace quillmere {

namespace sf = platform::salesforce;

namespace {

// The assertion of the JWT bearer flow, signed with the key file's RSA key.
platform::Result<std::string> signedAssertion(const Settings& settings) {
  // Salesforce takes an assertion that expires within three minutes.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // The cast drops the fraction of a second, so the expiry is at most 180 seconds ahead: at 1000.9
  // it is 1180.
  const platform::JwtClaims claims{
      .issuer = settings.sfClientID,
      .subject = settings.sfUser,
      .audience = settings.sfJwtAudience,
      .expiresAt = std::chrono::duration_cast<std::chrono::seconds>(now).count() + 180};
  // One result carries both steps: first the key, then the assertion that replaces it. If the key
  // cannot be read, signing is skipped and the read error is returned as it stands.
  platform::Result<std::string> assertion = platform::readRsaPrivateKey(settings.sfJwtKeyFile);
  if (assertion.ok()) assertion = platform::signJwtRs256(claims, *assertion.value);
  return assertion;
}

// A new session by the flow the settings name; a refusal ends the process.
SfSession signedInSession(const Settings& settings) {
  SfSession session = sf::newSession(settings.sfURL, settings.sfClientID, settings.sfAPIVersion);
  // The SOAP flow is complete within this branch: it needs no token URL and returns before the
  // success line that the other two flows share.
  if (settings.sfAuth == SignInFlow::Soap) {
    const platform::Status status =
        sf::login(session, settings.sfUser, settings.sfPassword, settings.sfSecurityToken);
    if (!status.ok()) platform::fatal({messages::kSignInFailed, settings.sfUser});
    // The session is a credential too: no answer the CRM echoes it in may show it.
    platform::addLogSecret(session.sessionId);
    return session;
  }
  // The client credentials flow can run without a user, so the lines below then name the consumer
  // key.
  const std::string_view who = settings.sfUser.empty() ? settings.sfClientID : settings.sfUser;
  const std::string tokenUrl = sf::tokenUrlOf(settings.sfURL);
  platform::Status status;
  if (settings.sfAuth == SignInFlow::Jwt) {
    const platform::Result<std::string> assertion = signedAssertion(settings);
    if (!assertion.ok()) {
      // No sign-in request has been made at this point, so the cause is written here. The error
      // then goes into status, and the check after the branches ends the run as for a refused
      // sign-in.
      platform::logLine(platform::LogPriority::Error,
                        {sf::kClientTag, messages::kClientSigningFailed, assertion.error});
      status = platform::Failure{assertion.error};
    } else {
      // The assertion signs in whoever holds it for minutes: no echo of it may show it.
      platform::addLogSecret(*assertion.value);
      status = sf::loginJwtBearer(session, tokenUrl, *assertion.value);
    }
  } else {
    status =
        sf::loginClientCredentials(session, tokenUrl, settings.sfClientID, settings.sfClientSecret);
  }
  if (!status.ok()) platform::fatal({messages::kSignInFailed, who});
  // Both token flows meet here. The session id is registered as a secret before the next log line
  // is written.
  platform::addLogSecret(session.sessionId);
  session.user.userName = who;
  platform::logLine({messages::kSignedIn, who, messages::kSignedInEnd});
  return session;
}

}  // namespace

SfSession signInToSalesforce(const Settings& settings) {
  // The reserve and the two hooks are set here and not in signedInSession, which also serves
  // renewals: a renewed sign-in yields only credentials, and the running session keeps its own
  // hooks.
  SfSession session = signedInSession(settings);
  session.apiReservePercent = settings.sfAPIReserve;
  // The hook is handed the expired session instead of capturing the local one, which is returned
  // by value and may end up at another address. Settings are captured by reference, hence their
  // need to outlive the session.
  session.signInAgain = [&settings](SfSession& expired) {
    renewSession(expired, signedInSession(settings));
  };
  session.stop = [&settings](const SfSession& stopped, sf::CrmStop why) {
    // Who the sign-in failure line names: the user, or the consumer key when none is set.
    sfStopRun(stopped, why, settings.sfUser.empty() ? settings.sfClientID : settings.sfUser);
  };
  return session;
}

void renewSession(SfSession& expired, SfSession&& fresh) {
  // Only what a sign-in yields is moved. Assigning the whole session would drop the reserve and
  // the stop hook, which fresh does not have, and would replace signInAgain while it is running.
  expired.sessionId = std::move(fresh.sessionId);
  expired.instanceUrl = std::move(fresh.instanceUrl);
  expired.user = std::move(fresh.user);
}

void sfStopRun(const SfSession& session, sf::CrmStop why, std::string_view who) {
  // SessionRefused leaves the switch for the sign-in line at the end. The other causes end the
  // process inside their case, so none falls through to the next.
  switch (why) {
    case sf::CrmStop::SessionRefused:
      break;
    case sf::CrmStop::LimitReached:
      platform::fatal({messages::kCrmLimitReached});
    case sf::CrmStop::ReserveReached: {
      // If no usage was recorded, a default one stands in so that the line can still be written.
      const sf::ApiUsage usage = session.apiUsage.value_or(sf::ApiUsage{});
      platform::fatal({messages::kCrmReserveReached, std::to_string(usage.used),
                       messages::kCrmReserveUsedOf, std::to_string(usage.limit),
                       messages::kCrmReservePerDay, std::to_string(session.apiReservePercent),
                       messages::kCrmReserveEnd});
    }
  }
  platform::fatal({messages::kSignInFailed, who});
}

void logRefusal(const SfSession& session) {
  if (!session.refusal.empty()) {
    platform::logLine(platform::LogPriority::Warning,
                      {messages::kCrmRefusalReason, session.refusal});
  }
}

platform::Result<std::vector<SfRecord>> sfRequest(SfSession& sfClient, std::string_view query) {
  // Each failing exit of this function goes through here, so the query is logged with its error
  // exactly once. The error is moved only after the line is written.
  auto failure = [&](std::string error) {
    platform::logLine(platform::LogPriority::Error,
                      {messages::kQueryFailedOpen, error, messages::kQueryFailedClose, query});
    return platform::Failure{std::move(error)};
  };
  platform::Result<sf::QueryPage> page = sf::query(sfClient, query);
  if (!page.ok()) return failure(std::move(page.error));
  // Kept from the first page, because page is replaced on each turn of the loop.
  const std::optional<std::int64_t> totalSize = page.value->totalSize;
  std::vector<SfRecord> records;
  std::unordered_set<std::string> followed;
  // Salesforce cuts large results into batches; a partial lookup would create duplicates.
  for (;;) {
    // Empty pages that are never done would hold the run, and its lock, for ever.
    if (!page.value->done && page.value->records.empty()) {
      // An empty page that is done is no failure: an object without records gives an empty result.
      return failure("query page not done holds no records");
    }
    if (records.empty()) {
      records = std::move(page.value->records);
    } else {
      records.insert(records.end(), std::make_move_iterator(page.value->records.begin()),
                     std::make_move_iterator(page.value->records.end()));
    }
    // The check runs after each page. With a totalSize of 2500, pages of 2000 and 500 pass, while
    // one record more makes 2501 and fails. Without a totalSize it is skipped.
    if (totalSize && records.size() > static_cast<std::uint64_t>(*totalSize)) {
      return failure("more records than the query's totalSize of " + std::to_string(*totalSize));
    }
    if (page.value->done || page.value->nextRecordsUrl.empty()) return records;
    const std::string next = page.value->nextRecordsUrl;
    // The set holds each continuation followed so far, so a cycle is caught even when it spans
    // several pages.
    if (!followed.insert(next).second) {
      return failure("continuation " + platform::quoteForLog(next) + " already followed");
    }
    page = sf::queryMore(sfClient, next);
    if (!page.ok()) return failure(std::move(page.error));
  }
}

SfLookup indexByExternalId(std::vector<SfRecord> records) {
  SfLookup lookup;
  lookup.records = std::move(records);
  lookup.byExternalId.reserve(lookup.records.size());
  for (std::size_t i = 0; i < lookup.records.size(); ++i) {
    // An id already present keeps its first position: if records 0 and 3 share an id, it leads to
    // 0. The index holds positions and not pointers, so it stays valid when addCreatedRecord makes
    // the vector grow.
    lookup.byExternalId.try_emplace(sf::fieldText(lookup.records[i], "ExternalId__c"), i);
  }
  return lookup;
}

void addCreatedRecord(SfLookup& lookup, SfSession& sfClient, std::string_view object,
                      std::string_view externalId, SfIdentifiers created) {
  // The entry has just the four identifier fields, not the others that the creation sent.
  SfRecord record = sf::makeRecord(sfClient, object);
  sf::setField(record, "Compte__c", created.accountId);
  sf::setField(record, "ExternalId__c", externalId);
  sf::setField(record, "Id", created.id);
  sf::setField(record, "Name", created.name);
  // Growing the vector may move its records, so a pointer from matchExternalID must not be used
  // after this call. reconcileSFBatch finishes with its matches before it adds creations.
  lookup.records.push_back(std::move(record));
  lookup.byExternalId.try_emplace(std::string(externalId), lookup.records.size() - 1);
}

// The fixed fields come first, then the extra ones that are new. For table T with "Id",
// "Statut__c" and "Statut__c" again, the result is "SELECT Name, Id, ExternalId__c, Compte__c,
// Statut__c FROM T".
std::string lookupQuery(std::string_view Table, std::span<const std::string> moreFields) {
  static constexpr std::string_view kIdentifiers[] = {"Name", "Id", "ExternalId__c", "Compte__c"};
  std::string query = "SELECT ";
  for (const std::string_view field : kIdentifiers) {
    if (field != kIdentifiers[0]) query.append(", ");
    query.append(field);
  }
  for (std::size_t i = 0; i < moreFields.size(); ++i) {
    const std::string& field = moreFields[i];
    // Only the part before position i is searched, so the first occurrence of a repeated field is
    // kept and the later ones are skipped.
    const auto earlier = moreFields.begin() + static_cast<std::ptrdiff_t>(i);
    // A field selected twice is a malformed query.
    if (std::find(std::begin(kIdentifiers), std::end(kIdentifiers), field) !=
            std::end(kIdentifiers) ||
        std::find(moreFields.begin(), earlier, field) != earlier) {
      continue;
    }
    query.append(", ").append(field);
  }
  query.append(" FROM ").append(Table);
  return query;
}

platform::Result<SfLookup> searchSF(SfSession& sfClient, std::string_view Table,
                                    std::span<const std::string> moreFields) {
  const std::string query = lookupQuery(Table, moreFields);
  platform::Result<std::vector<SfRecord>> records = sfRequest(sfClient, query);
  // sfRequest has already written its line, so the error is passed on without another.
  if (!records.ok()) return platform::Failure{std::move(records.error)};
  return indexByExternalId(std::move(*records.value));
}

SfLookup lookupOrExit(SfSession& sfClient, std::string_view Table,
                      std::span<const std::string> moreFields) {
  platform::Result<SfLookup> found = searchSF(sfClient, Table, moreFields);
  if (!found.ok()) {
    // This is the second line of the failure: sfRequest wrote the cause, and this one names the
    // object before the process ends.
    platform::fatal({messages::kLookupFailed, Table, messages::kLookupFailedEnd});
  }
  return std::move(*found.value);
}

SfIdentifiers identifiersOf(const SfRecord& record) {
  // The order must be that of SfIdentifiers: id, name, account. All three are texts, so a swap
  // would still compile.
  return {sf::fieldText(record, "Id"), sf::fieldText(record, "Name"),
          sf::fieldText(record, "Compte__c")};
}

const SfRecord* matchExternalID(const SfLookup& db, std::string_view ExternalID) {
  const auto found = db.byExternalId.find(std::string(ExternalID));
  // The pointer leads into the lookup's own records and holds until that vector grows.
  return found == db.byExternalId.end() ? nullptr : &db.records[found->second];
}

SfRecord* matchExternalID(SfLookup& db, std::string_view ExternalID) {
  // The const overload does the search; without as_const this one would call itself. Casting const
  // away is sound because db itself is not const here.
  return const_cast<SfRecord*>(matchExternalID(std::as_const(db), ExternalID));
}

void rememberUpdate(SfRecord& match, const SfRecord& update) {
  // Values are copied as JSON, so a false stays a false and does not become text. Fields that are
  // not sent are left as the lookup read them.
  for (const sf::FieldView field : sf::fieldViews(update)) {
    if (sf::isSentField(field.name)) sf::setFieldJson(match, field.name, field.json);
  }
}

namespace {

// What a created record holds in the CRM: its new Id, the Name Salesforce gave it and the
// account it was sent with.
SfIdentifiers createdIdentifiers(const SfRecord& sent, std::string id, std::string name) {
  // The account comes from the record as sent, so it may be the fallback.
  return {std::move(id), std::move(name), sf::fieldText(sent, "Compte__c")};
}

// The error of a record a collections call did not save: the call's own, or the record's
// reasons.
platform::Failure unsaved(const platform::Result<std::vector<sf::SaveResult>>& results,
                          std::size_t k) {
  // When the whole call failed there are no results to index, and each record gets the call's
  // error. Otherwise k must be the position of a record that was not saved.
  if (!results.ok()) return {results.error};
  return {std::string(sf::kUnsuccessful) + ", " + (*results.value)[k].errors};
}

platform::Failure noNameReadBack(std::string_view id) {
  return {"no Name read back for " + std::string(id)};
}

}  // namespace

platform::Result<SfIdentifiers> sfCreateAndReadBack(SfRecord& createObj,
                                                    std::string_view failureText,
                                                    std::string_view externalID) {
  if (platform::Status created = sf::createRecord(createObj); !created.ok()) {
    platform::logLine(platform::LogPriority::Warning, {failureText, externalID});
    // The session keeps the reasons for its last request, so they are written before another one
    // is sent.
    logRefusal(*createObj.session);
    return platform::Failure{std::move(created.error)};
  }
  std::string id = sf::recordId(createObj);
  SfRecord readBack = sf::makeRecord(*createObj.session, sf::recordType(createObj));
  // From here on the record exists in the CRM. An error below means it could not be read back, not
  // that it was refused, so failureText is not written for it.
  if (platform::Status read = sf::readRecord(readBack, id); !read.ok()) {
    return platform::Failure{std::move(read.error)};
  }
  std::string name = sf::fieldText(readBack, "Name");
  if (name.empty()) return noNameReadBack(id);
  return createdIdentifiers(createObj, std::move(id), std::move(name));
}

// Unlike sfUpdateBatch, this writes neither the refusal line nor Salesforce's reasons: reconcileSF
// does so when the status is not ok.
platform::Status sfUpdate(SfRecord& record) { return sf::updateRecord(record); }

std::vector<platform::Status> sfUpdateBatch(SfSession& sfClient,
                                            const std::vector<SfRecord>& records,
                                            std::string_view updateFailure) {
  // A default status counts as accepted, so the loop fills in only the failures.
  std::vector<platform::Status> accepted(records.size());
  const platform::Result<std::vector<sf::SaveResult>> results =
      sf::updateRecords(sfClient, records);
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (results.ok()) {
      // Results are matched to records by position: element k answers for record k.
      const sf::SaveResult& result = (*results.value)[k];
      if (result.success) continue;
      platform::logLine(platform::LogPriority::Warning,
                        {sf::kClientTag, messages::kClientUnsuccessful, result.errors});
    }
    // Reached for a record that was refused, and for each record when the call itself failed. In
    // the second case there are no results, so the line with the record's own errors is left out.
    accepted[k] = unsaved(results, k);
    platform::logLine(platform::LogPriority::Warning, {updateFailure, sf::recordId(records[k])});
    logRefusal(sfClient);
  }
  return accepted;
}

std::vector<platform::Result<SfIdentifiers>> sfCreateBatchAndReadBack(
    SfSession& sfClient, const std::vector<SfRecord>& records, std::string_view failureText,
    const std::vector<std::string_view>& externalIDs) {
  std::vector<platform::Result<SfIdentifiers>> identifiers;
  // The loop adds one entry per record in order, so entry k belongs to record k, as
  // reconcileSFBatch expects.
  identifiers.reserve(records.size());
  platform::Result<std::vector<sf::SaveResult>> results = sf::createRecords(sfClient, records);
  std::vector<std::string> ids;
  // Runs parallel to ids and gives each created record's position. If the second of three records
  // is refused, ids holds the Ids of the first and third, and saved holds 0 and 2.
  std::vector<std::size_t> saved;
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (results.ok()) {
      const sf::SaveResult& result = (*results.value)[k];
      // A success without an Id counts as a failure, since there is nothing to read the Name back
      // with.
      if (result.success && !result.id.empty()) {
        ids.push_back(result.id);
        saved.push_back(k);
        // Failed until its Name is read back.
        identifiers.push_back(noNameReadBack(result.id));
        continue;
      }
      platform::logLine(platform::LogPriority::Warning,
                        {sf::kClientTag, messages::kClientUnsuccessful, result.errors});
    }
    identifiers.push_back(unsaved(results, k));
    platform::logLine(platform::LogPriority::Warning, {failureText, externalIDs[k]});
    logRefusal(sfClient);
  }
  // With nothing created there is nothing to read back. This also covers an empty batch, for which
  // records.front() below would be invalid.
  if (ids.empty()) return identifiers;
  const platform::Result<std::vector<std::optional<SfRecord>>> readBack =
      sf::retrieveRecords(sfClient, sf::recordType(records.front()), ids, "Name");
  // Each element names its record: an answer in another order must not swap the Names.
  std::unordered_map<std::string, std::string> nameOf;
  // A failed read-back leaves the map empty, so each created record gets the warning below and
  // keeps its failed entry.
  if (readBack.ok()) {
    nameOf.reserve(readBack.value->size());
    for (const std::optional<SfRecord>& element : *readBack.value) {
      // An element may be absent, and its record then ends up without a Name.
      if (element)
        nameOf.try_emplace(sf::fieldText(*element, "Id"), sf::fieldText(*element, "Name"));
    }
  }
  for (std::size_t k = 0; k < saved.size(); ++k) {
    std::string name;
    if (const auto found = nameOf.find(ids[k]); found != nameOf.end()) name = found->second;
    if (name.empty()) {
      platform::logLine(platform::LogPriority::Warning,
                        {sf::kClientTag, messages::kClientNoNameReadBack, ids[k]});
      continue;
    }
    // Replaces the provisional failure. The Id is moved out only here, after its last use as a key
    // and in the warning.
    identifiers[saved[k]] =
        createdIdentifiers(records[saved[k]], std::move(ids[k]), std::move(name));
  }
  return identifiers;
}

std::string sfDate(const platform::Time& time) { return platform::formatCrmTime(time); }

std::string sfJoin(const platform::TextList& list) {
  std::string joined;
  if (!list) return joined;
  for (const std::string& item : *list) {
    // The first item is told by its address and not by joined being empty, so an empty first item
    // keeps its separator: "" and "a" give ";a".
    if (&item != &list->front()) joined += ';';
    joined += item;
  }
  return joined;
}

}  // namespace quillmere
