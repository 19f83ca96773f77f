// Micro-benchmarks of the record codec against a plain nlohmann/json DOM on the same bytes.
#include "gandi_certificates.hpp"
#include "gandi_domains.hpp"
#include "platform/json.hpp"
#include "seed.hpp"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Times the record codec and the DOM library on equal input, for decoding and for encoding. The
// page functions seed one JSON body per record type, and decodePage and domParse both read it, so
// their byte rates compare directly. For encoding, indexDocuments gives the records to one
// benchmark and their parsed form to the other. Seeding happens ahead of the timed loops.
constexpr int kRecords = 1000;

std::string page(const std::vector<nlohmann::json>& records) {
  return nlohmann::json(records).dump();
}

const std::string& domainPage() {
  static const std::string body = page(fakes::seedDomains(kRecords));
  return body;
}

const std::string& certificatePage() {
  static const std::string body = page(fakes::seedCertificates(kRecords));
  return body;
}

template <class R>
void decodePage(benchmark::State& state, const std::string& body) {
  // One vector serves every iteration, so a decoder that appended would hold 2000 records on the
  // second pass and trip the size check below.
  std::vector<R> out;
  for (auto _ : state) {
    const platform::Status decoded = platform::decodeJsonList(body, out);
    if (!decoded.ok() || out.size() != kRecords) {
      state.SkipWithError("the page did not decode");
      // SkipWithError does not leave the loop by itself.
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void domParse(benchmark::State& state, const std::string& body) {
  for (auto _ : state) {
    // The tree is also destroyed inside the iteration, so the time covers building and freeing it.
    nlohmann::json doc = nlohmann::json::parse(body);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body.size()));
}

void BM_DecodeDomains(benchmark::State& state) {
  decodePage<quillmere::GandiDomain>(state, domainPage());
}
void BM_DomParseDomains(benchmark::State& state) { domParse(state, domainPage()); }
void BM_DecodeCertificates(benchmark::State& state) {
  decodePage<quillmere::GandiCertificate>(state, certificatePage());
}
void BM_DomParseCertificates(benchmark::State& state) { domParse(state, certificatePage()); }

// The index documents of a pass: decoded domains with the CRM identifiers filled in.
std::vector<quillmere::GandiDomain> indexDocuments() {
  std::vector<quillmere::GandiDomain> records;
  // There is no benchmark state here to report an error to, so a failed decode ends the process.
  if (!platform::decodeJsonList(domainPage(), records).ok()) std::abort();
  long n = 0;
  for (auto& r : records) {
    r.SfID = fakes::crmId("a0B", ++n);
    r.SfName = "DOM-" + std::to_string(n);
    // Three accounts shared in turn: n = 1, 2, 3 gives 1001, 1002, 1000.
    r.SfAccountID = fakes::crmId("001", 1000 + n % 3);
  }
  return records;
}

void BM_EncodeIndexDocuments(benchmark::State& state) {
  const std::vector<quillmere::GandiDomain> records = indexDocuments();
  size_t bytes = 0;
  for (auto _ : state) {
    // Restarted on each pass, so after the loop it holds one pass's size, which is then multiplied
    // by the iterations.
    bytes = 0;
    for (const auto& r : records) {
      std::string doc = platform::encodeJsonRecord(r);
      bytes += doc.size();
      benchmark::DoNotOptimize(doc.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

void BM_DomDumpIndexDocuments(benchmark::State& state) {
  // The same documents as DOM values, each dumped on its own like a request body.
  std::vector<nlohmann::json> docs;
  for (const auto& r : indexDocuments()) {
    // Parsing the codec's own output gives both benchmarks the same fields; it stays outside the
    // timed loop.
    docs.push_back(nlohmann::json::parse(platform::encodeJsonRecord(r)));
  }
  size_t bytes = 0;
  for (auto _ : state) {
    bytes = 0;
    for (const auto& d : docs) {
      std::string doc = d.dump();
      bytes += doc.size();
      benchmark::DoNotOptimize(doc.data());
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

BENCHMARK(BM_DecodeDomains);
BENCHMARK(BM_DomParseDomains);
BENCHMARK(BM_DecodeCertificates);
BENCHMARK(BM_DomParseCertificates);
BENCHMARK(BM_EncodeIndexDocuments);
BENCHMARK(BM_DomDumpIndexDocuments);

}  // namespace

BENCHMARK_MAIN();
