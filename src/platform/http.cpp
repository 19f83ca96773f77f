// HTTP(S) requests over libcurl: one configured easy handle per thread on a process-wide share.
#include "platform/http.hpp"

#include "platform/bytes.hpp"
#include "platform/http_detail.hpp"
#include "platform/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace platform {

using http_detail::CachedHeaders;
using http_detail::HeaderList;
using http_detail::kPooledConnections;
using http_detail::ThreadHandle;
using http_detail::Transfer;
using http_detail::transportFailure;

namespace {

// The pool of connections, DNS answers and TLS sessions lives as long as the process: it is made
// on first use and deliberately never freed, so no exit path can tear it down under a transfer
// or after curl_global_cleanup.
CURLSH* processShare() {
  static CURLSH* const share = [] {
    CURLSH* made = curl_share_init();
    if (made != nullptr) {
      curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
      curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(made, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
    return made;
  }();
  return share;
}

// The limits of every request, set once at start-up before any transfer.
HttpLimits processLimits;
// Every request the process sent, for the run's figures.
std::atomic<std::uint64_t> requestsSent{0};

constexpr const char* kUserAgent = "User-Agent: quillmere/1.0";

// The headers of a proxy's CONNECT request, which never carries the request's own list. Made
// once and kept for the process's life, like the share.
curl_slist* proxyHeaders() {
  static curl_slist* const list = curl_slist_append(nullptr, kUserAgent);
  return list;
}

size_t onBody(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  // Stopping at the limit keeps memory bounded whatever the peer sends.
  if (transfer->maxBody != 0 && size * count > transfer->maxBody - transfer->body->size()) {
    transfer->tooLarge = true;
    return 0;
  }
  try {
    transfer->body->append(data, size * count);
  } catch (const std::bad_alloc&) {
    transfer->outOfMemory = true;
    return 0;
  }
  return size * count;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Keeps a header line kKeptHeaders names, its value trimmed and bounded, once per name: what
// a peer sends cannot grow the answer past a few short values.
void keepHeader(std::string_view line, std::vector<std::pair<std::string, std::string>>& kept) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return;
  const std::string_view name = line.substr(0, colon);
  for (const std::string_view wanted : kKeptHeaders) {
    if (!equalsIgnoringCase(name, wanted)) continue;
    for (const auto& entry : kept) {
      if (entry.first == wanted) return;
    }
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r' || value.back() == ' ' ||
                              value.back() == '\t')) {
      value.remove_suffix(1);
    }
    try {
      kept.emplace_back(wanted, value.substr(0, kMaxKeptHeaderBytes));
    } catch (const std::bad_alloc&) {
      // A header this program could not keep is one it does without.
    }
    return;
  }
}

// A status line tells that an answer in the chain has begun; of the other headers, only the
// kept ones of the last answer are collected.
size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* transfer = static_cast<Transfer*>(userdata);
  const std::string_view line(data, size * count);
  if (line.starts_with("HTTP/")) {
    const std::size_t blank = line.find(' ');
    long status = 0;
    for (std::size_t i = blank + 1; blank != std::string_view::npos && i < line.size(); ++i) {
      if (!isDigit(line[i])) break;
      status = status * 10 + (line[i] - '0');
    }
    if (status >= 200) {
      transfer->lastStatus = status;
      // Only the last answer's body and headers count.
      transfer->body->clear();
      transfer->headers->clear();
    }
  } else {
    keepHeader(line, *transfer->headers);
  }
  return size * count;
}

bool isTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  constexpr std::string_view kSeparators = "()<>@,;:\\\"/[]?={}";
  return kSeparators.find(static_cast<char>(c)) == std::string_view::npos;
}

// A header that would split the request or forge another header is refused, not sent.
Status checkHeader(std::string_view name, std::string_view value) {
  bool nameOk = !name.empty();
  for (const char c : name) nameOk = nameOk && isTokenChar(static_cast<unsigned char>(c));
  if (!nameOk) return Failure{"invalid header field name " + quoteForLog(name)};
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) {
      return Failure{"invalid header field value for " + quoteForLog(name)};
    }
  }
  return {};
}

// The URL as failure texts show it: a password in it is masked.
std::string urlForError(std::string_view url) {
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::string(url);
  const std::size_t hostStart = start + 3;
  const UrlAuthority authority = urlAuthority(url.substr(hostStart));
  const std::size_t colon = authority.userinfo.find(':');
  if (!authority.hasUserinfo || colon == std::string_view::npos) return std::string(url);
  std::string masked(url.substr(0, hostStart + colon + 1));
  masked += "***";
  masked += url.substr(hostStart + authority.userinfo.size());
  return masked;
}

// One line of text for a curl failure: its error buffer when filled, else the code's text.
std::string curlCause(CURLcode code, const char* errorBuffer) {
  std::string cause = errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) cause.pop_back();
  for (char& c : cause) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return cause;
}

// The cause of a transfer stopped at the answer size limit.
std::string tooLargeCause(std::size_t limit) {
  constexpr std::size_t kMiB = 1024 * 1024;
  const std::string size =
      limit % kMiB == 0 ? std::to_string(limit / kMiB) + " MiB" : std::to_string(limit) + " bytes";
  return "answer body larger than the limit of " + size;
}

// Why no answer came, from curl's code: a connection never made sent nothing; one that broke
// or stalled may have delivered the request.
NoAnswer noAnswerOf(CURLcode code) {
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
      return NoAnswer::Unsent;
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      return NoAnswer::Lost;
    default:
      return NoAnswer::Other;
  }
}

bool isHttps(std::string_view url) {
  const std::optional<std::string_view> scheme = urlScheme(url);
  return scheme && equalsIgnoringCase(*scheme, "https");
}

// curl would guess "http" for an address without "scheme://"; such an address is refused.
Status checkScheme(std::string_view url) {
  const std::optional<std::string_view> scheme = urlScheme(url);
  if (scheme && url.substr(scheme->size() + 1, 2) == "//") return {};
  return Failure{"unsupported protocol scheme " + quoteForLog(scheme.value_or(""))};
}

const char* envValue(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// The request's headers as curl takes them, or null when memory ran out.
HeaderList buildHeaderList(const std::vector<std::pair<std::string, std::string>>& headers,
                           bool sendsBody) {
  bool hasContentType = false, hasAccept = false, hasExpect = false, hasUserAgent = false;
  HeaderList list;
  const auto add = [&list](const std::string& line) {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)list.release();
    list.reset(grown);
    return true;
  };
  for (const auto& [name, value] : headers) {
    hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
    hasAccept = hasAccept || equalsIgnoringCase(name, "Accept");
    hasExpect = hasExpect || equalsIgnoringCase(name, "Expect");
    hasUserAgent = hasUserAgent || equalsIgnoringCase(name, "User-Agent");
    // curl reads "Name:" as "remove the header"; "Name;" sends it with an empty value.
    if (!add(value.empty() ? name + ";" : name + ": " + value)) return nullptr;
  }
  // Blank entries keep curl from adding its own defaults: a form Content-Type on bodies, a
  // 100-continue round trip, and "Accept: */*". The program's name goes in the list rather
  // than through CURLOPT_USERAGENT, which curl would format again for every request.
  if ((sendsBody && !hasContentType && !add("Content-Type:")) ||
      (sendsBody && !hasExpect && !add("Expect:")) || (!hasAccept && !add("Accept:")) ||
      (!hasUserAgent && !add(kUserAgent))) {
    return nullptr;
  }
  return list;
}

// The options every request shares. Set once per handle, not per request: a reset and a full
// set of options cost more than many small transfers on a warm connection.
void configure(CURL* handle, const std::string& caFile, const std::string& caDir) {
  curl_easy_setopt(handle, CURLOPT_SHARE, processShare());
  curl_easy_setopt(handle, CURLOPT_MAXCONNECTS, kPooledConnections);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(handle, CURLOPT_PROXYHEADER, proxyHeaders());
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
  if (!caFile.empty()) curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
  if (!caDir.empty()) curl_easy_setopt(handle, CURLOPT_CAPATH, caDir.c_str());
}

// The curl list for these headers, from the thread's cache, which holds only headers already
// checked, or checked, built and cached. Gives the failure text of a header that cannot be
// sent, or of memory running out, instead.
Result<curl_slist*> headerListFor(ThreadHandle& state,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  bool sendsBody) {
  for (const CachedHeaders& cached : state.headerLists) {
    if (cached.withBody == sendsBody && cached.headers == headers) return cached.list.get();
  }
  for (const auto& [name, value] : headers) {
    if (Status checked = checkHeader(name, value); !checked.ok()) {
      return Failure{std::move(checked.error)};
    }
  }
  HeaderList built = buildHeaderList(headers, sendsBody);
  if (!built) return Failure{"out of memory"};
  constexpr std::size_t kMaxCached = 8;
  if (state.headerLists.size() == kMaxCached) state.headerLists.erase(state.headerLists.begin());
  state.headerLists.push_back(CachedHeaders{headers, sendsBody, std::move(built)});
  return state.headerLists.back().list.get();
}

// The thread's handle, configured for the certificate authorities the environment names now;
// only a change there, rare, costs a reset.
CURL* reusedHandle(ThreadHandle& state) {
  const char* caFile = envValue("SSL_CERT_FILE");
  const char* caDir = envValue("SSL_CERT_DIR");
  const std::string_view wantFile = caFile != nullptr ? caFile : "";
  const std::string_view wantDir = caDir != nullptr ? caDir : "";
  if (state.handle == nullptr) {
    state.handle = curl_easy_init();
    if (state.handle == nullptr) return nullptr;
  } else if (wantFile == state.caFile && wantDir == state.caDir) {
    return state.handle;
  } else {
    curl_easy_reset(state.handle);
  }
  state.caFile = wantFile;
  state.caDir = wantDir;
  configure(state.handle, state.caFile, state.caDir);
  curl_easy_setopt(state.handle, CURLOPT_ERRORBUFFER, state.errorBuffer);
  return state.handle;
}

}  // namespace

void setHttpLimits(const HttpLimits& limits) { processLimits = limits; }

std::string methodForError(std::string_view method) {
  if (method.empty()) return "Get";
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) out[i] = asciiLower(out[i]);
  if (out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

std::string urlWithoutPassword(std::string_view url) { return urlForError(url); }

std::optional<std::string_view> headerValue(const HttpResponse& response, std::string_view name) {
  for (const auto& [kept, value] : response.headers) {
    if (equalsIgnoringCase(kept, name)) return value;
  }
  return std::nullopt;
}

Result<HttpResponse> httpSend(const HttpRequest& request) { return httpAttempt(request).result; }

std::uint64_t httpRequestsSent() { return requestsSent.load(std::memory_order_relaxed); }

namespace http_detail {

Failure transportFailure(const HttpRequest& request, std::string_view cause) {
  return {methodForError(request.method) + " " + quoteForLog(urlForError(request.url)) + ": " +
          std::string(cause)};
}

std::optional<HttpAttempt> prepareTransfer(ThreadHandle& state, const HttpRequest& request,
                                           HttpResponse& response, Transfer& transfer) {
  if (Status parsed = checkUrl(request.url); !parsed.ok()) return Failure{std::move(parsed.error)};

  if (!request.url.empty()) {
    if (Status scheme = checkScheme(request.url); !scheme.ok()) {
      return transportFailure(request, scheme.error);
    }
  }

  const std::string method = request.method.empty() ? "GET" : request.method;
  // Go-like clients always declare a length on these methods, even with nothing to send.
  const bool sendsBody =
      request.hasBody || method == "POST" || method == "PUT" || method == "PATCH";

  const Result<curl_slist*> headerList = headerListFor(state, request.headers, sendsBody);
  if (!headerList.ok()) return transportFailure(request, headerList.error);
  CURL* handle = reusedHandle(state);
  if (handle == nullptr) return transportFailure(request, "out of memory");

  transfer = Transfer{};
  transfer.body = &response.body;
  transfer.headers = &response.headers;
  transfer.maxBody = processLimits.maxAnswerBytes;
  state.errorBuffer[0] = '\0';

  curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, *headerList.value);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  // A Content-Length over the limit fails the transfer before its body is read.
  curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE,
                   static_cast<curl_off_t>(std::min<std::size_t>(
                       processLimits.maxAnswerBytes, std::numeric_limits<curl_off_t>::max())));
  // Back to a plain GET first, so that nothing of the previous request's method carries over.
  curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
  // A peer that accepts and then stays silent would hold the run forever: a stalled transfer
  // (under one byte a second for the idle time) fails like an unreachable one.
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, processLimits.connectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, processLimits.idleTimeoutSeconds > 0 ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, processLimits.idleTimeoutSeconds);
  // A peer that trickles a byte now and then keeps a transfer from ever being idle: one bound
  // for the whole request ends it too.
  curl_easy_setopt(handle, CURLOPT_TIMEOUT, processLimits.requestTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, nullptr);
  // A password in the URL goes with a redirect as one in the body would; and what left over
  // HTTPS never goes on in clear text.
  const bool follow = request.followRedirects && !urlCredentials(request.url);
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, follow ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR,
                   isHttps(request.url) ? "https" : "http,https");
  if (sendsBody) {
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    if (method != "POST") curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
    // curl keeps a custom method across every redirect but drops the body on 301-303, which
    // would send a PUT without its document: keep both, on every redirect.
    curl_easy_setopt(handle, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
  } else if (method == "HEAD") {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  requestsSent.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

HttpAttempt transferOutcome(CURLcode code, ThreadHandle& state, const HttpRequest& request,
                            HttpResponse& response, const Transfer& transfer) {
  if (code == CURLE_OK) {
    curl_easy_getinfo(state.handle, CURLINFO_RESPONSE_CODE, &response.status);
    return std::move(response);
  }

  if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED) {
    return transportFailure(request, tooLargeCause(processLimits.maxAnswerBytes));
  }
  // A redirect to a scheme the request may not go on to is not taken: it is the answer.
  if (code == CURLE_UNSUPPORTED_PROTOCOL && transfer.lastStatus >= 300 &&
      transfer.lastStatus <= 399) {
    response.status = transfer.lastStatus;
    return std::move(response);
  }
  // An answer whose body did not come whole (cut, shorter than announced, or too slow) is
  // never read as if it had: the request failed.
  std::string cause = transfer.outOfMemory ? "out of memory" : curlCause(code, state.errorBuffer);
  Failure failed = transportFailure(request, cause);
  return {std::move(failed), transfer.outOfMemory ? NoAnswer::Other : noAnswerOf(code),
          std::move(cause)};
}

}  // namespace http_detail

HttpAttempt httpAttempt(const HttpRequest& request) {
  thread_local ThreadHandle state;
  using http_detail::prepareTransfer;
  using http_detail::transferOutcome;
  HttpResponse response;
  Transfer transfer;
  if (std::optional<HttpAttempt> unsent = prepareTransfer(state, request, response, transfer)) {
    return std::move(*unsent);
  }
  const CURLcode code = curl_easy_perform(state.handle);
  return transferOutcome(code, state, request, response, transfer);
}

}  // namespace platform
