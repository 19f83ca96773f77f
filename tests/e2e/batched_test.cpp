// The batched mode (QUILLMERE_BATCH_SIZE) against the fakes: the end state of the
// record-by-record run in a few requests, and its failures handled record by record.
#include "fault_matrix.hpp"

#include <functional>
#include <regex>

namespace e2e {
namespace {

using fakes::Service;
using nlohmann::json;

// Last line of a run that a failed domain creation has stopped, after the lines that name the
// record and the reason.
const char* const kDomainCreateFailure =
    "Salesforce ne veut pas créer mon Nom de domaine 🙄. Ok je sors... 🚪 🚶";
const std::string kEnd = "[INFO] Traitement terminé pour quillmere";

// Requests served so far, by kind. A kind that was not requested has no entry, so tests check
// absence with count() and exact numbers with at(), which throws on a missing kind.
std::map<std::string, long> kinds(const fakes::Sandbox& sb) {
  return sb.counters()["kinds"].get<std::map<std::string, long>>();
}

// Reads the list as the sandbox holds it now, so positions shift if a test inserts records before
// them. Tests that need stable positions append, or take the ids first.
std::string registrarId(const fakes::Sandbox& sb, int index) {
  return sb.registrarRecords("domain/domains")[static_cast<std::size_t>(index)]["id"];
}

// The CRM record made for a registrar id, or null.
json crmRecordOf(const fakes::Sandbox& sb, const std::string& externalId) {
  // The copy must outlive the loop: items() keeps a reference to its object, and a temporary in
  // the loop header would be gone before the first step.
  const json records = sb.crmRecords("Nom_de_domaine__c");
  for (const auto& [id, record] : records.items()) {
    if (record.value("ExternalId__c", "") == externalId) return record;
  }
  // nullptr converts to a JSON null, so callers test is_null() or is_object(). The first match
  // wins, so a duplicate goes unnoticed here; a test that cares about duplicates has to count the
  // records itself.
  return nullptr;
}

// Options are set before startFakes(), which builds the sandbox from them. GoogleTest makes a new
// fixture for each test, so a change to options in one does not reach the next.
class BatchedRunTest : public RunTest {
 protected:
  // With ten domains, positions 1, 3, 5, 7 and 9 are updates and 0, 2, 4, 6 and 8 are creations.
  // Tests pick a position by its parity to hit the step they want. Without certificates the second
  // pass is empty, but it still posts its report.
  BatchedRunTest() {
    options.domains = 10;
    options.certificates = 0;
    options.crmPresentRatio = 0.5;  // the odd-numbered records are already in the CRM
  }

  // Leaves the outcome in result and lines, as runQuillmere does. It does not restart the fakes,
  // so a second call continues from the state the first one left.
  void runBatched(const std::string& size) {
    runQuillmere(environment({{"QUILLMERE_BATCH_SIZE", size}}));
  }

  // The documents indexed for domains, by registrar position.
  std::vector<int> indexedDomains() const {
    const json documents = sandbox->indexDocuments("gandi-domains");
    std::vector<int> out;
    // Walking the positions upwards gives a sorted list that compares directly with a literal,
    // whatever order the documents are stored in.
    for (int i = 0; i < options.domains; ++i) {
      if (documents.contains(registrarId(*sandbox, i))) out.push_back(i);
    }
    return out;
  }
};

// Runs the same input once record by record and then batched at three sizes, and compares the end
// states. Size 1 has no neighbours in a chunk, 7 leaves a partial last chunk, and 200 is
// maxBatchSize, which takes a whole pass at once.
TEST_F(BatchedRunTest, EveryChunkSizeLeavesTheStateOfTheRecordByRecordRun) {
  options.domains = 23;
  options.certificates = 17;
  options.crmPageSize = 5;
  // Repeats in one chunk: a known domain and a new one again, with other values, so that the
  // order of the writes shows in what stays.
  auto start = [&] {
    startFakes();
    std::vector<json> domains = sandbox->registrarRecords("domain/domains");
    // Position 1 is odd, so it is already in the CRM and its repeat is a second update. Position 0
    // is new, so its repeat must become an update of the record just created, not a second
    // creation.
    json knownAgain = domains[1];
    knownAgain["owner"] = "second-owner";
    json newAgain = domains[0];
    newAgain["tags"] = json::array({"again"});
    // The list becomes 0, 1, 2, 1 again, 0 again, 3 and so on. At sizes 7 and 200 the repeats
    // share a chunk with their first listing; at size 1 they never do.
    domains.insert(domains.begin() + 3, {knownAgain, newAgain});
    sandbox->setRegistrarRecords("domain/domains", domains);
  };
  start();
  runQuillmere(environment());
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  const EndState recordByRecord = endState(*sandbox);
  ASSERT_EQ(recordByRecord.reports.size(), 2u);
  // The 23 domains and 2 repeats make 25 listed. The 12 even positions are created; the 11 odd
  // ones and the 2 repeats make 13 updates; all 25 are indexed, the repeats counted again.
  EXPECT_EQ(countsOf(sandbox->webhookMessages()[0]), "25/12/13/25");
  // Of 17 certificates, the 9 at even positions are created and the 8 at odd ones updated.
  EXPECT_EQ(countsOf(sandbox->webhookMessages()[1]), "17/9/8/17");
  const std::size_t singleRequests = sandbox->requests(Service::Crm).size();

  for (const std::string size : {"1", "7", "200"}) {
    SCOPED_TRACE("QUILLMERE_BATCH_SIZE=" + size);
    // Fresh fakes for each size: the state starts again from the same input, and the counters
    // below cover a single run.
    start();
    runBatched(size);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    // No line per update: only the lines of a quiet run.
    EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load", loginLine,
                                               "[INFO] Nouvelle execution pour quillmere", kEnd}));
    EXPECT_EQ(endState(*sandbox), recordByRecord);

    const auto counted = kinds(*sandbox);
    // One single-record request would mean that part of the batched run had fallen back to the
    // other mode, which the equal end states alone would not show.
    for (const char* single :
         {"CRM sobject create", "CRM sobject read", "CRM sobject update", "Index document PUT"}) {
      EXPECT_EQ(counted.count(single), 0u) << single;
    }
    // One bulk request per chunk, with the domains and certificates chunked apart. Size 7 needs 4
    // chunks for 25 domains and 3 for 17 certificates; size 200 needs one for each pass.
    const long chunks = size == "1" ? 25 + 17 : size == "7" ? 4 + 3 : 2;
    EXPECT_EQ(counted.at("Index bulk"), chunks);
    if (size == "200") {
      // Per pass: one update, and the two runs of distinct ids of the domains.
      EXPECT_EQ(counted.at("CRM collections update"), 3);
      EXPECT_EQ(counted.at("CRM collections create"), 3);
      EXPECT_EQ(counted.at("CRM collections retrieve"), 3);
      EXPECT_LT(sandbox->requests(Service::Crm).size() * 4, singleRequests);
    }
  }
}

// A refused update is not fatal: the record keeps its old CRM values, its document is still
// written, and the run ends with status 0.
TEST_F(BatchedRunTest, RefusedUpdateIsNamedNotCountedAndStillIndexed) {
  startFakes();
  // Position 3 is odd, so it is in the CRM and goes through the update step. At size 4 it is the
  // last of the first chunk, 0 to 3.
  const std::string refused = registrarId(*sandbox, 3);
  const json before = crmRecordOf(*sandbox, refused);
  sandbox->setElementFault(fakes::BatchStep::CrmUpdate, refused, {});
  runBatched("4");
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "No .env file to load", loginLine, "[INFO] Nouvelle execution pour quillmere",
                "[salesforce] unsuccessful, FIELD_CUSTOM_VALIDATION_EXCEPTION: refused by "
                "the sandbox",
                "Erreur dans la mise à jour du nom de domaine avec l'ID : " +
                    before["Id"].get<std::string>(),
                kEnd}));
  EXPECT_EQ(crmRecordOf(*sandbox, refused), before);
  EXPECT_EQ(indexedDomains(), (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
  EXPECT_EQ(sandbox->indexDocuments("gandi-domains")[refused]["sf_id"], before["Id"]);
  ASSERT_EQ(sandbox->webhookMessages().size(), 2u);
  // Five created, and four updated instead of five because of the refusal, while the ten documents
  // all count as indexed.
  EXPECT_EQ(countsOf(sandbox->webhookMessages()[0]), "10/5/4/10");
}

// A creation that fails, or whose Name cannot be read back, is fatal, but not before the rest of
// its chunk is written. A second run without the fault must then recover.
TEST_F(BatchedRunTest, FailedCreationLetsItsChunkThroughThenEndsTheRun) {
  const struct {
    const char* name;
    fakes::BatchStep step;
    bool keepRecord;
    bool created;
  } cases[] = {
      {"creation refused", fakes::BatchStep::CrmCreate, false, false},
      {"read back as null", fakes::BatchStep::CrmRetrieve, false, true},
      {"read back without a Name", fakes::BatchStep::CrmRetrieve, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startFakes();
    // Position 4 is even, so it is created. At size 4 the chunks are 0 to 3, 4 to 7, and 8 and 9,
    // which puts the failure at the start of the middle chunk.
    const std::string failed = registrarId(*sandbox, 4);
    sandbox->setElementFault(c.step, failed, {.keepRecord = c.keepRecord});
    runBatched("4");
    EXPECT_EQ(result.exitStatus, 1) << result.err;
    ASSERT_GE(lines.size(), 3u) << result.err;
    const json record = crmRecordOf(*sandbox, failed);
    // When the read-back fails, the record exists in the CRM although the run could not use it, so
    // the error line gives its CRM id. A refused creation leaves no record, and is named by its
    // registrar id.
    if (c.created) {
      ASSERT_TRUE(record.is_object());
      EXPECT_EQ(lines[lines.size() - 2],
                "[salesforce] no Name read back for " + record["Id"].get<std::string>());
    } else {
      EXPECT_TRUE(record.is_null());
      EXPECT_EQ(lines[lines.size() - 3],
                "[salesforce] unsuccessful, FIELD_CUSTOM_VALIDATION_EXCEPTION: refused by the "
                "sandbox");
      EXPECT_EQ(lines[lines.size() - 2],
                "Erreur dans la creation du nom de domaine avec l'ExternalID : " + failed);
    }
    EXPECT_EQ(lines.back(), kDomainCreateFailure);
    // The rest of its chunk went through; the next chunk was not touched.
    EXPECT_EQ(indexedDomains(), (std::vector<int>{0, 1, 2, 3, 5, 6, 7}));
    EXPECT_TRUE(crmRecordOf(*sandbox, registrarId(*sandbox, 6)).is_object());
    // The last chunk shows both signs of being untouched: new record 8 was not created, and known
    // record 9 lacks Owner__c, a field the update would have written.
    EXPECT_TRUE(crmRecordOf(*sandbox, registrarId(*sandbox, 8)).is_null());
    EXPECT_FALSE(crmRecordOf(*sandbox, registrarId(*sandbox, 9)).contains("Owner__c"));
    EXPECT_TRUE(sandbox->webhookMessages().empty());

    // The fakes are not restarted, so the second run meets what the failed one left, including a
    // record that was created but never indexed.
    sandbox->clearFaults();
    runBatched("4");
    checkRecoveredRun(*sandbox, result);
  }
}

// A collections call refused whole names each of its records, each followed by Salesforce's
// reason; a record refused alone already has its reason on the line before.
TEST_F(BatchedRunTest, AWholeRefusedCallGivesEveryRecordSalesforcesReason) {
  const std::string reason = "Raison donnée par Salesforce : INVALID_TYPE: sObject type is bad";
  const struct {
    std::string method;
    std::string named;
    int exitStatus;
    // All ten domains fit in one chunk of 200, so one refused call covers the 5 known records for
    // PATCH or the 5 new ones for POST. Failed updates let the run finish with 0; failed creations
    // end it with 1.
    std::size_t records;
  } cases[] = {
      {"PATCH", "Erreur dans la mise à jour du nom de domaine avec l'ID : ", 0, 5},
      {"POST", "Erreur dans la creation du nom de domaine avec l'ExternalID : ", 1, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    startFakes();
    sandbox->setFault(
        Service::Crm, c.method + " /services/data/v51.0/composite/sobjects",
        fakes::Fault{.status = 400,
                     .body = R"([{"message":"sObject type is bad","errorCode":"INVALID_TYPE"}])",
                     .contentType = "application/json"});
    runBatched("200");
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.err;
    std::size_t named = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // rfind with position 0 matches at the start of the line alone, so it is a prefix test.
      if (lines[i].rfind(c.named, 0) != 0) continue;
      ++named;
      ASSERT_LT(i + 1, lines.size());
      EXPECT_EQ(lines[i + 1], reason);
    }
    EXPECT_EQ(named, c.records) << result.err;
    // Together with the check of each following line, equal totals prove that no reason stands
    // apart from a named record.
    EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), reason)), named);
  }
}

// Position 5 is a known record in the middle chunk. Its CRM update has already gone through when
// the index refuses its document; the rest of the chunk is indexed, then the run ends before the
// chunk of 8 and 9.
TEST_F(BatchedRunTest, RefusedDocumentsAreNamedThenTheRunEnds) {
  startFakes();
  const std::string refused = registrarId(*sandbox, 5);
  sandbox->setElementFault(fakes::BatchStep::IndexBulk, refused,
                           {.code = "mapper_parsing_exception", .message = "failed to parse"});
  runBatched("4");
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  ASSERT_GE(lines.size(), 2u) << result.err;
  EXPECT_EQ(lines[lines.size() - 2],
            "Erreur pour le document '" + refused +
                "' de l'index 'gandi-domains' code de retour HTTP : 400 "
                R"({"reason":"failed to parse","type":"mapper_parsing_exception"})");
  EXPECT_EQ(lines.back(), helpLine);
  EXPECT_EQ(indexedDomains(), (std::vector<int>{0, 1, 2, 3, 4, 6, 7}));
  EXPECT_TRUE(crmRecordOf(*sandbox, registrarId(*sandbox, 5)).contains("Owner__c"));
  EXPECT_TRUE(crmRecordOf(*sandbox, registrarId(*sandbox, 8)).is_null());
  EXPECT_TRUE(sandbox->webhookMessages().empty());
}

// Once an id has been sent for creation, a later listing must not send it again, even if the
// outcome is unknown: after a failed read-back the record may exist, and a second creation would
// duplicate it.
TEST_F(BatchedRunTest, AnIdSentForCreationIsNeverSentAgainInThePass) {
  options.domains = 2;
  const struct {
    const char* name;
    std::function<void(fakes::Sandbox&, const std::string&)> fault;
    std::size_t created;  // CRM records of the first id after the run
  } cases[] = {
      {"read-back answered 500 once",
       [](fakes::Sandbox& sb, const std::string&) {
         // The path ends in a slash because a collections retrieve names the object type after it,
         // where a create posts to the bare path.
         sb.setFault(Service::Crm, "GET /services/data/v51.0/composite/sobjects/",
                     fakes::Fault{.status = 500, .body = "[]", .times = 1});
       },
       1},
      {"read back as null",
       [](fakes::Sandbox& sb, const std::string& id) {
         sb.setElementFault(fakes::BatchStep::CrmRetrieve, id, {});
       },
       1},
      {"creation refused",
       [](fakes::Sandbox& sb, const std::string& id) {
         sb.setElementFault(fakes::BatchStep::CrmCreate, id, {});
       },
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    startFakes();
    // The registrar lists the first id again after another: [A, B, A].
    std::vector<json> domains = sandbox->registrarRecords("domain/domains");
    const std::string repeated = domains[0]["id"];
    // The repeat cannot share a call with its first listing, so it comes up after the first
    // creation has failed. It is then named as a failed creation without another request.
    domains.push_back(domains[0]);
    sandbox->setRegistrarRecords("domain/domains", domains);
    c.fault(*sandbox, repeated);
    runBatched("10");
    EXPECT_EQ(result.exitStatus, 1) << result.err;

    std::map<std::string, std::size_t> stored;  // ExternalId__c -> CRM records
    for (const json& record : sandbox->crmRecords("Nom_de_domaine__c")) {
      ++stored[record.value("ExternalId__c", "")];
    }
    // operator[] gives 0 for an id with no record, which is what the refused creation expects.
    EXPECT_EQ(stored[repeated], c.created);
    EXPECT_EQ(kinds(*sandbox).at("CRM collections create"), 1);
    ASSERT_GE(lines.size(), 2u) << result.err;
    EXPECT_EQ(lines[lines.size() - 2],
              "Erreur dans la creation du nom de domaine avec l'ExternalID : " + repeated);
    EXPECT_EQ(lines.back(), kDomainCreateFailure);
    EXPECT_FALSE(sandbox->indexDocuments("gandi-domains").contains(repeated));
  }
}

// A read-back matched by position would give the first domain DOM-B and the second DOM-A. Matching
// on Id keeps each Name with its own record.
TEST_F(BatchedRunTest, ReadBackElementsAreMatchedByTheirId) {
  options.domains = 2;
  options.crmPresentRatio = 0;
  startFakes();
  const std::string first = registrarId(*sandbox, 0);
  const std::string second = registrarId(*sandbox, 1);
  const std::string firstId = "a0B0000000000A1AAA";
  const std::string secondId = "a0B0000000000B2AAA";
  // The CRM creates both, then reads them back in the other order.
  const json created = {{{"id", firstId}, {"success", true}, {"errors", json::array()}},
                        {{"id", secondId}, {"success", true}, {"errors", json::array()}}};
  const json readBack = {{{"Id", secondId}, {"Name", "DOM-B"}},
                         {{"Id", firstId}, {"Name", "DOM-A"}}};
  sandbox->setFault(Service::Crm, "POST /services/data/v51.0/composite/sobjects",
                    fakes::Fault{.status = 200, .body = created.dump(), .times = 1});
  sandbox->setFault(Service::Crm, "GET /services/data/v51.0/composite/sobjects/",
                    fakes::Fault{.status = 200, .body = readBack.dump(), .times = 1});
  runBatched("10");
  EXPECT_EQ(result.exitStatus, 0) << result.err;
  const json documents = sandbox->indexDocuments("gandi-domains");
  EXPECT_EQ(documents[first]["sf_id"], firstId);
  EXPECT_EQ(documents[first]["sf_name"], "DOM-A");
  EXPECT_EQ(documents[second]["sf_id"], secondId);
  EXPECT_EQ(documents[second]["sf_name"], "DOM-B");
}

// Two new records given the same CRM id cannot be told apart, so the whole answer is refused: both
// are named as failed, nothing is read back and nothing is indexed.
TEST_F(BatchedRunTest, CreateAnswerGivingOneIdTwiceIsRefused) {
  options.domains = 2;
  options.crmPresentRatio = 0;
  startFakes();
  const std::string id = "a0B0000000000A1AAA";
  const json created = {{{"id", id}, {"success", true}}, {{"id", id}, {"success", true}}};
  // A valid read-back is ready, so a run that missed the repeated id would go on to succeed
  // instead of failing later for another reason.
  const json readBack = {{{"Id", id}, {"Name", "DOM-A"}}, {{"Id", id}, {"Name", "DOM-A"}}};
  sandbox->setFault(Service::Crm, "POST /services/data/v51.0/composite/sobjects",
                    fakes::Fault{.status = 200, .body = created.dump(), .times = 1});
  sandbox->setFault(Service::Crm, "GET /services/data/v51.0/composite/sobjects/",
                    fakes::Fault{.status = 200, .body = readBack.dump(), .times = 1});
  runBatched("10");
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  const std::string creationLine = "Erreur dans la creation du nom de domaine avec l'ExternalID : ";
  // Skips the three opening lines: no .env, the login and the start of the run.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()),
            (std::vector<std::string>{
                "[salesforce] failed to process response data, collection response gives the "
                "id \"" +
                    id + "\" twice",
                creationLine + registrarId(*sandbox, 0), creationLine + registrarId(*sandbox, 1),
                kDomainCreateFailure}));
  EXPECT_EQ(kinds(*sandbox).count("CRM collections retrieve"), 0u);
  EXPECT_EQ(sandbox->indexDocuments("gandi-domains"), json::object());
}

// A bulk answer keys each item by its action. The second item has status 200 and the answer says
// there were no errors, yet its action is delete, so that document does not count as written.
TEST_F(BatchedRunTest, OnlyIndexItemsCountAsWritten) {
  options.domains = 2;
  options.crmPresentRatio = 0;
  startFakes();
  const std::string first = registrarId(*sandbox, 0);
  const std::string second = registrarId(*sandbox, 1);
  const json answer = {
      {"took", 1},
      {"errors", false},
      {"items",
       {{{"index", {{"_index", "gandi-domains"}, {"_id", first}, {"status", 201}}}},
        {{"delete", {{"_index", "gandi-domains"}, {"_id", second}, {"status", 200}}}}}}};
  sandbox->setFault(Service::Index, "POST /_bulk",
                    fakes::Fault{.status = 200, .body = answer.dump(), .times = 1});
  runBatched("10");
  EXPECT_EQ(result.exitStatus, 1) << result.err;
  ASSERT_GE(lines.size(), 2u) << result.err;
  EXPECT_EQ(lines[lines.size() - 2], "Erreur pour le document '" + second +
                                         "' de l'index 'gandi-domains' code de retour HTTP : "
                                         "200 action \"delete\"");
  EXPECT_EQ(lines.back(), helpLine);
  EXPECT_TRUE(sandbox->webhookMessages().empty());
}

TEST_F(BatchedRunTest, RefusedSettingsEndTheRunBeforeAnyRequest) {
  startFakes();
  // 201 is one past the limit. 18446744073709551617 is 2^64 + 1, which would wrap to an acceptable
  // 1 in 64-bit arithmetic. v9.0 has to be compared as a number, since as text "9" sorts after
  // "42". Size 1 already counts as batched, so it brings the version requirement with it.
  const struct {
    std::map<std::string, std::string> overrides;
    std::string line;
  } cases[] = {
      {{{"QUILLMERE_BATCH_SIZE", "201"}},
       "Valeur refusée pour QUILLMERE_BATCH_SIZE : \"201\" (attendu : un nombre entier de 0 à "
       "200)"},
      {{{"QUILLMERE_BATCH_SIZE", "-1"}},
       "Valeur refusée pour QUILLMERE_BATCH_SIZE : \"-1\" (attendu : un nombre entier de 0 à 200)"},
      {{{"QUILLMERE_BATCH_SIZE", "7 "}},
       "Valeur refusée pour QUILLMERE_BATCH_SIZE : \"7 \" (attendu : un nombre entier de 0 à 200)"},
      {{{"QUILLMERE_BATCH_SIZE", "1e2"}},
       "Valeur refusée pour QUILLMERE_BATCH_SIZE : \"1e2\" (attendu : un nombre entier de 0 à "
       "200)"},
      {{{"QUILLMERE_BATCH_SIZE", "18446744073709551617"}},
       "Valeur refusée pour QUILLMERE_BATCH_SIZE : \"18446744073709551617\" (attendu : un nombre "
       "entier de 0 à 200)"},
      {{{"QUILLMERE_BATCH_SIZE", "200"}, {"SALESFORCE_API_VERSION", "41.0"}},
       "Valeur refusée pour SALESFORCE_API_VERSION : \"41.0\" (attendu : 42.0 ou plus, que "
       "demande le mode par lots de QUILLMERE_BATCH_SIZE)"},
      {{{"QUILLMERE_BATCH_SIZE", "1"}, {"SALESFORCE_API_VERSION", "v9.0"}},
       "Valeur refusée pour SALESFORCE_API_VERSION : \"v9.0\" (attendu : 42.0 ou plus, que "
       "demande le mode par lots de QUILLMERE_BATCH_SIZE)"},
      {{{"QUILLMERE_BATCH_SIZE", "1"}, {"SALESFORCE_API_VERSION", "latest"}},
       "Valeur refusée pour SALESFORCE_API_VERSION : \"latest\" (attendu : 42.0 ou plus, que "
       "demande le mode par lots de QUILLMERE_BATCH_SIZE)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    runQuillmere(environment(c.overrides));
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_EQ(lines, (std::vector<std::string>{"No .env file to load", c.line}));
  }
  // The fakes were started once for all the cases, so empty lists here cover every refused run,
  // the sign-in included.
  for (Service s : {Service::Registrar, Service::Crm, Service::Index, Service::Webhook}) {
    EXPECT_TRUE(sandbox->requests(s).empty());
  }
}

// The version requirement belongs to the batched mode: 41.0 passes with size 0. An empty size
// keeps the default, record by record, and v42.0 is the lowest version a batched run accepts, here
// with its prefix.
TEST_F(BatchedRunTest, ZeroOrEmptyIsTheRecordByRecordRunAndOldVersionsWork) {
  for (const std::map<std::string, std::string>& overrides :
       std::vector<std::map<std::string, std::string>>{
           {{"QUILLMERE_BATCH_SIZE", "0"}, {"SALESFORCE_API_VERSION", "41.0"}},
           {{"QUILLMERE_BATCH_SIZE", ""}},
           {{"QUILLMERE_BATCH_SIZE", "2"}, {"SALESFORCE_API_VERSION", "v42.0"}}}) {
    startFakes();
    runQuillmere(environment(overrides));
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    const auto counted = kinds(*sandbox);
    const bool batched = overrides.at("QUILLMERE_BATCH_SIZE") == "2";
    // count() on a map tells presence, 0 or 1, not how many requests were made.
    EXPECT_EQ(counted.count("Index bulk"), batched ? 1u : 0u);
    EXPECT_EQ(counted.count("Index document PUT"), batched ? 0u : 1u);
  }
}

}  // namespace
}  // namespace e2e
