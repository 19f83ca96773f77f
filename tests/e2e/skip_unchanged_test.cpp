// QUILLMERE_SKIP_UNCHANGED against the fakes, record by record and batched: a run on data the
// CRM and the index already hold writes nothing, and a change writes its record alone.
#include "e2e.hpp"

#include <functional>
#include <set>
#include <tuple>

namespace e2e {
namespace {

using fakes::Service;
using nlohmann::json;

struct Mode {
  const char* name;
  const char* batchSize;
};

const Mode kModes[] = {{"RecordByRecord", "0"}, {"Batched", "2"}};

// The ExternalId__c of every record the CRM was sent to create or update, from the request
// `from` on: sObject bodies and collections bodies alike.
std::multiset<std::string> crmWrites(const fakes::Sandbox& sb, std::size_t from) {
  std::multiset<std::string> ids;
  const std::vector<fakes::Recorded> requests = sb.requests(Service::Crm);
  for (std::size_t i = from; i < requests.size(); ++i) {
    const fakes::Recorded& r = requests[i];
    if (r.target.rfind("/services/data/", 0) != 0 || r.method == "GET") continue;
    const json body = json::parse(r.body, nullptr, false);
    EXPECT_TRUE(body.is_object()) << r.method << " " << r.target;
    if (!body.is_object()) continue;
    const json records = body.contains("records") ? body["records"] : json::array({body});
    for (const json& record : records) {
      const auto id = record.find("ExternalId__c");
      ids.insert(id != record.end() && id->is_string() ? id->get<std::string>() : "?");
    }
  }
  return ids;
}

// The _id of every document the index was sent to write, from the request `from` on.
std::multiset<std::string> indexWrites(const fakes::Sandbox& sb, std::size_t from) {
  std::multiset<std::string> ids;
  const std::vector<fakes::Recorded> requests = sb.requests(Service::Index);
  for (std::size_t i = from; i < requests.size(); ++i) {
    const fakes::Recorded& r = requests[i];
    if (r.method == "PUT") ids.insert(r.target.substr(r.target.rfind('/') + 1));
    if (r.target.find("/_bulk") == std::string::npos) continue;
    std::size_t at = 0;
    for (bool action = true; at < r.body.size(); action = !action) {
      const std::size_t end = r.body.find('\n', at);
      if (action) ids.insert(json::parse(r.body.substr(at, end - at))["index"]["_id"]);
      at = end + 1;
    }
  }
  return ids;
}

// What each request a service got from `from` on was: "login", "query" or "mget", else its
// method and path.
std::multiset<std::string> kindsSince(const fakes::Sandbox& sb, Service service, std::size_t from) {
  std::multiset<std::string> kinds;
  const std::vector<fakes::Recorded> requests = sb.requests(service);
  for (std::size_t i = from; i < requests.size(); ++i) {
    const std::string path = requests[i].target.substr(0, requests[i].target.find('?'));
    if (path.find("/services/Soap/") != std::string::npos) {
      kinds.insert("login");
    } else if (path.find("/query") != std::string::npos) {
      kinds.insert("query");
    } else if (path.size() > 6 && path.compare(path.size() - 6, 6, "/_mget") == 0) {
      kinds.insert("mget");
    } else {
      kinds.insert(requests[i].method + " " + path);
    }
  }
  return kinds;
}

// The value of the "Objets inchangés" row, or -1 when the report has none.
long unchangedOf(const json& message) {
  const std::string label = "Objets inchangés : <b>";
  const auto found = message.find("text");
  const std::string text =
      found != message.end() && found->is_string() ? found->get<std::string>() : "";
  const std::size_t at = text.find(label);
  return at == std::string::npos ? -1 : std::stol(text.substr(at + label.size()));
}

using Edit = std::function<void(json& domain)>;

// The fakes after a first run with the setting on, in the mode of batchSize.
class SkipUnchangedBase : public RunTest {
 protected:
  // Domain 1 holds a three-item list and an empty text, and `before` edits it; every name is
  // ASCII, so that the name a creation sends is the one an update sends.
  void startFixture(const Edit& before = {}) {
    startFakes();
    std::vector<json> domains = sandbox->registrarRecords("domain/domains");
    for (json& domain : domains) domain["fqdn_unicode"] = domain["fqdn"];
    domains[1]["tags"] = json::array({"a", "b", "c"});
    domains[1]["orga_owner"] = "";
    if (before) before(domains[1]);
    sandbox->setRegistrarRecords("domain/domains", domains);
  }

  // After two runs: the first creates every record; the second writes the documents again, now
  // with the account of their CRM record, which a creation's document does not carry.
  void startSettled(const Edit& before = {}) {
    startFixture(before);
    for (int run = 0; run < 2; ++run) {
      runSkipping();
      ASSERT_EQ(result.exitStatus, 0) << result.err;
    }
  }

  void runSkipping() {
    runQuillmere(
        environment({{"QUILLMERE_SKIP_UNCHANGED", "1"}, {"QUILLMERE_BATCH_SIZE", batchSize}}));
  }

  // Where the next run's requests begin.
  void mark() {
    crmFrom = sandbox->requests(Service::Crm).size();
    indexFrom = sandbox->requests(Service::Index).size();
  }

  std::string batchSize;
  std::size_t crmFrom = 0;
  std::size_t indexFrom = 0;
};

class SkipUnchangedTest : public SkipUnchangedBase, public ::testing::WithParamInterface<Mode> {
 protected:
  SkipUnchangedTest() { batchSize = GetParam().batchSize; }
};

TEST_P(SkipUnchangedTest, ARunOnUnchangedDataWritesNothingAndLeavesTheSameState) {
  startFixture();
  runSkipping();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  // The first run found an index that did not exist yet and wrote every record.
  EXPECT_EQ(crmWrites(*sandbox, 0).size(), 5u);
  EXPECT_EQ(indexWrites(*sandbox, 0).size(), 5u);
  ASSERT_EQ(sandbox->webhookMessages().size(), 2u);
  EXPECT_EQ(countsOf(sandbox->webhookMessages()[0]), "3/3/0/3");
  EXPECT_EQ(unchangedOf(sandbox->webhookMessages()[0]), 0);
  // The second updates no CRM record, but the documents now carry their record's account.
  mark();
  runSkipping();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(crmWrites(*sandbox, crmFrom), std::multiset<std::string>{});
  EXPECT_EQ(indexWrites(*sandbox, indexFrom).size(), 5u);
  EXPECT_EQ(countsOf(sandbox->webhookMessages()[2]), "3/0/0/3");
  EXPECT_EQ(unchangedOf(sandbox->webhookMessages()[2]), 3);
  const json domains = sandbox->crmRecords("Nom_de_domaine__c");
  const json certificates = sandbox->crmRecords("Certificat_SSL__c");
  const auto domainDocuments = sandbox->indexDocumentBytes("gandi-domains");
  const auto certificateDocuments = sandbox->indexDocumentBytes("gandi-certs");

  mark();
  runSkipping();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(crmWrites(*sandbox, crmFrom), std::multiset<std::string>{});
  EXPECT_EQ(indexWrites(*sandbox, indexFrom), std::multiset<std::string>{});
  // The sign-in and one lookup per pass; one read of the documents per pass.
  EXPECT_EQ(kindsSince(*sandbox, Service::Crm, crmFrom),
            (std::multiset<std::string>{"login", "query", "query"}));
  EXPECT_EQ(kindsSince(*sandbox, Service::Index, indexFrom),
            (std::multiset<std::string>{"mget", "mget"}));
  EXPECT_EQ(sandbox->crmRecords("Nom_de_domaine__c"), domains);
  EXPECT_EQ(sandbox->crmRecords("Certificat_SSL__c"), certificates);
  EXPECT_EQ(sandbox->indexDocumentBytes("gandi-domains"), domainDocuments);
  EXPECT_EQ(sandbox->indexDocumentBytes("gandi-certs"), certificateDocuments);
  ASSERT_EQ(sandbox->webhookMessages().size(), 6u);
  EXPECT_EQ(countsOf(sandbox->webhookMessages()[4]), "3/0/0/0");
  EXPECT_EQ(unchangedOf(sandbox->webhookMessages()[4]), 3);
  EXPECT_EQ(countsOf(sandbox->webhookMessages()[5]), "2/0/0/0");
  EXPECT_EQ(unchangedOf(sandbox->webhookMessages()[5]), 2);
}

TEST_P(SkipUnchangedTest, WithoutTheSettingEveryRecordIsWrittenAgainAndTheReportIsAsBefore) {
  startSettled();
  mark();
  runQuillmere(environment({{"QUILLMERE_BATCH_SIZE", GetParam().batchSize}}));
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(crmWrites(*sandbox, crmFrom).size(), 5u);
  EXPECT_EQ(indexWrites(*sandbox, indexFrom).size(), 5u);
  EXPECT_EQ(kindsSince(*sandbox, Service::Index, indexFrom).count("mget"), 0u);
  ASSERT_EQ(sandbox->webhookMessages().size(), 6u);
  EXPECT_EQ(countsOf(sandbox->webhookMessages()[4]), "3/0/3/3");
  EXPECT_EQ(unchangedOf(sandbox->webhookMessages()[4]), -1);
}

TEST_P(SkipUnchangedTest, CheckCountsTheRecordsTheRunWouldLeaveAlone) {
  startSettled();
  std::vector<json> domains = sandbox->registrarRecords("domain/domains");
  domains[0]["owner"] = "someone_else";
  sandbox->setRegistrarRecords("domain/domains", domains);
  mark();
  test_support::RunOptions check;
  check.arguments = {"--check"};
  runQuillmere(
      environment({{"QUILLMERE_SKIP_UNCHANGED", "1"}, {"QUILLMERE_BATCH_SIZE", batchSize}}), check);
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_NE(result.out.find("quillmere - Noms de domaines\n  records at the registrar: 3\n"
                            "  to update in Salesforce: 1\n  unchanged in Salesforce: 2\n"
                            "  to create in Salesforce: 0\n"),
            std::string::npos)
      << result.out;
  EXPECT_NE(result.out.find("  to update in Salesforce: 0\n  unchanged in Salesforce: 2\n"),
            std::string::npos)
      << result.out;
  EXPECT_EQ(crmWrites(*sandbox, crmFrom), std::multiset<std::string>{});
  EXPECT_EQ(indexWrites(*sandbox, indexFrom), std::multiset<std::string>{});
}

// More documents than one _mget reads: their reads go side by side, each on its own
// connection, and ask for every id once; the other services keep their one connection.
TEST_P(SkipUnchangedTest, ReadsOfALongListGoSideBySideAndAskForEachIdOnce) {
  options.domains = 450;
  startSettled();
  mark();
  const std::size_t registrarFrom = sandbox->requests(Service::Registrar).size();
  runSkipping();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  EXPECT_EQ(crmWrites(*sandbox, crmFrom), std::multiset<std::string>{});
  EXPECT_EQ(indexWrites(*sandbox, indexFrom), std::multiset<std::string>{});
  const std::vector<fakes::Recorded> requests = sandbox->requests(Service::Index);
  std::set<int> connections;
  std::multiset<std::string> asked;
  for (std::size_t i = indexFrom; i < requests.size(); ++i) {
    if (requests[i].target != "/gandi-domains/_mget") continue;
    connections.insert(requests[i].remotePort);
    const json body = json::parse(requests[i].body);
    for (const json& id : body["ids"]) asked.insert(id.get<std::string>());
  }
  EXPECT_EQ(connections.size(), 3u);
  for (const auto& [service, from] :
       {std::pair{Service::Registrar, registrarFrom}, std::pair{Service::Crm, crmFrom}}) {
    std::set<int> ports;
    const std::vector<fakes::Recorded> got = sandbox->requests(service);
    for (std::size_t i = from; i < got.size(); ++i) ports.insert(got[i].remotePort);
    EXPECT_EQ(ports.size(), 1u);
  }
  std::multiset<std::string> listed;
  for (const json& domain : sandbox->registrarRecords("domain/domains")) {
    listed.insert(domain["id"].get<std::string>());
  }
  EXPECT_EQ(asked, listed);
  ASSERT_EQ(sandbox->webhookMessages().size(), 6u);
  EXPECT_EQ(countsOf(sandbox->webhookMessages()[4]), "450/0/0/0");
  EXPECT_EQ(unchangedOf(sandbox->webhookMessages()[4]), 450);
}

INSTANTIATE_TEST_SUITE_P(Modes, SkipUnchangedTest, ::testing::ValuesIn(kModes),
                         [](const ::testing::TestParamInfo<Mode>& param) {
                           return param.param.name;
                         });

// A change of one field of domain 1 at the registrar, from what the first run wrote, and what
// it must write.
struct Change {
  const char* name;
  Edit before;
  Edit after;
  bool crmUpdate;
  bool indexWrite;
};

void updatedAt(json& domain, const char* time) { domain["dates"]["updated_at"] = time; }

const Change kChanges[] = {
    {"DateTime", {}, [](json& d) { updatedAt(d, "2025-02-13T10:04:18Z"); }, true, true},
    // The CRM holds that instant already; the document keeps the registrar's offset.
    {"SameInstantInAnotherOffset", [](json& d) { updatedAt(d, "2025-02-13T10:04:18Z"); },
     [](json& d) { updatedAt(d, "2025-02-13T11:04:18+01:00"); }, false, true},
    // The CRM compares the items; the document keeps the registrar's order.
    {"ListInAnotherOrder",
     {},
     [](json& d) {
       d["tags"] = json::array({"c", "a", "b"});
     },
     false,
     true},
    {"EmptyTextToNull", {}, [](json& d) { d["orga_owner"] = nullptr; }, false, false},
    {"Text", {}, [](json& d) { d["owner"] = "someone_else"; }, true, true},
};

class SkipUnchangedChangeTest : public SkipUnchangedBase,
                                public ::testing::WithParamInterface<std::tuple<Mode, Change>> {
 protected:
  SkipUnchangedChangeTest() { batchSize = std::get<0>(GetParam()).batchSize; }
};

TEST_P(SkipUnchangedChangeTest, WritesThatRecordAloneWhenTheChangeIsOne) {
  const Change& change = std::get<1>(GetParam());
  startSettled(change.before);
  std::vector<json> domains = sandbox->registrarRecords("domain/domains");
  change.after(domains[1]);
  sandbox->setRegistrarRecords("domain/domains", domains);
  const std::string id = domains[1].at("id").get<std::string>();

  mark();
  runSkipping();
  ASSERT_EQ(result.exitStatus, 0) << result.err;
  using Ids = std::multiset<std::string>;
  EXPECT_EQ(crmWrites(*sandbox, crmFrom), change.crmUpdate ? Ids{id} : Ids{});
  EXPECT_EQ(indexWrites(*sandbox, indexFrom), change.indexWrite ? Ids{id} : Ids{});
  ASSERT_EQ(sandbox->webhookMessages().size(), 6u);
  const int updated = change.crmUpdate ? 1 : 0;
  EXPECT_EQ(countsOf(sandbox->webhookMessages()[4]),
            "3/0/" + std::to_string(updated) + "/" + (change.indexWrite ? "1" : "0"));
  EXPECT_EQ(unchangedOf(sandbox->webhookMessages()[4]), 3 - updated);
  EXPECT_EQ(countsOf(sandbox->webhookMessages()[5]), "2/0/0/0");
  // The document holds what the registrar now lists.
  const json document = sandbox->indexDocuments("gandi-domains")[id];
  EXPECT_EQ(document["tags"], domains[1]["tags"]);
  EXPECT_EQ(document["owner"], domains[1]["owner"]);
  if (std::string(change.name) == "DateTime") {
    const json records = sandbox->crmRecords("Nom_de_domaine__c");
    int matched = 0;
    for (const auto& [crmId, record] : records.items()) {
      if (record["ExternalId__c"] != id) continue;
      ++matched;
      EXPECT_EQ(record["Date_de_derni_re_mise_jour__c"], "2025-02-13T10:04:18.000+0000");
    }
    EXPECT_EQ(matched, 1);
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, SkipUnchangedChangeTest,
                         ::testing::Combine(::testing::ValuesIn(kModes),
                                            ::testing::ValuesIn(kChanges)),
                         [](const ::testing::TestParamInfo<std::tuple<Mode, Change>>& param) {
                           return std::string(std::get<0>(param.param).name) +
                                  std::get<1>(param.param).name;
                         });

}  // namespace
}  // namespace e2e
