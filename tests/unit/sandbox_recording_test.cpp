// Tests of what the sandbox exposes for benchmarks: its request recording, its TLS handshake
// counts and the share of seed records already in the CRM.
#include "fakes.hpp"

#include <gtest/gtest.h>
#include <httplib.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

using fakes::Options;
using fakes::Sandbox;
using fakes::Service;
using nlohmann::json;

// Sends requests to a small sandbox and checks its counters and its recording against them.
// Options from small fix the seed at 6 domains and 3 certificates, and keptAlive makes one client
// per service URL, so the number of clients decides the number of connections expected. The first
// two tests must start the sandbox before asking for its URLs; the last one never starts it and
// reads the CRM records present after construction.
Options small(bool tls) {
  Options o;
  o.tls = tls;
  o.domains = 6;
  o.certificates = 3;
  return o;
}

// Keep-alive lets successive requests of one client share a connection. Without it each request
// would open its own, and the counts expected below would be wrong.
std::unique_ptr<httplib::Client> keptAlive(const Sandbox& sb, const std::string& url) {
  auto cli = std::make_unique<httplib::Client>(url);
  // Over TLS the client must know the sandbox's certificate authority to verify its certificate.
  if (!sb.caFile().empty()) cli->set_ca_cert_path(sb.caFile().c_str());
  cli->set_keep_alive(true);
  return cli;
}

// Parses one JSON value per line. A malformed or blank line makes json::parse throw, which fails
// the calling test.
std::vector<json> lines(const std::string& text) {
  std::vector<json> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

TEST(SandboxRecordingTest, CountsOneHandshakePerTlsConnectionAndRecordsEachRequest) {
  Sandbox sb(small(true));
  ASSERT_TRUE(sb.start()) << sb.error();
  const httplib::Headers gandiAuth = {{"Authorization", "Apikey sandbox-gandi-key"}};
  {
    // Two requests on one connection. The block ends this client before the second one connects,
    // so the registrar sees 3 requests but 2 connections and 2 handshakes.
    auto first = keptAlive(sb, sb.registrarURL());
    ASSERT_TRUE(first->Get("/v5/domain/domains?page=1", gandiAuth));
    ASSERT_TRUE(first->Get("/v5/certificate/issued-certs", gandiAuth));
  }
  auto second = keptAlive(sb, sb.registrarURL());
  ASSERT_TRUE(second->Get("/v5/domain/domains", gandiAuth));
  auto index = keptAlive(sb, sb.indexURL());
  index->set_basic_auth("sandbox-es", "sandbox-es-pass");
  ASSERT_TRUE(index->Put("/gandi-domains/_doc/a%2Fb", R"({"fqdn":"été.fr"})", "application/json"));

  EXPECT_EQ(sb.handshakes(Service::Registrar), 2);
  EXPECT_EQ(sb.connections(Service::Registrar), 2);
  EXPECT_EQ(sb.handshakes(Service::Index), 1);
  // No client was made for the CRM, so its count must stay zero whatever the other services
  // received.
  EXPECT_EQ(sb.handshakes(Service::Crm), 0);

  json counters = sb.counters();
  EXPECT_EQ(counters["Registrar"], json({{"requests", 3}, {"connections", 2}, {"handshakes", 2}}));
  EXPECT_EQ(counters["Index"], json({{"requests", 1}, {"connections", 1}, {"handshakes", 1}}));
  EXPECT_EQ(counters["CRM"]["requests"], 0);

  std::vector<json> recorded = lines(sb.requestsJsonLines());
  // One line per request over all services, in the order sent: three registrar requests, then the
  // index one at position 3.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0]["service"], "Registrar");
  EXPECT_EQ(recorded[0]["method"], "GET");
  EXPECT_EQ(recorded[0]["target"], "/v5/domain/domains?page=1");
  EXPECT_EQ(recorded[1]["target"], "/v5/certificate/issued-certs");
  bool sawAuth = false;
  // Headers are recorded as name and value pairs. The client adds some of its own, so the expected
  // one is searched for rather than read at a fixed position.
  for (const json& h : recorded[0]["headers"]) {
    sawAuth = sawAuth || (h[0] == "Authorization" && h[1] == "Apikey sandbox-gandi-key");
  }
  EXPECT_TRUE(sawAuth) << recorded[0]["headers"].dump();
  EXPECT_EQ(recorded[3]["service"], "Index");
  EXPECT_EQ(recorded[3]["method"], "PUT");
  // The target is recorded as sent, with %2F not decoded; decoded, the slash would look like
  // another path segment.
  EXPECT_EQ(recorded[3]["target"], "/gandi-domains/_doc/a%2Fb");
  EXPECT_EQ(recorded[3]["body"], R"({"fqdn":"été.fr"})");
}

TEST(SandboxRecordingTest, PlainHttpHasNoHandshakes) {
  Sandbox sb(small(false));
  ASSERT_TRUE(sb.start()) << sb.error();
  auto gandi = keptAlive(sb, sb.registrarURL());
  ASSERT_TRUE(gandi->Get("/v5/domain/domains", {{"Authorization", "Apikey sandbox-gandi-key"}}));
  // The connection is still counted, which shows that the zero handshakes below do not come from
  // missing traffic.
  EXPECT_EQ(sb.connections(Service::Registrar), 1);
  EXPECT_EQ(sb.handshakes(Service::Registrar), 0);
}

TEST(SandboxRecordingTest, PresentRatioSetsTheShareOfSeedRecordsAlreadyInTheCrm) {
  struct Case {
    double ratio;
    size_t domains;
    size_t certificates;
  };
  // A share that is not whole is rounded down: half of 6 domains is 3, half of 3 certificates is
  // 1.5 and gives 1.
  for (const Case& c : {Case{0.0, 0, 0}, Case{0.5, 3, 1}, Case{1.0, 6, 3}}) {
    SCOPED_TRACE(c.ratio);
    Options o = small(false);
    // Must be set before the sandbox is built from these options.
    o.crmPresentRatio = c.ratio;
    Sandbox sb(o);
    EXPECT_EQ(sb.crmRecords("Nom_de_domaine__c").size(), c.domains);
    EXPECT_EQ(sb.crmRecords("Certificat_SSL__c").size(), c.certificates);
  }
}

}  // namespace
