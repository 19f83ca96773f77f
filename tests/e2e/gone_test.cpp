// QUILLMERE_GONE against the fakes: what the registrar no longer lists is removed from the CRM
// and the index, or marked in the CRM, exactly, in both request strategies; the guard holds a
// pass that would remove too much; a list not read whole, or empty, removes nothing.
#include "fault_matrix.hpp"

#include <algorithm>
#include <set>

namespace e2e {
namespace {

using fakes::Service;
using nlohmann::json;

// The domain object's name; both the CRM reads and the records a test writes over go through it.
constexpr const char* kDomains = "Nom_de_domaine__c";
// The checkbox the tests pass as QUILLMERE_GONE_FIELD. The encoded lookup query expected in the
// mark test spells this name out, so the two must change together.
constexpr const char* kMark = "Absent_du_registrar__c";
// The closing line of a run that went through both passes. It is the last line of the log, except
// when the guard held a pass: then one more line follows it.
const std::string kEnd = "[INFO] Traitement terminé pour quillmere";

// The two request strategies every case runs in.
struct Strategy {
  // Used in traces only; the gtest suffix is made from batchSize, because this text has spaces.
  const char* name;
  std::string batchSize;  // "" for record by record
};
// Seven splits 20 domains into chunks of 7, 7 and 6, while the two or three gone ids of the delete
// tests still fit in one call. The expected count of one collections delete depends on that.
const Strategy kStrategies[] = {{"record by record", ""}, {"batched", "7"}};

// Makes comparisons independent of the order in which ids were removed or requested.
std::set<std::string> ids(const std::vector<std::string>& list) {
  return {list.begin(), list.end()};
}

// ExternalId__c -> record, of one CRM object.
std::map<std::string, json> crmByExternalId(const fakes::Sandbox& sb, const char* object) {
  // Records without ExternalId__c all land under the empty key, the last one read winning. The
  // size of the map is therefore the number of distinct external ids, which equals the number of
  // records only when each has its own.
  std::map<std::string, json> out;
  // items() only refers to the json it is called on, so the records are held in a local for the
  // whole loop.
  const json records = sb.crmRecords(object);
  for (const auto& [id, record] : records.items()) {
    out[record.value("ExternalId__c", "")] = record;
  }
  return out;
}

std::set<std::string> documentIds(const fakes::Sandbox& sb, const char* index) {
  std::set<std::string> out;
  const json documents = sb.indexDocuments(index);
  for (const auto& [id, doc] : documents.items()) out.insert(id);
  return out;
}

std::size_t requestsOfKind(const fakes::Sandbox& sb, const std::string& kind) {
  const json kinds = sb.counters()["kinds"];
  // A kind that was never requested has no entry, and operator[] on a const json must not be given
  // a missing key. Answering 0 lets a test expect that no such request was made.
  return kinds.contains(kind) ? kinds[kind].get<std::size_t>() : 0;
}

// The ids the DELETE requests to the index named, one by one or in bulk delete actions.
std::set<std::string> indexDeletes(const fakes::Sandbox& sb) {
  // Ids from all indexes go into one set, so a certificate's document deleted by mistake would
  // also show up in a comparison with the gone domains.
  std::set<std::string> out;
  for (const fakes::Recorded& r : sb.requests(Service::Index)) {
    if (r.method == "DELETE" && r.target.find("/_doc/") != std::string::npos) {
      // The id is what follows the last slash: "/gandi-domains/_doc/abc" gives "abc".
      out.insert(r.target.substr(r.target.rfind('/') + 1));
    }
    if (r.target.find("/_bulk") == std::string::npos) continue;
    // A bulk body is one JSON value per line. The walk relies on each line, the last one included,
    // ending in a newline, as the bulk format requires; `at` then reaches the body's size and the
    // loop ends.
    for (std::size_t at = 0; at < r.body.size();) {
      const std::size_t end = r.body.find('\n', at);
      const json line = json::parse(r.body.substr(at, end - at));
      // Source lines that follow an index action are parsed too; only a line with a top-level
      // "delete" key counts.
      if (line.contains("delete")) out.insert(line["delete"]["_id"].get<std::string>());
      at = end + 1;
    }
  }
  return out;
}

// The CRM Ids the DELETE requests to the CRM named.
std::set<std::string> crmDeletes(const fakes::Sandbox& sb) {
  std::set<std::string> out;
  for (const fakes::Recorded& r : sb.requests(Service::Crm)) {
    if (r.method != "DELETE") continue;
    const std::size_t ids = r.target.find("?ids=");
    // Without an ids parameter the request is for a single record, whose Id is the last part of
    // the path.
    if (ids == std::string::npos) {
      out.insert(r.target.substr(r.target.rfind('/') + 1));
      continue;
    }
    // The list runs from after "?ids=" to the next "&". When there is no "&", the length computed
    // from npos is larger than what is left, and substr stops at the end of the target.
    const std::string list = r.target.substr(ids + 5, r.target.find('&') - ids - 5);
    // For "A1,B2" the first turn takes 0 to 2 and the second, finding no comma, takes 3 to the
    // size, 5; `at` is then 6 and the loop ends. The <= makes an empty list give one empty id,
    // which fails a comparison instead of passing unseen.
    for (std::size_t at = 0; at <= list.size();) {
      const std::size_t comma = std::min(list.find(',', at), list.size());
      out.insert(list.substr(at, comma - at));
      at = comma + 1;
    }
  }
  return out;
}

// The CRM Ids whose update, one by one or in a collections call, sent the field, with its
// value, among the CRM's requests from the one numbered `from` on.
std::map<std::string, json> sentField(const fakes::Sandbox& sb, const std::string& field,
                                      std::size_t from) {
  // A field sent as false is kept, unlike one that was not sent, so tests can tell a mark taken
  // off from a record left alone. If an Id is sent the field twice, the later value stays.
  std::map<std::string, json> out;
  const std::vector<fakes::Recorded> requests = sb.requests(Service::Crm);
  for (std::size_t i = from; i < requests.size(); ++i) {
    const fakes::Recorded& r = requests[i];
    if (r.method != "PATCH") continue;
    const json body = json::parse(r.body);
    if (body.contains("records")) {
      for (const json& record : body["records"]) {
        // A collections call carries each Id inside its record, whereas a single update has it
        // only at the end of the URL, as read below.
        if (record.contains(field)) out[record["id"].get<std::string>()] = record[field];
      }
    } else if (body.contains(field)) {
      out[r.target.substr(r.target.rfind('/') + 1)] = body[field];
    }
  }
  return out;
}

// The whole line must be equal; there is no prefix match here.
bool hasLine(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Options take effect when the fakes start, so a test that needs other sizes sets them before
// startFakes() or mirrorThenRemove().
class GoneRunTest : public RunTest, public ::testing::WithParamInterface<Strategy> {
 protected:
  GoneRunTest() {
    // With 20 CRM records each gone domain weighs 5 %: two are exactly the default limit of 10 %,
    // three are above it.
    options.domains = 20;
    options.certificates = 2;
    options.crmPresentRatio = 1;  // every registrar record is in the CRM already
  }

  Env runEnvironment(const std::map<std::string, std::string>& settings) const {
    std::map<std::string, std::string> all = settings;
    // Record by record leaves the variable out altogether; in the batched case the strategy's size
    // replaces one given in the settings.
    if (!GetParam().batchSize.empty()) all["QUILLMERE_BATCH_SIZE"] = GetParam().batchSize;
    return environment(all);
  }

  // A first run that mirrors everything, then the registrar stops listing the last `count`
  // domains; gives their ids.
  std::vector<std::string> mirrorThenRemove(std::size_t count) {
    // Fakes are started on each call, so a test can call this in a loop and have each turn begin
    // from a fresh mirror.
    startFakes();
    runQuillmere(runEnvironment({}));
    // EXPECT and not ASSERT: a fatal assertion returns without a value, which a function returning
    // a vector does not allow.
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return sandbox->removeRegistrarRecords("domain/domains", count);
  }

  // The report of the domain pass in this run, the last but one message.
  std::string domainReport() const {
    const auto messages = sandbox->webhookMessages();
    // The certificate pass posts last. With fewer than two messages the result is empty, which
    // keeps the index from wrapping below zero and makes a search for an expected text fail
    // normally.
    return messages.size() < 2 ? "" : messages[messages.size() - 2].value("text", "");
  }
};

// gtest accepts only letters, digits and underscores in a parameter's name, hence these spellings
// and not Strategy::name.
INSTANTIATE_TEST_SUITE_P(Strategies, GoneRunTest, ::testing::ValuesIn(kStrategies),
                         [](const ::testing::TestParamInfo<Strategy>& strategy) {
                           return std::string(strategy.param.batchSize.empty() ? "RecordByRecord"
                                                                               : "Batched");
                         });

TEST_P(GoneRunTest, DeleteRemovesExactlyTheGoneRecordsAndDocumentsAndNoOther) {
  const std::vector<std::string> gone = mirrorThenRemove(3);
  // One of them lost its CRM record meanwhile: its document goes all the same. A record the
  // job never made, without ExternalId__c, is not the registrar's to remove.
  std::vector<json> records;
  // Writing the records back without gone[0] leaves a domain that is absent from both the
  // registrar and the CRM but still has its document in the index.
  for (auto& [externalId, record] : crmByExternalId(*sandbox, kDomains)) {
    if (externalId != gone[0]) records.push_back(record);
  }
  // It appears under the empty key in crmByExternalId, so its survival is checked by that key
  // still being among the remaining ones.
  records.push_back({{"Id", "a0B000000000ZZZ"}, {"Name", "hand-made"}});
  sandbox->setCrmRecords(kDomains, records);
  // Taken after the edits above and before the run, so that the differences found later come from
  // the run alone.
  const auto crmBefore = crmByExternalId(*sandbox, kDomains);
  const auto certificatesBefore = sandbox->crmRecords("Certificat_SSL__c");
  const std::set<std::string> documentsBefore = documentIds(*sandbox, "gandi-domains");
  const std::string goneIdsText = gone[1] + "," + gone[2];

  // Three gone out of 20 records would be 15 %, above the default limit; 20 lets the removal
  // through.
  runQuillmere(runEnvironment({{"QUILLMERE_GONE", "delete"}, {"QUILLMERE_GONE_MAX", "20"}}));
  EXPECT_EQ(result.exitStatus, 0) << result.err;

  auto expectedCrm = crmBefore;
  std::set<std::string> deletedIds;
  // Only these two still have a CRM record. at() throws if one is missing, so a wrong setup fails
  // here and not as a misleading difference below.
  for (const std::string& id : {gone[1], gone[2]}) {
    deletedIds.insert(expectedCrm.at(id)["Id"].get<std::string>());
    expectedCrm.erase(id);
  }
  std::set<std::string> remaining;
  for (const auto& [externalId, record] : crmByExternalId(*sandbox, kDomains)) {
    remaining.insert(externalId);
  }
  std::set<std::string> expectedRemaining;
  for (const auto& [externalId, record] : expectedCrm) expectedRemaining.insert(externalId);
  // External ids are compared and not whole records, since the run may still update the fields of
  // those it keeps.
  EXPECT_EQ(remaining, expectedRemaining);
  EXPECT_EQ(crmDeletes(*sandbox), deletedIds);
  EXPECT_EQ(sandbox->crmRecords("Certificat_SSL__c").size(), certificatesBefore.size());

  std::set<std::string> expectedDocuments = documentsBefore;
  // All three documents are expected to go, including that of gone[0], which has no CRM record
  // left.
  for (const std::string& id : gone) expectedDocuments.erase(id);
  EXPECT_EQ(documentIds(*sandbox, "gandi-domains"), expectedDocuments);
  EXPECT_EQ(indexDeletes(*sandbox), ids(gone));
  EXPECT_EQ(documentIds(*sandbox, "gandi-certs").size(), 2u);
  // The documents to remove are found through a point in time on the index, which the run must
  // close again.
  EXPECT_EQ(sandbox->openPointsInTime(), 0u);

  if (GetParam().batchSize.empty()) {
    EXPECT_EQ(requestsOfKind(*sandbox, "CRM sobject delete"), 2u);
    EXPECT_EQ(requestsOfKind(*sandbox, "CRM collections delete"), 0u);
  } else {
    EXPECT_EQ(requestsOfKind(*sandbox, "CRM sobject delete"), 0u);
    // Both Ids fit in one chunk of seven. The documents go in bulk delete actions, hence no single
    // document DELETE below.
    EXPECT_EQ(requestsOfKind(*sandbox, "CRM collections delete"), 1u);
    EXPECT_EQ(requestsOfKind(*sandbox, "Index document DELETE"), 0u);
  }
  // Each id counts once, whether its record, its document or both went: gone[0] by its document
  // alone, the two others by both, which makes 3.
  EXPECT_NE(domainReport().find("</br>Objets retirés : <b>3</b></br>Date de début"),
            std::string::npos)
      << domainReport();
  EXPECT_NE(sandbox->webhookMessages().back().value("text", "").find("Objets retirés : <b>0</b>"),
            std::string::npos);
}

// A delete Salesforce refuses is named with its reason and not counted, and the run goes on;
// one it answers as already deleted counts as gone, without a line.
TEST_P(GoneRunTest, ARefusedDeleteIsNamedAndAnAlreadyDeletedRecordIsGone) {
  const bool batched = !GetParam().batchSize.empty();
  const std::string prefix = batched ? "DELETE /services/data/v51.0/composite/sobjects"
                                     : "DELETE /services/data/v51.0/sobjects/";
  for (const bool refused : {true, false}) {
    SCOPED_TRACE(refused ? "refused" : "already deleted");
    const std::vector<std::string> gone = mirrorThenRemove(2);
    // The CRM Ids are read before the run, since the log names records by them and not by their
    // external id.
    const auto crm = crmByExternalId(*sandbox, kDomains);
    std::vector<std::string> goneCrmIds;
    for (const std::string& id : gone) goneCrmIds.push_back(crm.at(id)["Id"].get<std::string>());
    std::string answer;
    if (refused) {
      // In the batched case this refuses the whole collections call with a 400, so the one reason
      // applies to both records and each must still be named.
      answer = R"([{"errorCode":"DELETE_FAILED","message":"in use"}])";
    } else if (batched) {
      // A collections call answers 200 and gives each record its own result, with the code under
      // "statusCode"; a single delete answers 404 with it under "errorCode". Both forms must be
      // taken as already gone.
      answer = json::array(
                   {{{"id", goneCrmIds[0]},
                     {"success", false},
                     {"errors",
                      {{{"statusCode", "ENTITY_IS_DELETED"}, {"message", "entity is deleted"}}}}},
                    {{"id", goneCrmIds[1]},
                     {"success", false},
                     {"errors",
                      {{{"statusCode", "ENTITY_IS_DELETED"}, {"message", "entity is deleted"}}}}}})
                   .dump();
    } else {
      answer = R"([{"errorCode":"ENTITY_IS_DELETED","message":"entity is deleted"}])";
    }
    sandbox->setFault(
        Service::Crm, prefix,
        fakes::Fault{.status = refused ? 400 : (batched ? 200 : 404), .body = answer});
    runQuillmere(runEnvironment({{"QUILLMERE_GONE", "delete"}, {"QUILLMERE_GONE_MAX", "20"}}));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    for (const std::string& id : goneCrmIds) {
      const std::string line =
          "Erreur dans la suppression dans Salesforce de l'enregistrement avec l'ID : " + id;
      // Compared with `refused` so that one check covers both directions: the line must be there
      // after a refusal and must not be there for a record already deleted.
      EXPECT_EQ(hasLine(lines, line), refused) << result.err;
    }
    EXPECT_EQ(hasLine(lines, "Raison donnée par Salesforce : DELETE_FAILED: in use"), refused);
    EXPECT_EQ(hasLine(lines, "[salesforce] status: 404"), false);
    // The documents go either way; the report counts the ids whose record or document went.
    EXPECT_EQ(indexDeletes(*sandbox), ids(gone));
    EXPECT_NE(domainReport().find("Objets retirés : <b>2</b>"), std::string::npos);
    EXPECT_EQ(lines.back(), kEnd);
  }
}

TEST_P(GoneRunTest, MarkSetsTheCheckboxOfTheGoneRecordsAloneAndTakesItOffWhenTheyReturn) {
  startFakes();
  // Kept from before the removal, to put a domain back at the registrar later and to work out
  // which documents to expect.
  const std::vector<json> listed = sandbox->registrarRecords("domain/domains");
  // Removed before the first run, so these two never reach the index, though the CRM already holds
  // them. Two of 20 is exactly 10 %, and the guard holds only above its limit, so the marks go out
  // without QUILLMERE_GONE_MAX.
  const std::vector<std::string> gone = sandbox->removeRegistrarRecords("domain/domains", 2);
  const std::map<std::string, std::string> mark = {{"QUILLMERE_GONE", "mark"},
                                                   {"QUILLMERE_GONE_FIELD", kMark}};

  runQuillmere(runEnvironment(mark));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const auto crm = crmByExternalId(*sandbox, kDomains);
  EXPECT_EQ(crm.size(), 20u);
  std::set<std::string> marked;
  for (const auto& [externalId, record] : crm) {
    // A record without the field gives null, which is not equal to true, so both a missing field
    // and false count as unmarked.
    if (record.value(kMark, json()) == json(true)) marked.insert(externalId);
  }
  EXPECT_EQ(marked, ids(gone));
  // Two marks and nothing else sent the field: no record the registrar lists gets false.
  std::map<std::string, json> expectedSent;
  for (const std::string& id : gone) expectedSent[crm.at(id)["Id"].get<std::string>()] = true;
  EXPECT_EQ(sentField(*sandbox, kMark, 0), expectedSent);
  EXPECT_TRUE(crmDeletes(*sandbox).empty());
  EXPECT_TRUE(indexDeletes(*sandbox).empty());
  // Marking concerns the CRM alone, so the index is not searched for documents to remove.
  EXPECT_EQ(requestsOfKind(*sandbox, "Index point in time"), 0u);
  std::set<std::string> listedIds;
  for (const json& record : listed) listedIds.insert(record["id"].get<std::string>());
  for (const std::string& id : gone) listedIds.erase(id);
  EXPECT_EQ(documentIds(*sandbox, "gandi-domains"), listedIds);
  EXPECT_NE(domainReport().find("</br>Objets marqués absents : <b>2</b></br>"), std::string::npos)
      << domainReport();
  // The lookup reads the checkbox.
  EXPECT_EQ(acceptedRequests(*sandbox, Service::Crm, "GET",
                             "query?q=SELECT%20Name%2C%20Id%2C%20ExternalId__c%2C%20Compte__c%2C%"
                             "20Absent_du_registrar__c%20FROM%20Nom_de_domaine__c"),
            1u);

  // The first comes back at the registrar: its mark goes, the other's stays, nothing else is
  // sent the field.
  std::vector<json> back = listed;
  // Only gone[1] is left out, so gone[0] is the one that returns.
  back.erase(std::find_if(back.begin(), back.end(),
                          [&](const json& record) { return record["id"] == gone[1]; }));
  sandbox->setRegistrarRecords("domain/domains", back);
  // The same fakes serve both runs; this count lets sentField look at the second run's requests
  // only.
  const std::size_t before = sandbox->requests(Service::Crm).size();
  runQuillmere(runEnvironment(mark));
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const auto after = crmByExternalId(*sandbox, kDomains);
  EXPECT_EQ(after.at(gone[0]).value(kMark, json()), json(false));
  EXPECT_EQ(after.at(gone[1]).value(kMark, json()), json(true));
  EXPECT_EQ(sentField(*sandbox, kMark, before),
            (std::map<std::string, json>{{after.at(gone[0])["Id"].get<std::string>(), false}}));
  // gone[1] is still absent but already marked: it is neither sent the field again nor counted.
  EXPECT_NE(domainReport().find("Objets marqués absents : <b>0</b>"), std::string::npos);
}

// Leaving unchanged records alone, a record that comes back is still sent its mark's end,
// and it alone: the mark is the one field that changed.
TEST_P(GoneRunTest, AReturningRecordIsUpdatedWhenUnchangedRecordsAreLeftAlone) {
  startFakes();
  const std::vector<json> listed = sandbox->registrarRecords("domain/domains");
  const std::vector<std::string> gone = sandbox->removeRegistrarRecords("domain/domains", 2);
  const std::map<std::string, std::string> settings = {{"QUILLMERE_GONE", "mark"},
                                                       {"QUILLMERE_GONE_FIELD", kMark},
                                                       {"QUILLMERE_SKIP_UNCHANGED", "1"}};
  // Two runs bring the CRM in line with the shortened list, so that the return is the only
  // difference left for the third one. Otherwise its count of one update would include leftovers.
  for (int settle = 0; settle < 2; ++settle) {
    runQuillmere(runEnvironment(settings));
    ASSERT_EQ(result.exitStatus, 0) << result.err;
  }
  std::vector<json> back = listed;
  back.erase(std::find_if(back.begin(), back.end(),
                          [&](const json& record) { return record["id"] == gone[1]; }));
  sandbox->setRegistrarRecords("domain/domains", back);
  const std::size_t before = sandbox->requests(Service::Crm).size();
  runQuillmere(runEnvironment(settings));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const auto after = crmByExternalId(*sandbox, kDomains);
  EXPECT_EQ(after.at(gone[0]).value(kMark, json()), json(false));
  EXPECT_EQ(sentField(*sandbox, kMark, before),
            (std::map<std::string, json>{{after.at(gone[0])["Id"].get<std::string>(), false}}));
  EXPECT_NE(domainReport().find("Objets mis à jour dans Salesforce : <b>1</b>"), std::string::npos)
      << domainReport();
}

// A hundred domains in the CRM: 11 gone is more than the default 10 %, 9 is not.
TEST_P(GoneRunTest, TheGuardHoldsAtElevenPercentAndLetsNinePercentThrough) {
  // With 100 records, the number gone is also the percentage.
  options.domains = 100;
  options.certificates = 0;
  for (const std::string mode : {"delete", "mark"}) {
    for (const std::size_t count : {std::size_t{11}, std::size_t{9}}) {
      SCOPED_TRACE(mode + ", " + std::to_string(count) + " gone");
      startFakes();
      const std::vector<std::string> gone =
          sandbox->removeRegistrarRecords("domain/domains", count);
      // The field is given in both modes, and no limit is set, so the default of 10 % applies.
      runQuillmere(runEnvironment({{"QUILLMERE_GONE", mode}, {"QUILLMERE_GONE_FIELD", kMark}}));
      const auto crm = crmByExternalId(*sandbox, kDomains);
      std::size_t marked = 0;
      for (const auto& [externalId, record] : crm) {
        if (record.value(kMark, json()) == json(true)) ++marked;
      }
      const std::string line =
          "Retrait suspendu pour quillmere - Noms de domaines : 11 objet(s) absent(s) du "
          "registrar sur 100 enregistrement(s) Salesforce, plus que la limite de 10 % ; rien "
          "n'est retiré ni marqué dans cette passe (relevez QUILLMERE_GONE_MAX si ces retraits "
          "sont voulus)";
      if (count == 11) {
        // A held pass ends the run in error even though both passes were carried through.
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_TRUE(hasLine(lines, line)) << result.err;
        // The run went on: the other pass ran and both reports went out, then the last line.
        EXPECT_EQ(sandbox->webhookMessages().size(), 2u);
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], kEnd);
        EXPECT_EQ(lines.back(), "Retrait suspendu pour 1 passe(s) sur 2 : fin en erreur");
        EXPECT_EQ(crm.size(), 100u);
        EXPECT_EQ(marked, 0u);
        EXPECT_TRUE(crmDeletes(*sandbox).empty());
        EXPECT_TRUE(sentField(*sandbox, kMark, 0).empty());
        // The label differs between delete and mark; starting the match at the colon makes one
        // check serve both modes.
        EXPECT_NE(domainReport().find(" : <b>0</b></br>Date de début"), std::string::npos);
      } else {
        EXPECT_EQ(result.exitStatus, 0) << result.err;
        EXPECT_EQ(lines.back(), kEnd);
        // Deleting leaves 100 - 9 = 91 records, while marking keeps all 100 and sets nine
        // checkboxes.
        EXPECT_EQ(crm.size(), mode == "delete" ? 91u : 100u);
        EXPECT_EQ(marked, mode == "delete" ? 0u : 9u);
        EXPECT_NE(domainReport().find(" : <b>9</b></br>Date de début"), std::string::npos);
      }
    }
  }
}

// A registrar list cut short, by a failed page or a page that repeats the first, or an empty
// one, removes nothing.
TEST_P(GoneRunTest, AListNotReadWholeOrEmptyRemovesNothing) {
  // The list is read 1000 records to a page, so the first page is full and a second has to be
  // asked for.
  options.domains = 1000;
  options.certificates = 0;
  const struct {
    const char* name;
    int secondPageStatus;  // 0: the second page repeats the first
    bool empty;
    int exitStatus;
  } cases[] = {
      {"second page fails", 503, false, 1},
      {"second page repeats the first", 0, false, 0},
      {"empty list", 0, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startFakes();
    std::vector<json> listed = sandbox->registrarRecords("domain/domains");
    // The CRM and the index also hold 60 domains the registrar never lists again, under the
    // guard's 10 % of the CRM's 1060: a whole list would remove them.
    std::vector<json> crm;
    for (auto& [externalId, record] : crmByExternalId(*sandbox, kDomains)) crm.push_back(record);
    // 60 of 1060 is about 5.7 %, so the guard cannot be what saves these records; only the state
    // of the list can.
    for (int i = 0; i < 60; ++i) {
      crm.push_back({{"ExternalId__c", "gone-" + std::to_string(i)}});
    }
    sandbox->setCrmRecords(kDomains, crm);
    // The 1001st record is what a complete reading would find on the second page.
    listed.push_back({{"id", "one-more"}});
    sandbox->setRegistrarRecords("domain/domains", listed);
    if (c.empty) sandbox->setRegistrarRecords("domain/domains", {});
    if (c.secondPageStatus != 0) {
      sandbox->setFault(Service::Registrar, "GET /v5/domain/domains?per_page=1000&page=2",
                        fakes::Fault{.status = c.secondPageStatus, .body = kHtmlBody});
    } else if (!c.empty) {
      // Cutting the list back to 1000 drops "one-more" and leaves the content of the first page,
      // which the fault then serves again as the second.
      listed.resize(1000);
      sandbox->setFault(Service::Registrar, "GET /v5/domain/domains?per_page=1000&page=2",
                        fakes::Fault{.status = 200, .body = json(listed).dump()});
    }
    runQuillmere(runEnvironment({{"QUILLMERE_GONE", "delete"}}));
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
    // The 1000 listed records and the 60 added ones, so nothing was created either.
    EXPECT_EQ(sandbox->crmRecords(kDomains).size(), 1060u);
    EXPECT_TRUE(crmDeletes(*sandbox).empty());
    EXPECT_TRUE(indexDeletes(*sandbox).empty());
    EXPECT_EQ(requestsOfKind(*sandbox, "Index point in time"), 0u);
  }
}

TEST_P(GoneRunTest, KeepChangesNothing) {
  std::vector<EndState> states;
  for (const std::string gone : {"<unset>", "keep"}) {
    SCOPED_TRACE(gone);
    mirrorThenRemove(3);
    const std::size_t before = sandbox->requests(Service::Crm).size();
    // With a limit of 0, three gone domains would trip the guard and end the run with status 1 if
    // it were consulted at all. Status 0 shows that keeping skips it.
    runQuillmere(runEnvironment(
        {{"QUILLMERE_GONE", gone}, {"QUILLMERE_GONE_FIELD", kMark}, {"QUILLMERE_GONE_MAX", "0"}}));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    EXPECT_EQ(sandbox->crmRecords(kDomains).size(), 20u);
    EXPECT_EQ(documentIds(*sandbox, "gandi-domains").size(), 20u);
    EXPECT_TRUE(crmDeletes(*sandbox).empty());
    EXPECT_TRUE(indexDeletes(*sandbox).empty());
    EXPECT_TRUE(sentField(*sandbox, kMark, before).empty());
    EXPECT_EQ(requestsOfKind(*sandbox, "Index point in time"), 0u);
    // The lookup leaves the checkbox out although a field is configured. The count is two because
    // the mirroring run sends the same query.
    EXPECT_EQ(acceptedRequests(*sandbox, Service::Crm, "GET",
                               "query?q=SELECT%20Name%2C%20Id%2C%20ExternalId__c%2C%20Compte__c%"
                               "20FROM%20Nom_de_domaine__c"),
              2u);
    EXPECT_EQ(domainReport().find("Objets retirés"), std::string::npos);
    EXPECT_EQ(domainReport().find("Objets marqués"), std::string::npos);
    states.push_back(endState(*sandbox));
  }
  EXPECT_EQ(states[0], states[1]);
}

// Not parametrised: one test has to run both strategies itself to compare what they leave.
class GoneEndStateTest : public RunTest {};

TEST_F(GoneEndStateTest, BothStrategiesLeaveTheSameEndState) {
  options.domains = 30;
  options.certificates = 4;
  options.crmPresentRatio = 0.5;
  std::vector<EndState> states;
  for (const Strategy& strategy : kStrategies) {
    SCOPED_TRACE(strategy.name);
    startFakes();
    // Removed before any run, so the gone records have no document in the index and only the CRM
    // has something to delete.
    sandbox->removeRegistrarRecords("domain/domains", 2);
    sandbox->removeRegistrarRecords("certificate/issued-certs", 1);
    // One certificate gone out of so few is far above the default 10 %, which would hold that
    // pass.
    std::map<std::string, std::string> settings = {{"QUILLMERE_GONE", "delete"},
                                                   {"QUILLMERE_GONE_MAX", "50"}};
    if (!strategy.batchSize.empty()) settings["QUILLMERE_BATCH_SIZE"] = strategy.batchSize;
    runQuillmere(environment(settings));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // One domain and one certificate of those gone were in the CRM.
    EXPECT_EQ(crmDeletes(*sandbox).size(), 2u);
    states.push_back(endState(*sandbox));
  }
  EXPECT_EQ(states[0], states[1]);
}

TEST_P(GoneRunTest, CheckTellsWhatWouldGoAndWhetherTheGuardWouldHold) {
  // 12 of 20 is 60 %, so with the default limit a real run would be held.
  const std::vector<std::string> gone = mirrorThenRemove(12);
  // Counts taken after the mirroring run, whose writes must not be mistaken for the check's.
  const std::size_t crmRequests = sandbox->requests(Service::Crm).size();
  const std::size_t indexRequests = sandbox->requests(Service::Index).size();
  runQuillmere(runEnvironment({{"QUILLMERE_GONE", "delete"}}),
               test_support::RunOptions{.arguments = {"--check"}});
  // The check only forecasts: a guard that would hold does not make it fail.
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  // In the order of the lookup, which is the registrar's; the ids were taken from its end.
  std::string expected = "  no longer at the registrar, to remove: 12\n";
  // Ten ids are printed at most, which leaves 12 - 10 = 2 for the "more" line. Reading `gone`
  // backwards restores the registrar's order.
  for (std::size_t i = 0; i < 10; ++i) expected += "    " + gone[gone.size() - 1 - i] + "\n";
  expected +=
      "    and 2 more\n"
      "  the run would remove or mark none of them: more than 10 % of the 20 CRM records "
      "(QUILLMERE_GONE_MAX)\n";
  EXPECT_NE(result.out.find(expected), std::string::npos) << result.out;
  // The certificate pass, from which nothing was removed, reports its own zero.
  EXPECT_NE(result.out.find("  no longer at the registrar, to remove: 0\n"), std::string::npos);
  // Read, nothing written.
  const std::vector<fakes::Recorded> requests = sandbox->requests(Service::Crm);
  for (std::size_t i = crmRequests; i < requests.size(); ++i) {
    if (requests[i].target.find("/services/Soap/") != std::string::npos) continue;  // sign-in
    EXPECT_EQ(requests[i].method, "GET") << requests[i].target;
  }
  EXPECT_TRUE(indexDeletes(*sandbox).empty());
  EXPECT_EQ(documentIds(*sandbox, "gandi-domains").size(), 20u);
  // Shows that the check really asked both services; without new requests the loop above would
  // pass without having looked at anything.
  EXPECT_GT(sandbox->requests(Service::Crm).size(), crmRequests);
  EXPECT_GT(sandbox->requests(Service::Index).size(), indexRequests);
  EXPECT_EQ(sandbox->openPointsInTime(), 0u);
}

}  // namespace
}  // namespace e2e
