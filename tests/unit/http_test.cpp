// Tests of the HTTP layer against in-process servers on loopback ports.
#include "platform/http.hpp"

#include "platform/url.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

class CurlEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
[[maybe_unused]] ::testing::Environment* const kCurlEnvironment =
    ::testing::AddGlobalTestEnvironment(new CurlEnvironment);

// A request that was built, its URL parsing, and that got no answer.
::testing::AssertionResult isTransportFailure(const Result<HttpResponse>& result,
                                              const std::string& url) {
  if (result.ok()) return ::testing::AssertionFailure() << "an answer came";
  if (!checkUrl(url).ok()) return ::testing::AssertionFailure() << "the URL does not parse";
  return ::testing::AssertionSuccess();
}

// A request that could not be built: its URL does not parse, so nothing was sent.
::testing::AssertionResult isBuildFailure(const Result<HttpResponse>& result,
                                          const std::string& url) {
  if (result.ok()) return ::testing::AssertionFailure() << "an answer came";
  if (checkUrl(url).ok()) return ::testing::AssertionFailure() << "the URL parses";
  return ::testing::AssertionSuccess();
}

// An httplib server on an ephemeral loopback port, stopped when it goes out of scope.
class TestServer {
 public:
  TestServer() {
    server.set_keep_alive_max_count(100);
    server.set_keep_alive_timeout(1);
  }
  ~TestServer() {
    server.stop();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    port = server.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::string url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "http://" + host + ":" + std::to_string(port) + path;
  }

  httplib::Server server;
  int port = 0;

 private:
  std::thread thread_;
};

// A TCP socket bound to a free loopback port, listening when asked; port receives the port.
// Gives -1, with a test failure, when the system refuses.
int bindLoopback(int& port, bool listening) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      (listening && listen(fd, 4) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ADD_FAILURE() << "no loopback socket";
    if (fd >= 0) close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Reads one request on one connection, keeps its raw bytes, answers with a canned reply and
// closes: for what httplib hides (header order) or cannot do (a body cut short).
class RawServer {
 public:
  explicit RawServer(std::string reply) : reply_(std::move(reply)) {
    fd_ = bindLoopback(port, true);
    thread_ = std::thread([this] { serveOne(); });
  }
  ~RawServer() {
    if (thread_.joinable()) {
      shutdown(fd_, SHUT_RDWR);
      thread_.join();
    }
    close(fd_);
  }
  // The bytes of the request, once the exchange is over.
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }

  int port = 0;

 private:
  void serveOne() {
    const int client = accept(fd_, nullptr, nullptr);
    if (client < 0) return;
    std::string data;
    std::size_t needed = std::string::npos;
    char buffer[4096];
    while (needed == std::string::npos || data.size() < needed) {
      const ssize_t got = recv(client, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      data.append(buffer, static_cast<std::size_t>(got));
      const std::size_t end = data.find("\r\n\r\n");
      if (needed == std::string::npos && end != std::string::npos) {
        const std::size_t field = data.find("\r\nContent-Length: ");
        const std::size_t bodyLength =
            field < end ? std::strtoul(data.c_str() + field + 18, nullptr, 10) : 0;
        needed = end + 4 + bodyLength;
      }
    }
    request_ = data;
    send(client, reply_.data(), reply_.size(), MSG_NOSIGNAL);
    close(client);
  }

  std::string reply_;
  std::string request_;
  int fd_ = -1;
  std::thread thread_;
};

// A loopback port whose kernel completes connections that nobody ever answers. Should a client
// still wait after a minute, its connections are closed so that the test fails, not hangs.
class SilentServer {
 public:
  SilentServer() {
    fd_ = bindLoopback(port, true);
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      if (done_.wait_for(lock, std::chrono::seconds(60), [this] { return finished_; })) return;
      fcntl(fd_, F_SETFL, O_NONBLOCK);
      for (int client = accept(fd_, nullptr, nullptr); client >= 0;
           client = accept(fd_, nullptr, nullptr)) {
        close(client);
      }
    });
  }
  ~SilentServer() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      finished_ = true;
    }
    done_.notify_one();
    watchdog_.join();
    close(fd_);
  }
  std::string url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port) + "/x";
  }

  int port = 0;

 private:
  int fd_ = -1;
  std::mutex mutex_;
  std::condition_variable done_;
  bool finished_ = false;
  std::thread watchdog_;
};

// A loopback port with nothing listening on it.
int closedPort() {
  int port = 0;
  close(bindLoopback(port, false));
  return port;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old, hadOld_ = true;
    setenv(name, value, 1);
  }
  ~ScopedEnv() {
    if (hadOld_) {
      setenv(name_, old_.c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::string old_;
  bool hadOld_ = false;
};

HttpRequest makeRequest(std::string method, std::string url) {
  HttpRequest request;
  request.method = std::move(method);
  request.url = std::move(url);
  return request;
}

HttpRequest withBody(std::string method, std::string url, std::string body) {
  HttpRequest request = makeRequest(std::move(method), std::move(url));
  request.body = std::move(body);
  request.hasBody = true;
  return request;
}

// The header lines of a raw request, without the request line.
std::vector<std::string> headerLines(const std::string& raw) {
  std::vector<std::string> lines;
  std::size_t start = raw.find("\r\n") + 2;
  for (std::size_t end = raw.find("\r\n", start); end != std::string::npos && end != start;
       start = end + 2, end = raw.find("\r\n", start)) {
    lines.push_back(raw.substr(start, end - start));
  }
  return lines;
}

std::size_t indexOf(const std::vector<std::string>& lines, const std::string& line) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] == line) return i;
  }
  return lines.size();
}

bool hasField(const std::vector<std::string>& lines, const std::string& prefix) {
  for (const std::string& line : lines) {
    if (line.rfind(prefix, 0) == 0) return true;
  }
  return false;
}

TEST(MethodForError, CapitalisesOnlyTheFirstLetter) {
  const std::pair<std::string, std::string> cases[] = {
      {"GET", "Get"},     {"PUT", "Put"},       {"POST", "Post"},
      {"PATCH", "Patch"}, {"delete", "Delete"}, {"", "Get"},
  };
  for (const auto& [method, expected] : cases) {
    SCOPED_TRACE(method);
    EXPECT_EQ(methodForError(method), expected);
  }
}

TEST(HttpSend, GivesStatusAndWholeBodyOfEveryAnswer) {
  TestServer server;
  server.server.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    if (res.status != 204 && res.status != 304) {
      res.set_content("answer " + std::string(req.matches[1]), "text/plain");
    }
  });
  const std::string big(1 << 20, 'x');
  server.server.Get("/big", [&big](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  server.start();

  const std::pair<long, std::string> cases[] = {
      {200, "answer 200"}, {201, "answer 201"}, {204, ""},
      {304, ""},           {401, "answer 401"}, {500, "answer 500"},
  };
  for (const auto& [status, body] : cases) {
    SCOPED_TRACE(status);
    const Result<HttpResponse> result =
        httpSend(makeRequest("GET", server.url("/status/" + std::to_string(status))));
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value->status, status);
    EXPECT_EQ(result.value->body, body);
    EXPECT_EQ(result.value->readError, "");
  }

  const Result<HttpResponse> result = httpSend(makeRequest("GET", server.url("/big")));
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.value->body, big);
}

TEST(HttpSend, SendsHeadersInOrderAndBodiesWithTheirLength) {
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Type", "application/json; charset=utf-8"},
      {"Authorization", "Basic dXNlcjpwYXNz"},
      {"X-Empty", ""},
  };
  const struct {
    std::string method;
    std::string body;
    bool withHeaders;
  } cases[] = {{"PUT", R"({"id":"d1","name":"example.fr"})", true},
               {"POST", R"({"title":"t","text":"x"})", true},
               {"PATCH", R"({"Name":"n"})", true},
               {"POST", "", true},
               // Large enough for curl to ask for 100-continue unless told not to.
               {"PUT", std::string(2 * 1024 * 1024, 'd'), true},
               {"POST", "{}", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.body.size()) + " " +
                 std::to_string(c.withHeaders));
    RawServer server("HTTP/1.1 201 Created\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    HttpRequest request = withBody(c.method, server.url("/idx/_doc/d1"), c.body);
    if (c.withHeaders) request.headers = headers;
    const Result<HttpResponse> result = httpSend(request);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value->status, 201);
    EXPECT_EQ(result.value->body, "ok");

    const std::string raw = server.received();
    const std::string head = raw.substr(0, raw.find("\r\n\r\n"));
    EXPECT_EQ(raw.substr(0, raw.find("\r\n")), c.method + " /idx/_doc/d1 HTTP/1.1");
    const std::vector<std::string> lines = headerLines(raw);
    const std::size_t contentType = indexOf(lines, "Content-Type: application/json; charset=utf-8");
    const std::size_t authorization = indexOf(lines, "Authorization: Basic dXNlcjpwYXNz");
    const std::size_t empty = indexOf(lines, "X-Empty:");
    if (c.withHeaders) {
      ASSERT_LT(empty, lines.size()) << head;
      EXPECT_LT(contentType, authorization) << head;
      EXPECT_LT(authorization, empty) << head;
    } else {
      EXPECT_FALSE(hasField(lines, "Content-Type")) << head;  // no form type of curl's own
    }
    EXPECT_LT(indexOf(lines, "Content-Length: " + std::to_string(c.body.size())), lines.size())
        << head;
    EXPECT_FALSE(hasField(lines, "Expect")) << head;
    EXPECT_FALSE(hasField(lines, "Accept")) << head;  // neither Accept nor Accept-Encoding
    EXPECT_FALSE(hasField(lines, "Transfer-Encoding")) << head;
    EXPECT_EQ(raw.substr(raw.find("\r\n\r\n") + 4), c.body);
  }
}

TEST(HttpSend, GetCarriesNoBodyAndNoContentTypeOfCurlsOwn) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n[]");
  HttpRequest request = makeRequest("GET", server.url("/v5/domain/domains?per_page=1000"));
  request.headers = {{"Content-Type", "application/json; charset=utf-8"},
                     {"Authorization", "Apikey k"}};
  const Result<HttpResponse> result = httpSend(request);
  ASSERT_TRUE(result.ok()) << result.error;
  EXPECT_EQ(result.value->body, "[]");

  const std::string raw = server.received();
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "GET /v5/domain/domains?per_page=1000 HTTP/1.1");
  const std::vector<std::string> lines = headerLines(raw);
  EXPECT_LT(indexOf(lines, "Content-Type: application/json; charset=utf-8"),
            indexOf(lines, "Authorization: Apikey k"));
  EXPECT_LT(indexOf(lines, "Authorization: Apikey k"), lines.size());
  EXPECT_FALSE(hasField(lines, "Content-Length")) << raw;
  EXPECT_FALSE(hasField(lines, "Accept")) << raw;
  EXPECT_EQ(raw.size(), raw.find("\r\n\r\n") + 4);
}

TEST(HttpSend, NamesTheProgramOnceUnlessTheCallerNamesItself) {
  const struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::string expected;
  } cases[] = {{{}, "User-Agent: quillmere/1.0"},
               {{{"user-agent", "probe/2"}}, "user-agent: probe/2"},
               {{{"Authorization", "Apikey k"}, {"User-Agent", "probe/3"}}, "User-Agent: probe/3"}};
  for (const auto& c : cases) {
    for (const bool put : {false, true}) {
      SCOPED_TRACE(c.expected + (put ? " PUT" : " GET"));
      RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      HttpRequest request =
          put ? withBody("PUT", server.url("/"), "{}") : makeRequest("GET", server.url("/"));
      request.headers = c.headers;
      const Result<HttpResponse> result = httpSend(request);
      ASSERT_TRUE(result.ok()) << result.error;

      const std::vector<std::string> lines = headerLines(server.received());
      const auto agents = std::count_if(lines.begin(), lines.end(), [](std::string line) {
        for (char& ch : line) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        return line.rfind("user-agent:", 0) == 0;
      });
      EXPECT_EQ(agents, 1);
      EXPECT_LT(indexOf(lines, c.expected), lines.size());
    }
  }
}

TEST(HttpSend, TunnelsThroughTheProxyTheEnvironmentNamesWithoutTheRequestsHeaders) {
  RawServer proxy("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  const ScopedEnv httpsProxy("https_proxy",
                             ("http://127.0.0.1:" + std::to_string(proxy.port)).c_str());
  const ScopedEnv noProxy("no_proxy", "");
  const ScopedEnv noProxyUpper("NO_PROXY", "");
  HttpRequest request = makeRequest("GET", "https://registrar.invalid/v5/domain/domains");
  request.headers = {{"Authorization", "Apikey not-for-the-proxy"}};
  const Result<HttpResponse> result = httpSend(request);
  EXPECT_FALSE(result.ok());

  const std::string raw = proxy.received();
  EXPECT_EQ(raw.substr(0, raw.find("\r\n")), "CONNECT registrar.invalid:443 HTTP/1.1");
  const std::vector<std::string> lines = headerLines(raw);
  EXPECT_LT(indexOf(lines, "User-Agent: quillmere/1.0"), lines.size()) << raw;
  EXPECT_EQ(raw.find("not-for-the-proxy"), std::string::npos) << raw;
}

TEST(HttpSend, BodyCutShortIsATransportFailureOfTheRequest) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
  const Result<HttpResponse> result = httpSend(makeRequest("GET", server.url("/x")));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(
      result.error.rfind("Get \"" + server.url("/x") + "\": transfer closed with 90 bytes", 0), 0u)
      << result.error;
}

// Sets the answer size limit for one test; the process goes back to no limit after it.
class ScopedLimits {
 public:
  explicit ScopedLimits(std::size_t maxAnswerBytes) {
    setHttpLimits(HttpLimits{.maxAnswerBytes = maxAnswerBytes});
  }
  ~ScopedLimits() { setHttpLimits(HttpLimits{}); }
  ScopedLimits(const ScopedLimits&) = delete;
  ScopedLimits& operator=(const ScopedLimits&) = delete;
};

TEST(HttpSend, AnswerOverTheLimitIsATransportFailureAnnouncedOrNot) {
  TestServer server;
  server.server.Get(R"(/sized/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
  });
  server.server.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const std::size_t size = std::stoul(req.matches[1]);
    res.set_chunked_content_provider("text/plain", [size](size_t, httplib::DataSink& sink) {
      // Many small chunks: the limit is met in the middle of one read.
      for (std::size_t sent = 0; sent < size; sent += 7) {
        if (!sink.write("xxxxxxx", std::min<std::size_t>(7, size - sent))) return false;
      }
      sink.done();
      return true;
    });
  });
  server.start();
  const ScopedLimits limits(1000);
  for (const std::string kind : {"sized", "chunked"}) {
    SCOPED_TRACE(kind);
    const Result<HttpResponse> atLimit =
        httpSend(makeRequest("GET", server.url("/" + kind + "/1000")));
    ASSERT_TRUE(atLimit.ok()) << atLimit.error;
    EXPECT_EQ(atLimit.value->body.size(), 1000u);
    const std::string url = server.url("/" + kind + "/1001");
    const Result<HttpResponse> over = httpSend(makeRequest("GET", url));
    EXPECT_TRUE(isTransportFailure(over, url));
    EXPECT_EQ(over.error, "Get \"" + url + "\": answer body larger than the limit of 1000 bytes");
  }
  setHttpLimits(HttpLimits{.maxAnswerBytes = 2u << 20});
  const std::string url = server.url("/chunked/3000000");
  EXPECT_EQ(httpSend(makeRequest("GET", url)).error,
            "Get \"" + url + "\": answer body larger than the limit of 2 MiB");
}

TEST(HttpSend, NoAnswerIsATransportFailureNamingMethodAndUrl) {
  const std::string url = "http://127.0.0.1:" + std::to_string(closedPort()) + "/x";
  const std::pair<std::string, std::string> cases[] = {{"GET", "Get"}, {"PUT", "Put"}};
  for (const auto& [method, shown] : cases) {
    SCOPED_TRACE(method);
    const Result<HttpResponse> result = httpSend(withBody(method, url, "{}"));
    EXPECT_TRUE(isTransportFailure(result, url));
    const std::string prefix = shown + " \"" + url + "\": ";
    EXPECT_EQ(result.error.substr(0, prefix.size()), prefix);
    EXPECT_GT(result.error.size(), prefix.size());
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
  }
}

TEST(HttpSend, SilentPeerFailsOnceALimitRunsOut) {
  struct Case {
    std::string scheme;
    HttpLimits limits;
  };
  // Over http the request goes out and nothing comes back; over https the handshake never ends.
  const Case cases[] = {{"http", {.connectTimeoutSeconds = 0, .idleTimeoutSeconds = 1}},
                        {"https", {.connectTimeoutSeconds = 1, .idleTimeoutSeconds = 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scheme);
    const SilentServer server;
    setHttpLimits(c.limits);
    const Result<HttpResponse> result = httpSend(makeRequest("GET", server.url(c.scheme)));
    setHttpLimits({});
    EXPECT_TRUE(isTransportFailure(result, server.url(c.scheme)));
    const std::string prefix = "Get \"" + server.url(c.scheme) + "\": ";
    EXPECT_EQ(result.error.substr(0, prefix.size()), prefix);
    // curl's own words for a limit that ran out, not those of a closed connection.
    const std::string cause = result.error.substr(std::min(prefix.size(), result.error.size()));
    EXPECT_TRUE(cause.find("too slow") != std::string::npos ||
                cause.find("timeout") != std::string::npos ||
                cause.find("timed out") != std::string::npos)
        << result.error;
  }
}

TEST(HttpSend, UnusableUrlsAreTransportFailuresWithOneLineCauses) {
  const std::string urls[] = {"", "ftp://127.0.0.1/x", "http://", "http:///x"};
  for (const std::string& url : urls) {
    SCOPED_TRACE(url);
    const Result<HttpResponse> result = httpSend(makeRequest("GET", url));
    EXPECT_TRUE(isTransportFailure(result, url));
    const std::string prefix = "Get \"" + url + "\": ";
    EXPECT_EQ(result.error.substr(0, prefix.size()), prefix);
    EXPECT_GT(result.error.size(), prefix.size());
    EXPECT_EQ(result.error.find('\n'), std::string::npos);
  }
}

TEST(HttpSend, UrlWithoutSchemeIsRefusedNotGuessed) {
  const int port = closedPort();
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:" + std::to_string(port) + "/x", R"(unsupported protocol scheme "")"},
      {"localhost:9200", R"(unsupported protocol scheme "localhost")"},
      {"api.gandi.net/v5", R"(unsupported protocol scheme "")"},
      {"https:/api.gandi.net", R"(unsupported protocol scheme "https")"},
  };
  for (const auto& [url, cause] : cases) {
    SCOPED_TRACE(url);
    const Result<HttpResponse> result = httpSend(withBody("PUT", url, "{}"));
    EXPECT_TRUE(isTransportFailure(result, url));
    EXPECT_EQ(result.error, "Put \"" + url + "\": " + cause);
  }
}

TEST(HttpSend, PasswordInTheUrlIsMaskedInFailures) {
  const std::string port = std::to_string(closedPort());
  const std::string url = "http://elastic:s3cret@127.0.0.1:" + port + "/x";
  const Result<HttpResponse> result = httpSend(makeRequest("GET", url));
  EXPECT_TRUE(isTransportFailure(result, url));
  EXPECT_EQ(result.error.rfind("Get \"http://elastic:***@127.0.0.1:" + port + "/x\": ", 0), 0u)
      << result.error;
  EXPECT_EQ(result.error.find("s3cret"), std::string::npos);
}

TEST(HttpSend, UnparseableUrlIsABuildFailureWithTheParserText) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://127.0.0.1/a\tb",
       R"(parse "http://127.0.0.1/a\tb": invalid control character in URL)"},
      {"https://api.gandi.net\r\n/v5",
       R"(parse "https://api.gandi.net\r\n/v5": invalid control character in URL)"},
      {"http://127.0.0.1/%zz", R"(parse "http://127.0.0.1/%zz": invalid URL escape "%zz")"},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    const Result<HttpResponse> result = httpSend(withBody("PUT", url, "{}"));
    EXPECT_TRUE(isBuildFailure(result, url));
    EXPECT_EQ(result.error, expected);
  }
}

TEST(HttpSend, HeaderThatWouldSplitTheRequestIsRefusedWithoutItsValue) {
  RawServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  const std::pair<std::string, std::string> cases[] = {
      {"Authorization", "Bearer x\r\nX-Injected: 1"},
      {"Bad Name", "v"},
      {"", "v"},
  };
  for (const auto& [name, value] : cases) {
    // Twice: a refused set must not be remembered as one already checked.
    for (int attempt = 1; attempt <= 2; ++attempt) {
      SCOPED_TRACE(name + " #" + std::to_string(attempt));
      HttpRequest request = makeRequest("GET", server.url("/x"));
      request.headers = {{name, value}};
      const Result<HttpResponse> result = httpSend(request);
      EXPECT_TRUE(isTransportFailure(result, server.url("/x")));
      EXPECT_EQ(result.error.rfind("Get \"" + server.url("/x") + "\": invalid header field", 0), 0u)
          << result.error;
      EXPECT_EQ(result.error.find("Bearer"), std::string::npos);
    }
  }
}

TEST(HttpSend, FollowsTenRedirectsAndFailsOnTheEleventh) {
  TestServer server;
  server.server.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    const int left = std::stoi(req.matches[1]);
    if (left == 0) {
      res.set_content("arrived", "text/plain");
    } else {
      res.set_redirect("/hop/" + std::to_string(left - 1), 302);
    }
  });
  server.server.Get("/away", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("http://127.0.0.1:" + std::to_string(closedPort()) + "/gone", 302);
  });
  server.start();

  const Result<HttpResponse> ten = httpSend(makeRequest("GET", server.url("/hop/10")));
  ASSERT_TRUE(ten.ok()) << ten.error;
  EXPECT_EQ(ten.value->status, 200);
  EXPECT_EQ(ten.value->body, "arrived");

  const std::string away = server.url("/away");
  const Result<HttpResponse> lost = httpSend(makeRequest("GET", away));
  EXPECT_TRUE(isTransportFailure(lost, away));
  EXPECT_EQ(lost.error.rfind("Get \"" + away + "\": ", 0), 0u) << lost.error;

  const Result<HttpResponse> eleven = httpSend(makeRequest("GET", server.url("/hop/11")));
  EXPECT_TRUE(isTransportFailure(eleven, server.url("/hop/11")));
  const std::string prefix = "Get \"" + server.url("/hop/11") + "\": ";
  EXPECT_EQ(eleven.error.substr(0, prefix.size()), prefix);
  EXPECT_GT(eleven.error.size(), prefix.size());
}

TEST(HttpSend, RedirectKeepsMethodAndBody) {
  TestServer server;
  std::string seen;
  server.server.Put(R"(/old/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/new", std::stoi(req.matches[1]));
  });
  const auto record = [&seen](const httplib::Request& req, httplib::Response& res) {
    seen = req.method + " " + req.body;
    res.set_content("stored", "text/plain");
  };
  server.server.Get("/new", record);
  server.server.Put("/new", record);
  server.start();

  for (const int code : {301, 302, 303, 307, 308}) {
    SCOPED_TRACE(code);
    seen.clear();
    const Result<HttpResponse> result =
        httpSend(withBody("PUT", server.url("/old/" + std::to_string(code)), R"({"a":1})"));
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value->status, 200);
    EXPECT_EQ(seen, R"(PUT {"a":1})");
  }
}

TEST(HttpSend, RequestThatFollowsNoRedirectGetsTheRedirectAsItsAnswer) {
  TestServer server;
  int posts = 0;
  server.server.Post("/token", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/elsewhere", 307);
  });
  server.server.Post("/elsewhere", [&posts](const httplib::Request&, httplib::Response& res) {
    ++posts;
    res.set_content("took the secret", "text/plain");
  });
  server.start();

  HttpRequest request = withBody("POST", server.url("/token"), "client_secret=s3cret");
  request.followRedirects = false;
  const Result<HttpResponse> kept = httpSend(request);
  ASSERT_TRUE(kept.ok()) << kept.error;
  EXPECT_EQ(kept.value->status, 307);
  EXPECT_EQ(posts, 0);

  // The next request on the same pooled handle follows redirects again.
  request.followRedirects = true;
  const Result<HttpResponse> followed = httpSend(request);
  ASSERT_TRUE(followed.ok()) << followed.error;
  EXPECT_EQ(followed.value->status, 200);
  EXPECT_EQ(posts, 1);
}

TEST(HttpSend, AuthorizationStaysWithItsHostAcrossRedirects) {
  TestServer origin;
  TestServer other;
  std::mutex mutex;
  std::string seenAuthorization;
  bool reached = false;
  const auto echo = [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    reached = true;
    seenAuthorization = req.get_header_value("Authorization");
    res.set_content("echo", "text/plain");
  };
  origin.server.Get("/echo", echo);
  other.server.Get("/echo", echo);
  origin.server.Get("/go", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect(req.get_param_value("to"), 302);
  });
  origin.start();
  other.start();

  const struct {
    std::string target;
    std::string expected;
  } cases[] = {
      {"/echo", "Bearer t0k"},
      {origin.url("/echo"), "Bearer t0k"},
      {other.url("/echo"), ""},                // same address, other port
      {origin.url("/echo", "localhost"), ""},  // same server, other host name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    reached = false;
    HttpRequest request = makeRequest("GET", origin.url("/go?to=" + escapePathSegment(c.target)));
    request.headers = {{"Authorization", "Bearer t0k"}};
    const Result<HttpResponse> result = httpSend(request);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value->body, "echo");
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_TRUE(reached);
    EXPECT_EQ(seenAuthorization, c.expected);
  }
}

// Records the client port of every request, so tests can tell connections apart.
void recordPorts(TestServer& server, std::mutex& mutex, std::vector<int>& ports) {
  const auto handler = [&mutex, &ports](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    ports.push_back(req.remote_port);
    res.set_content("{}", "application/json");
  };
  server.server.Get("/r", handler);
  server.server.Put("/r", handler);
  server.server.Post("/r", handler);
}

// A started server that records the client port of every request to /r.
struct PortRecordingServer {
  PortRecordingServer() {
    recordPorts(server, mutex, ports);
    server.start();
  }
  std::string url(const std::string& path) const { return server.url(path); }
  TestServer server;
  std::mutex mutex;
  std::vector<int> ports;
};

TEST(HttpSend, ConsecutiveRequestsToOneServerShareOneConnection) {
  PortRecordingServer recording;
  TestServer& server = recording.server;
  std::mutex& mutex = recording.mutex;
  std::vector<int>& ports = recording.ports;

  const HttpRequest requests[] = {
      makeRequest("GET", server.url("/r")),
      withBody("PUT", server.url("/r"), "{}"),
      makeRequest("GET", server.url("/r")),
      withBody("POST", server.url("/r"), "{}"),
      withBody("PUT", server.url("/r"), R"({"b":2})"),
  };
  for (const HttpRequest& request : requests) {
    const Result<HttpResponse> result = httpSend(request);
    ASSERT_TRUE(result.ok()) << result.error;
    ASSERT_EQ(result.value->status, 200);
  }
  // Side by side with one in flight, they go one after the other on that same connection.
  for (const HttpAttempt& outcome : httpAttemptAll(requests, 1)) {
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error;
    ASSERT_EQ(outcome.result.value->status, 200);
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(ports.size(), 10u);
  for (const int port : ports) EXPECT_EQ(port, ports.front());
}

// A server whose /wait answers only once `gate` requests are in its handlers at the same time
// (or after 5 s, which a client sending one at a time would take), noting the most it held.
struct GatedServer {
  explicit GatedServer(int needed) : gate(needed) {
    server.server.Get(R"(/wait/(\d+))", [this](const httplib::Request& req,
                                               httplib::Response& res) {
      std::unique_lock<std::mutex> lock(mutex);
      ++inside;
      ++arrived;
      most = std::max(most, inside);
      ports.push_back(req.remote_port);
      released.notify_all();
      released.wait_for(lock, std::chrono::seconds(5), [this] { return arrived >= this->gate; });
      --inside;
      res.set_content(req.matches[1].str(), "text/plain");
    });
    server.start();
  }
  TestServer server;
  std::mutex mutex;
  std::condition_variable released;
  int gate;
  int inside = 0;
  int arrived = 0;
  int most = 0;
  std::vector<int> ports;
};

TEST(HttpAttemptAll, SendsSideBySideAndGivesEachOutcomeInOrder) {
  GatedServer gated(3);
  int closedPort = 0;
  ::close(bindLoopback(closedPort, false));
  std::vector<HttpRequest> requests = {
      makeRequest("GET", gated.server.url("/wait/0")),
      makeRequest("GET", "http://127.0.0.1/%zz"),  // does not parse: never sent
      makeRequest("GET", gated.server.url("/wait/2")),
      makeRequest("GET", "http://127.0.0.1:" + std::to_string(closedPort) + "/"),
      makeRequest("GET", gated.server.url("/wait/4")),
      makeRequest("GET", gated.server.url("/wait/5")),
      makeRequest("GET", gated.server.url("/wait/6")),
  };
  const std::vector<HttpAttempt> outcomes = httpAttemptAll(requests, 3);

  ASSERT_EQ(outcomes.size(), requests.size());
  for (const std::size_t i : {0u, 2u, 4u, 5u, 6u}) {
    ASSERT_TRUE(outcomes[i].result.ok()) << i << ": " << outcomes[i].result.error;
    EXPECT_EQ(outcomes[i].result.value->status, 200);
    EXPECT_EQ(outcomes[i].result.value->body, std::to_string(i));
  }
  EXPECT_TRUE(isBuildFailure(outcomes[1].result, requests[1].url));
  ASSERT_FALSE(outcomes[3].result.ok());
  EXPECT_EQ(outcomes[3].noAnswer, NoAnswer::Unsent);
  std::lock_guard<std::mutex> lock(gated.mutex);
  EXPECT_EQ(gated.most, 3);  // never more in flight than asked, and that many
  EXPECT_EQ(gated.arrived, 5);
}

TEST(HttpAttemptAll, ConnectionsReturnToTheProcessPool) {
  GatedServer gated(2);
  std::vector<HttpRequest> requests = {makeRequest("GET", gated.server.url("/wait/0")),
                                       makeRequest("GET", gated.server.url("/wait/1"))};
  for (const HttpAttempt& outcome : httpAttemptAll(requests, 2)) {
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error;
  }
  // A request sent the usual way afterwards goes on one of those connections.
  const Result<HttpResponse> after = httpSend(makeRequest("GET", gated.server.url("/wait/9")));
  ASSERT_TRUE(after.ok()) << after.error;
  std::lock_guard<std::mutex> lock(gated.mutex);
  ASSERT_EQ(gated.ports.size(), 3u);
  EXPECT_NE(gated.ports[0], gated.ports[1]);
  EXPECT_TRUE(gated.ports[2] == gated.ports[0] || gated.ports[2] == gated.ports[1]);
}

TEST(HttpAttemptAll, ManyConnectionsAtOnceLeaveAnotherServersConnectionInThePool) {
  PortRecordingServer other;
  ASSERT_TRUE(httpSend(makeRequest("GET", other.url("/r"))).ok());

  // Five at once: more than curl's own bound with the connection already pooled, and no more
  // than the test server's listen backlog takes without dropping a connection.
  GatedServer gated(5);
  std::vector<HttpRequest> requests;
  for (int i = 0; i < 5; ++i) {
    requests.push_back(makeRequest("GET", gated.server.url("/wait/" + std::to_string(i))));
  }
  for (const HttpAttempt& outcome : httpAttemptAll(requests, 5)) {
    ASSERT_TRUE(outcome.result.ok()) << outcome.result.error;
  }
  // One more to that server, then back to the other one, on its first connection.
  ASSERT_TRUE(httpSend(makeRequest("GET", gated.server.url("/wait/9"))).ok());
  ASSERT_TRUE(httpSend(makeRequest("GET", other.url("/r"))).ok());
  std::lock_guard<std::mutex> lock(other.mutex);
  ASSERT_EQ(other.ports.size(), 2u);
  EXPECT_EQ(other.ports[1], other.ports[0]);
}

// One handle serves every request in turn: each request's method, body and headers must be
// its own, whatever the request before it was.
TEST(HttpSend, NothingOfOneRequestCarriesIntoTheNext) {
  TestServer server;
  std::mutex mutex;
  std::vector<std::string> seen;
  const auto handler = [&mutex, &seen](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(req.method + " " + req.body +
                   " length=" + req.get_header_value("Content-Length") +
                   " auth=" + req.get_header_value("Authorization") +
                   " type=" + req.get_header_value("Content-Type"));
    res.set_content("answer", "text/plain");
  };
  server.server.Get("/m", handler);
  server.server.Put("/m", handler);
  server.server.Post("/m", handler);
  server.server.Patch("/m", handler);
  server.server.Delete("/m", handler);
  server.start();

  HttpRequest withAuth = withBody("PATCH", server.url("/m"), R"({"a":1})");
  withAuth.headers = {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}};
  HttpRequest getWithAuth = makeRequest("GET", server.url("/m"));
  getWithAuth.headers = withAuth.headers;
  const struct {
    HttpRequest request;
    std::string seen;  // what the server saw: method, body and three headers
    std::string body;
  } steps[] = {
      {makeRequest("HEAD", server.url("/m")), "HEAD  length= auth= type=", ""},
      {withBody("POST", server.url("/m"), "{}"), "POST {} length=2 auth= type=", "answer"},
      {makeRequest("GET", server.url("/m")), "GET  length= auth= type=", "answer"},
      {withAuth, R"(PATCH {"a":1} length=7 auth=Bearer t type=application/json)", "answer"},
      {makeRequest("DELETE", server.url("/m")), "DELETE  length= auth= type=", "answer"},
      {getWithAuth, "GET  length= auth=Bearer t type=application/json", "answer"},
      {withBody("PUT", server.url("/m"), ""), "PUT  length=0 auth= type=", "answer"},
      {makeRequest("HEAD", server.url("/m")), "HEAD  length= auth= type=", ""},
      {makeRequest("GET", server.url("/m")), "GET  length= auth= type=", "answer"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.seen);
    const std::size_t before = seen.size();
    const Result<HttpResponse> result = httpSend(step.request);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.value->status, 200);
    EXPECT_EQ(result.value->body, step.body);
    std::lock_guard<std::mutex> lock(mutex);
    ASSERT_EQ(seen.size(), before + 1);
    EXPECT_EQ(seen.back(), step.seen);
  }
}

TEST(HttpSend, InterleavedServersKeepOneConnectionEach) {
  TestServer first;
  TestServer second;
  std::mutex mutex;
  std::vector<int> firstPorts;
  std::vector<int> secondPorts;
  recordPorts(first, mutex, firstPorts);
  recordPorts(second, mutex, secondPorts);
  first.start();
  second.start();

  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(httpSend(makeRequest("GET", first.url("/r"))).ok());
    ASSERT_TRUE(httpSend(withBody("PUT", second.url("/r"), "{}")).ok());
  }
  std::lock_guard<std::mutex> lock(mutex);
  ASSERT_EQ(firstPorts.size(), 3u);
  ASSERT_EQ(secondPorts.size(), 3u);
  for (const int port : firstPorts) EXPECT_EQ(port, firstPorts.front());
  for (const int port : secondPorts) EXPECT_EQ(port, secondPorts.front());
}

TEST(HttpSend, SslCertFileReplacesTheSystemAuthorities) {
  RawServer server("");
  const ScopedEnv caFile("SSL_CERT_FILE", "/nonexistent/quillmere-ca.pem");
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port) + "/x";
  const Result<HttpResponse> result = httpSend(makeRequest("GET", url));
  EXPECT_TRUE(isTransportFailure(result, url));
  EXPECT_NE(result.error.find("/nonexistent/quillmere-ca.pem"), std::string::npos) << result.error;
}

}  // namespace
}  // namespace platform
