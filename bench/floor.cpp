// quillmere-floor: replays a recorded request sequence over one reused connection per host,
// doing nothing else, to give the lowest cost those requests can have.
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <strings.h>
#include <sys/resource.h>
#include <vector>

namespace {

// Loads recorded requests from a JSON Lines file, then sends them one after another with libcurl
// and prints counts and timings as JSON. main builds each Request in full before the clock starts,
// so parsing stays out of the figures. Requests to the same origin share one easy handle, which
// lets curl reuse its connection. A Request borrows its handle from the map in main, while its
// header list is freed by main after the replay.
struct Request {
  CURL* handle = nullptr;
  std::string method;
  std::string url;
  std::string body;
  curl_slist* headers = nullptr;
};

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};

// scheme://host:port of an address, without its path.
std::string origin(const std::string& url) {
  size_t scheme = url.find("://");
  size_t slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? url : url.substr(0, slash);
}

// Write callback for libcurl: returning less than it was given would abort the transfer.
size_t sink(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: quillmere-floor REQUESTS.jsonl (sandbox environment set)\n");
    return 2;
  }
  auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v == nullptr ? "" : v);
  };
  const std::map<std::string, std::string> bases = {
      {"Registrar", origin(env("GANDI_API_URL"))},
      {"Index", origin(env("ELASTICSEARCH_URL"))},
      {"Webhook", origin(env("TEAMS_URL"))},
      {"CRM", origin(env("SALESFORCE_URL"))},
  };
  const std::string caFile = env("SSL_CERT_FILE");

  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::map<std::string, std::unique_ptr<CURL, EasyDeleter>> handles;
  std::vector<Request> requests;
  std::ifstream in(argv[1]);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded()) {
      std::fprintf(stderr, "quillmere-floor: bad line in %s\n", argv[1]);
      return 2;
    }
    auto base = bases.find(j.value("service", ""));
    if (base == bases.end() || base->second.empty()) {
      std::fprintf(stderr, "quillmere-floor: no address for service %s\n",
                   j.value("service", "").c_str());
      return 2;
    }
    // Keyed by address, not by service, so two services on one origin share a handle.
    auto& handle = handles[base->second];
    if (!handle) {
      handle.reset(curl_easy_init());
      curl_easy_setopt(handle.get(), CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(handle.get(), CURLOPT_TCP_NODELAY, 1L);
      if (!caFile.empty()) curl_easy_setopt(handle.get(), CURLOPT_CAINFO, caFile.c_str());
    }
    Request r{handle.get(), j["method"], base->second + j["target"].get<std::string>(), j["body"],
              nullptr};
    for (const auto& h : j["headers"]) {
      const std::string& k = h[0].get_ref<const std::string&>();
      // curl writes these itself for the connection it holds.
      if (strcasecmp(k.c_str(), "Host") == 0 || strcasecmp(k.c_str(), "Content-Length") == 0 ||
          strcasecmp(k.c_str(), "Connection") == 0 || strcasecmp(k.c_str(), "Expect") == 0 ||
          strcasecmp(k.c_str(), "Transfer-Encoding") == 0) {
        continue;
      }
      // curl_slist_append copies the text, so the temporary string may go at once.
      r.headers = curl_slist_append(r.headers, (k + ": " + h[1].get<std::string>()).c_str());
    }
    // No "100 Continue" round trip: the floor sends its bodies at once.
    r.headers = curl_slist_append(r.headers, "Expect:");
    requests.push_back(std::move(r));
  }

  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  std::string answer;
  long failed = 0;
  long non2xx = 0;
  for (Request& r : requests) {
    CURL* h = r.handle;
    answer.clear();
    curl_easy_setopt(h, CURLOPT_URL, r.url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, r.headers);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
    // Options outlast a transfer on a reused handle, so a plain GET must clear the method name an
    // earlier request left.
    if (r.method == "GET" && r.body.empty()) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    } else {
      // curl keeps only the pointer to the body, which stays valid because requests is no longer
      // changed. The explicit size lets a body hold zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      // POSTFIELDS implies POST; the recorded method replaces the verb.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
    }
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    // Only a transfer that broke counts as failed and turns the exit code to 1; a 404, say, goes
    // to non2xx.
    if (rc != CURLE_OK) {
      ++failed;
      std::fprintf(stderr, "quillmere-floor: %s %s: %s\n", r.method.c_str(), r.url.c_str(),
                   curl_easy_strerror(rc));
    } else if (status < 200 || status > 299) {
      ++non2xx;
    }
  }
  double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);

  // curl does not copy header lists, so they are freed after the last transfer.
  for (Request& r : requests) curl_slist_free_all(r.headers);
  // Handles must be cleaned up before curl_global_cleanup, not by the map's destructor at the end
  // of main.
  handles.clear();
  curl_global_cleanup();
  // Figures of the replay alone, without loading the recording.
  std::printf(
      "{\"requests\":%zu,\"failed\":%ld,\"non2xx\":%ld,\"wall\":%.6f,\"user\":%.6f,\"sys\":%.6f}\n",
      requests.size(), failed, non2xx, wall, seconds(after.ru_utime) - seconds(before.ru_utime),
      seconds(after.ru_stime) - seconds(before.ru_stime));
  return failed == 0 ? 0 : 1;
}
