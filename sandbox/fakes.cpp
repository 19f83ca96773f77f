// The sandbox: starts the four fake servers, records every request and injects faults.
#include "fakes.hpp"

#include "fake_state.hpp"
#include "seed.hpp"

#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <sstream>
#include <string_view>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace fakes {
namespace {

// httplib (a shared library here) listens with a backlog of 5: a client opening more connections
// at once, as a read side by side does, would see some dropped and tried again a second later.
// Linux takes a second listen() on a listening socket as its new backlog; the socket is found
// among the process's descriptors by its port.
void widenListenBacklog(int port) {
  DIR* fds = opendir("/proc/self/fd");
  // Without the descriptor list the backlog stays as httplib set it; the server still works.
  if (fds == nullptr) return;
  while (const dirent* entry = readdir(fds)) {
    const int fd = std::atoi(entry->d_name);
    // Skips the standard streams, the "." and ".." entries, which atoi reads as 0, and the
    // descriptor of this very listing.
    if (fd <= 2 || fd == dirfd(fds)) continue;
    int listening = 0;
    socklen_t size = sizeof listening;
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &size) != 0 || listening == 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET || ntohs(address.sin_port) != port) {
      continue;
    }
    ::listen(fd, 128);
  }
  closedir(fds);
}

using nlohmann::json;

// Indexed by slot(), like the servers and logs arrays of SandboxState. The order here must follow
// the numeric values of Service, or names and counts would be told of the wrong server.
constexpr std::array<const char*, 4> kServiceNames = {"Registrar", "Index", "Webhook", "CRM"};
constexpr const char* kWebhookPath = "/webhookb2/sandbox@quillmere/IncomingWebhook/0/sandbox";
// The "/workflows/" and "/triggers/" parts are what makes the webhook handler take a message for a
// Workflows one, here and in the next path.
constexpr const char* kWorkflowPath =
    "/workflows/5a3f0c2e9b8d4e71a6c0f2b39d4e5a10/triggers/manual/paths/invoke";
constexpr const char* kPowerAutomatePath =
    "/powerautomate/automations/direct/workflows/0e7c4b1d2f3a4c5e8b9d0a1f2e3c4b5d/triggers/manual/"
    "paths/invoke";

size_t slot(Service s) { return static_cast<size_t>(s); }

// Clients send "//services/..." to the CRM; route on one leading slash.
std::string routePath(const std::string& target) {
  // Drops the query, then folds the leading slashes into one: "//services/data?x=1" becomes
  // "/services/data". An empty path, or one of slashes alone, becomes "/". Slashes further on are
  // kept.
  std::string path = target.substr(0, target.find('?'));
  size_t first = path.find_first_not_of('/');
  return first == std::string::npos ? "/" : "/" + path.substr(first);
}

// With peer set it gives the port of the other end instead. The result is -1 for a descriptor that
// is no socket, is not connected when the peer is asked for, or is of neither IP family, so
// callers can probe any number without checking it first.
int localPort(int fd, bool peer) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int rc = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return -1;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return -1;
}

// httplib hides the socket of a plain connection; find it by its two ports.
int connectionSocket(const httplib::Request& req) {
  // A TLS connection knows its own descriptor, so the search below is for plain ones alone.
  if (req.ssl != nullptr) return SSL_get_fd(req.ssl);
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    int fd = std::atoi(e->d_name);
    // The "." entries would read as 0, which is a real descriptor.
    if (e->d_name[0] == '.' || fd == dirfd(dir)) continue;
    // Both ports are compared because all connections of one server share the local one. A client
    // in the same process has the same pair the other way round, so its end is not mistaken for
    // the server's.
    if (localPort(fd, false) == req.local_port && localPort(fd, true) == req.remote_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// Turns the answer into the fault. The kinds are tried in a fixed order and the first one set
// wins: redirect loop, reset, drop, chunked body, cut body, then a plain error answer. Fields that
// belong to a later kind are ignored, so a fault with both a reset and a status only resets.
void applyFault(const httplib::Request& req, httplib::Response& res, const Fault& f) {
  if (f.redirectLoop) {
    res.status = 302;
    // The target is the request's own, so a client that follows it comes back here until it gives
    // up or the fault is used up.
    res.set_header("Location", req.target);
    return;
  }
  if (f.resetConnection) {
    // A zero linger makes the close an abort: the peer reads a reset, not an end of stream.
    int fd = connectionSocket(req);
    if (fd >= 0) {
      const linger abort{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
      ::shutdown(fd, SHUT_RDWR);
    }
    return;
  }
  if (f.dropBeforeAnswer) {
    // Shutting the socket down makes httplib's own write fail, so it closes without answering.
    int fd = connectionSocket(req);
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
    return;
  }
  std::string type = f.contentType.empty() ? "application/json" : f.contentType;
  if (f.chunkedBytes > 0) {
    res.status = f.status != 0 ? f.status : 200;
    // The provider runs after this function has returned, so it holds its data by value. The count
    // sits behind a shared pointer because it must survive from one call to the next, while the
    // lambda's own copies are constant.
    auto sent = std::make_shared<std::size_t>(0);
    const std::string unit = f.body.empty() ? std::string(65536, ' ') : f.body;
    res.set_chunked_content_provider(
        type, [unit, total = f.chunkedBytes, sent](size_t, httplib::DataSink& sink) {
          // Each call sends one unit, the last one shortened to hit the total exactly. For 100000
          // bytes and no body given, that is 65536 spaces, then 34464, then done.
          if (*sent >= total) {
            sink.done();
            return true;
          }
          const std::size_t n = std::min(unit.size(), total - *sent);
          *sent += n;
          return sink.write(unit.data(), n);
        });
    return;
  }
  if (f.cutConnection) {
    std::string part =
        f.body.empty() ? std::string(R"({"partial":")") + std::string(200, 'x') : f.body;
    res.status = f.status != 0 ? f.status : 200;
    res.body.clear();  // a service may have answered already; only the cut answer goes out
    res.headers.erase("Content-Type");
    res.headers.erase("Location");
    // The length announced is 4096 bytes more than what is sent, and returning false makes httplib
    // close the connection. The client thus sees a body that ends before its Content-Length: the
    // default part has 212 bytes and is announced as 4308.
    res.set_content_provider(part.size() + 4096, type,
                             [part](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(part.data(), part.size());
                               return false;
                             });
    return;
  }
  res.status = f.status != 0 ? f.status : 500;
  if (!f.location.empty()) res.set_header("Location", f.location);
  std::string body = f.body;
  constexpr std::string_view kEcho = "{request}";
  // The search goes on behind the text just put in. A request that itself contains the marker is
  // therefore copied once and not expanded again and again.
  for (std::size_t at = body.find(kEcho); f.echoRequest && at != std::string::npos;
       at = body.find(kEcho, at + req.body.size())) {
    body.replace(at, kEcho.size(), req.body);
  }
  res.set_content(body, type);
  // These are added last, to whatever is set above, such as the Retry-After of a 429.
  for (const auto& [name, value] : f.headers) res.set_header(name, value);
}

// Makes a report's HTML readable in the summary. The three spellings of a line break become a new
// line with six spaces, which lines up with the text under a title; other tags vanish. "A</br>B"
// gives "A", then "B" on its own indented line. A ">" outside a tag is kept, and a "<" that is
// never closed swallows the rest.
std::string stripTags(const std::string& html) {
  std::string out;
  bool inTag = false;
  std::string tag;
  for (char c : html) {
    if (c == '<') {
      inTag = true;
      tag.clear();
    } else if (c == '>' && inTag) {
      inTag = false;
      if (tag == "/br" || tag == "br" || tag == "br/") out += "\n      ";
    } else if (inTag) {
      tag += c;
    } else {
      out += c;
    }
  }
  return out;
}

// The member as text: a string as it is, anything else in its JSON form, "" when absent.
std::string textMember(const json& object, const char* key) {
  if (!object.is_object() || !object.contains(key)) return "";
  const json& v = object[key];
  return v.is_string() ? v.get<std::string>() : v.dump();
}

// Passes the request on to the fake of its service. The caller must hold the state's mutex, as
// those handlers take no lock themselves.
void handle(SandboxState& s, Service service, const httplib::Request& req, httplib::Response& res,
            const std::string& path) {
  switch (service) {
    case Service::Registrar:
      handleRegistrar(s, req, res, path);
      break;
    case Service::Index:
      handleIndex(s, req, res, path);
      break;
    case Service::Webhook:
      handleWebhook(s, req, res, path);
      break;
    case Service::Crm:
      handleCrm(s, req, res, path);
      break;
  }
}

// The directory of the CA and keys: the one given, else a fresh temporary one.
bool makePkiDir(SandboxState& st) {
  // A directory given in the options is used as it is and never removed. Only one made here sets
  // ownsPkiDir, which is what lets the destructor delete it.
  st.pkiDir = st.opt.pkiDir;
  if (!st.pkiDir.empty()) return true;
  std::string tmpl = (std::filesystem::temp_directory_path() / "quillmere-pki-XXXXXX").string();
  // mkdtemp writes the name it chose over the six X characters, so tmpl holds the real path
  // afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) {
    st.error = "cannot create a temporary directory for the PKI";
    return false;
  }
  st.pkiDir = tmpl;
  st.ownsPkiDir = true;
  return true;
}

}  // namespace

// The port is 0 until start() has bound the server, so addresses taken before that lead nowhere.
std::string SandboxState::baseURL(Service s) const {
  return std::string(opt.tls ? "https" : "http") +
         "://127.0.0.1:" + std::to_string(servers[slot(s)].port);
}

// Fills the registrar and the CRM before any server thread exists, which is why no lock is taken.
// The URLs and key files come later, in start().
Sandbox::Sandbox(Options o) : state_(std::make_unique<SandboxState>()) {
  state_->opt = std::move(o);
  SandboxState& st = *state_;
  st.crmApiUsed = st.opt.crmApiUsed;
  std::vector<json> domains = seedDomains(st.opt.domains);
  std::vector<json> certs = seedCertificates(st.opt.certificates);
  // Spread the records already in the CRM evenly over the registrar's list.
  auto seedCrm = [&](const char* object, const std::vector<json>& records, const char* extraKey,
                     const char* sourceKey) {
    CrmObject& obj = crmObject(st, object);
    double ratio = st.opt.crmPresentRatio;
    for (size_t i = 0; i < records.size(); ++i) {
      // Takes a record only when the whole part of position times ratio goes up. With a ratio of
      // 0.5 the products run 0, 0.5, 1, 1.5, 2, so the second and fourth of four records are
      // stored. A ratio of 1 stores all and 0 stores none.
      if (static_cast<long>((i + 1) * ratio) == static_cast<long>(i * ratio)) continue;
      json fields = {{"ExternalId__c", records[i]["id"]},
                     {"Compte__c", crmId("001", 1000 + static_cast<long>(i % 3))},
                     {extraKey, records[i][sourceKey]}};
      crmInsert(st, obj, object, std::move(fields));
    }
  };
  crmInsert(st, crmObject(st, "Account"), "Account",
            {{"Id", "0012p00002MLt0VAAT"}, {"Name", "Sandbox fallback account"}});
  seedCrm("Nom_de_domaine__c", domains, "Fully_Qualified_Domain_Name__c", "fqdn_unicode");
  seedCrm("Certificat_SSL__c", certs, "Nom_commun__c", "cn");
  // The lists are moved away only now, since seeding the CRM above still reads them.
  st.registrarRecords["domain/domains"] = std::move(domains);
  st.registrarRecords["certificate/issued-certs"] = std::move(certs);
}

Sandbox::~Sandbox() {
  // The servers must be down first: their threads use the state that is about to go. The removal
  // reports through an error code, because an exception must not leave a destructor.
  stop();
  if (state_->ownsPkiDir) {
    std::error_code ec;
    std::filesystem::remove_all(state_->pkiDir, ec);
  }
}

bool Sandbox::start() {
  SandboxState& st = *state_;
  // A second call while running changes nothing. After stop() the servers are built anew, on ports
  // that may differ, with the recorded requests still there.
  if (st.started) return true;
  // A client that hangs up must not kill the process when a server writes to it.
  std::signal(SIGPIPE, SIG_IGN);
  if (st.opt.tls) {
    // The directory is made only when there is none yet. TLS and the JWT key pair therefore share
    // one, and a restart uses it again.
    if (st.pkiDir.empty() && !makePkiDir(st)) return false;
    if (!makePki(st.pkiDir, st.pki, st.error)) return false;
    if (!st.opt.untrustedServices.empty() &&
        !makePki(st.pkiDir + "/untrusted", st.untrustedPki, st.error)) {
      return false;
    }
  }
  if (st.opt.sfAuth == "jwt") {
    if (st.pkiDir.empty() && !makePkiDir(st)) return false;
    if (!makeJwtKeyPair(st.pkiDir, st.jwtKeys, st.error)) return false;
    // The key is kept in memory as text because the token endpoint checks assertions against that
    // text and not against the file. If the file can't be read the text stays empty and each
    // assertion is refused.
    std::ifstream in(st.jwtKeys.publicKeyFile);
    std::ostringstream pem;
    pem << in.rdbuf();
    st.jwtPublicKeyPem = pem.str();
  }
  for (size_t i = 0; i < st.servers.size(); ++i) {
    Service service = static_cast<Service>(i);
    RunningServer& rs = st.servers[i];
    if (st.opt.tls) {
      const auto& untrusted = st.opt.untrustedServices;
      // A service listed as untrusted shows a certificate of the second CA. The file caFile()
      // names holds the first one, so a client that trusts only this must refuse the connection.
      const PkiFiles& pki =
          std::find(untrusted.begin(), untrusted.end(), service) != untrusted.end()
              ? st.untrustedPki
              : st.pki;
      rs.server = std::make_unique<httplib::SSLServer>(pki.certFile.c_str(), pki.keyFile.c_str());
    } else {
      rs.server = std::make_unique<httplib::Server>();
    }
    // An SSLServer is not valid when its certificate or key can't be loaded. stop() then ends the
    // servers that earlier turns of this loop have already started.
    if (!rs.server->is_valid()) {
      st.error = std::string("cannot set up the ") + kServiceNames[i] + " server";
      stop();
      return false;
    }
    rs.server->set_tcp_nodelay(true);  // answers go out at once, not after a delayed ACK
    // httplib closes a connection after this many requests. The high limit lets one connection
    // carry a whole run, so the number of connections reported reflects what the client does.
    rs.server->set_keep_alive_max_count(1000000);
    rs.server->set_keep_alive_timeout(60);
    // A worker stays with its connection while that is kept alive, so sixteen connections can be
    // served at once by each server. httplib owns the pool and deletes it.
    rs.server->new_task_queue = [] { return new httplib::ThreadPool(16); };
    auto handler = [this, service](const httplib::Request& req, httplib::Response& res) {
      SandboxState& s = *state_;
      std::string path = routePath(req.target);
      // The "/_sandbox/" paths are answered before the mutex is taken, because the methods behind
      // them lock it themselves and it can't be locked twice by one thread. They are also not
      // recorded, not delayed and not open to faults, so asking for the counters doesn't change
      // them.
      if (service == Service::Registrar && path == "/_sandbox/summary") {
        res.set_content(summary(), "text/plain; charset=utf-8");
        return;
      }
      // The registrar stops listing the last records of a list, as after a transfer out, or
      // changes its first ones; the answer names them, one a line.
      if (service == Service::Registrar &&
          (path == "/_sandbox/remove" || path == "/_sandbox/change")) {
        const std::string list = req.get_param_value("list");
        // Text that is no number reads as 0, and then nothing is removed or changed.
        const std::size_t count = std::strtoul(req.get_param_value("count").c_str(), nullptr, 10);
        const std::vector<std::string> ids = path == "/_sandbox/remove"
                                                 ? removeRegistrarRecords(list, count)
                                                 : changeRegistrarRecords(list, count);
        std::string named;
        for (const std::string& id : ids) named += id + "\n";
        res.set_content(named, "text/plain; charset=utf-8");
        return;
      }
      // The counters so far, as --counters-file writes them at the end: a benchmark takes them
      // between two runs.
      if (service == Service::Registrar && path == "/_sandbox/counters") {
        res.set_content(counters().dump(2) + "\n", "application/json");
        return;
      }
      if (service == Service::Registrar && path == "/_sandbox/held") {
        res.set_content(held(), "text/plain; charset=utf-8");
        return;
      }
      // A remote service's round trip; outside the lock, as other clients would not wait.
      if (s.opt.latencyMs > 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.opt.latencyMs));
      }
      // Held to the end of the handler, so one request at a time touches the state, across all
      // four services. The fakes' handlers rely on it.
      std::lock_guard<std::mutex> lock(s.mu);
      ServiceLog& log = s.logs[slot(service)];
      Recorded rec{req.method, req.target, req.body, {}, req.remote_port};
      for (const auto& [k, v] : req.headers) {
        // httplib adds these four by itself, so they are left out of the record of what the client
        // sent.
        if (k == "REMOTE_ADDR" || k == "REMOTE_PORT" || k == "LOCAL_ADDR" || k == "LOCAL_PORT") {
          continue;
        }
        rec.headers.emplace_back(k, v);
      }
      log.requests.push_back(std::move(rec));
      // A connection is known by the client's address and port. Only its first request inserts the
      // pair, so the search for the descriptor runs once for each connection. The ports are stored
      // with it so that stop() can tell whether the number still means the same socket.
      if (log.connections.emplace(req.remote_addr, req.remote_port).second) {
        int fd = connectionSocket(req);
        if (fd >= 0) log.sockets.push_back({fd, req.local_port, req.remote_port});
      }
      // Faults are matched against the method, the path with one leading slash and the query.
      // "//services/x?q=1" sent with GET becomes "GET /services/x?q=1". With no query, the minimum
      // is the full length and adds nothing.
      std::string key = req.method + " " + path +
                        req.target.substr(std::min(req.target.size(), req.target.find('?')));
      for (auto it = log.faults.begin(); it != log.faults.end(); ++it) {
        // A fault applies when its text begins the key. The first one that fits is used, in the
        // order they were set, so several on the same prefix take effect one after another.
        if (key.rfind(it->first, 0) != 0) continue;
        // Copied because the next line may erase the entry. A count above zero goes down with each
        // use and removes the fault at zero; a negative one stays until clearFaults().
        Fault f = it->second;
        if (it->second.times > 0 && --it->second.times == 0) log.faults.erase(it);
        // A success cut short was still handled by the service: the write happened.
        const bool handled = f.cutConnection && (f.status == 0 || f.status / 100 == 2);
        if (handled) handle(s, service, req, res, path);
        // The record pushed above is still the last one, since the lock has not been released. It
        // counts as faulted only when the service did not handle the request.
        log.requests.back().faulted = !handled;
        applyFault(req, res, f);
        return;
      }
      handle(s, service, req, res, path);
    };
    // Matches any path, line breaks included, which a plain dot would not. Routing is left to the
    // one handler, shared by the five methods.
    const char* any = R"([\s\S]*)";
    rs.server->Get(any, handler);
    rs.server->Post(any, handler);
    rs.server->Put(any, handler);
    rs.server->Patch(any, handler);
    rs.server->Delete(any, handler);
    // Binding comes before the thread starts, so the port is known when start() returns and a
    // failed bind can be reported. The socket already listens after this call, which the wider
    // backlog on the next line depends on.
    rs.port = rs.server->bind_to_any_port("127.0.0.1");
    if (rs.port > 0) widenListenBacklog(rs.port);
    if (rs.port <= 0) {
      st.error = std::string("cannot bind the ") + kServiceNames[i] + " server to 127.0.0.1";
      stop();
      return false;
    }
    // The thread gets a bare pointer; the server stays owned by its RunningServer and must not be
    // replaced before stop() has joined the thread.
    httplib::Server* server = rs.server.get();
    rs.thread = std::thread([server] { server->listen_after_bind(); });
  }
  // httplib's stop() is a no-op on a server not yet listening, which would then never stop.
  for (RunningServer& rs : st.servers) {
    // Waits in steps of at least a millisecond, 5000 at most for each server, which is about five
    // seconds.
    for (int waited = 0; !rs.server->is_running() && waited < 5000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  st.started = true;
  return true;
}

long Sandbox::handshakes(Service s) const {
  // A plain server, or one not made yet, fails the cast and counts as 0. The count stays readable
  // after stop(), since the server objects are kept, but a new start() replaces them and begins
  // again at 0.
  const RunningServer& rs = state_->servers[slot(s)];
  auto* ssl = dynamic_cast<httplib::SSLServer*>(rs.server.get());
  if (ssl == nullptr || ssl->ssl_context() == nullptr) return 0;
  // OpenSSL counts every completed server-side handshake on the context, resumptions too.
  return SSL_CTX_sess_accept_good(ssl->ssl_context());
}

// Gives one JSON object a line, the servers in turn and each one's requests in order of arrival. A
// line break inside a body is escaped by the dump, so it can't split a line. Headers are pairs in
// a list, not an object, so a repeated name is kept.
std::string Sandbox::requestsJsonLines() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::string out;
  for (size_t i = 0; i < state_->logs.size(); ++i) {
    for (const Recorded& r : state_->logs[i].requests) {
      json headers = json::array();
      for (const auto& [k, v] : r.headers) headers.push_back({k, v});
      json line = {{"service", kServiceNames[i]},
                   {"method", r.method},
                   {"target", r.target},
                   {"headers", std::move(headers)},
                   {"body", r.body}};
      // Bodies from a fault test may hold invalid UTF-8; replace rather than fail.
      out += line.dump(-1, ' ', false, json::error_handler_t::replace);
      out += '\n';
    }
  }
  return out;
}

// Expects a path as routePath() leaves it: one leading slash and no query. The index paths are
// told apart mostly by their ending, as an index name may come first, the CRM ones by what follows
// the API version.
std::string requestKind(Service service, const std::string& method, const std::string& path) {
  switch (service) {
    case Service::Registrar:
      return "list";
    case Service::Webhook:
      return "message";
    case Service::Index:
      if (path.size() >= 6 && path.compare(path.size() - 6, 6, "/_bulk") == 0) return "bulk";
      if (path.size() >= 5 && path.compare(path.size() - 5, 5, "/_pit") == 0) {
        return method == "DELETE" ? "point in time release" : "point in time";
      }
      // Only the bare path counts, as a search within a point in time names no index in its path.
      // One with an index in front falls through to "other".
      if (path == "/_search") return "search";
      if (path.size() >= 6 && path.compare(path.size() - 6, 6, "/_mget") == 0) return "mget";
      return path.find("/_doc/") != std::string::npos ? "document " + method : "other";
    case Service::Crm:
      break;
  }
  if (path.rfind("/services/Soap/", 0) == 0) return "login";
  // Looks for the slash after the version number. In "/services/data/v59.0/query/01g-200" the
  // search starts behind the "v", finds the slash before "query" and leaves "query/01g-200", a
  // continuation. A path too short for this gives an empty tail and so "other".
  const size_t rest = path.find('/', std::string("/services/data/v").size());
  const std::string tail = rest == std::string::npos ? "" : path.substr(rest + 1);
  if (tail == "query" || tail == "query/") return "query";
  if (tail.rfind("query/", 0) == 0) return "query continuation";
  if (tail.rfind("composite/sobjects", 0) == 0) {
    if (method == "POST") return "collections create";
    if (method == "PATCH") return "collections update";
    if (method == "DELETE") return "collections delete";
    return "collections retrieve";
  }
  if (tail.rfind("sobjects/", 0) == 0) {
    if (method == "POST") return "sobject create";
    if (method == "PATCH") return "sobject update";
    if (method == "DELETE") return "sobject delete";
    return "sobject read";
  }
  return "other";
}

namespace {

// Requests per service and kind, in kind order.
std::map<std::string, long> kindCounts(const SandboxState& st, size_t service) {
  // Counted afresh from the recorded requests at each call, faulted ones included. The caller must
  // hold the mutex.
  std::map<std::string, long> counts;
  for (const Recorded& r : st.logs[service].requests) {
    ++counts[requestKind(static_cast<Service>(service), r.method, routePath(r.target))];
  }
  return counts;
}

}  // namespace

// Locks in short blocks instead of once, because connections() takes the same mutex and would
// otherwise wait for itself. While clients are active, requests may come in between the blocks, so
// the kinds and the totals can differ by those.
json Sandbox::counters() const {
  json out = json::object();
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    json kinds = json::object();
    long crmCalls = 0;
    for (size_t i = 0; i < state_->logs.size(); ++i) {
      for (const auto& [kind, count] : kindCounts(*state_, i)) {
        kinds[std::string(kServiceNames[i]) + " " + kind] = count;
        // Logins are left out of the total; each other kind of CRM request adds to it.
        if (static_cast<Service>(i) == Service::Crm && kind != "login") crmCalls += count;
      }
    }
    out["kinds"] = std::move(kinds);
    out["CRM API calls"] = crmCalls;
  }
  for (size_t i = 0; i < state_->logs.size(); ++i) {
    Service s = static_cast<Service>(i);
    long requestCount = 0;
    {
      std::lock_guard<std::mutex> lock(state_->mu);
      requestCount = static_cast<long>(state_->logs[i].requests.size());
    }
    out[kServiceNames[i]] = {
        {"requests", requestCount}, {"connections", connections(s)}, {"handshakes", handshakes(s)}};
  }
  return out;
}

std::string Sandbox::error() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->error;
}

void Sandbox::stop() {
  for (RunningServer& rs : state_->servers) {
    // Ends the accepting of connections on each server first, before any thread is waited for.
    // Servers never made are passed over, so stop() can run after a failed start(), twice, or with
    // no start at all.
    if (rs.server) rs.server->stop();
  }
  {
    // A client's idle keep-alive connection would hold its worker, and so stop(), for the
    // whole keep-alive timeout; hang up those still open, checking the fd was not reused.
    std::lock_guard<std::mutex> lock(state_->mu);
    for (ServiceLog& log : state_->logs) {
      for (const auto& [fd, local, peer] : log.sockets) {
        if (localPort(fd, false) == local && localPort(fd, true) == peer) {
          ::shutdown(fd, SHUT_RDWR);
        }
      }
      // The numbers are of no use once hung up, and a later stop() must not try them on other
      // sockets.
      log.sockets.clear();
    }
  }
  // The mutex has been released by now. A worker may still need it to finish its request, and the
  // join would wait for that worker forever.
  for (RunningServer& rs : state_->servers) {
    if (rs.thread.joinable()) rs.thread.join();
  }
  state_->started = false;
}

std::string Sandbox::registrarURL() const { return state_->baseURL(Service::Registrar); }
std::string Sandbox::indexURL() const { return state_->baseURL(Service::Index); }
std::string Sandbox::webhookURL() const { return state_->baseURL(Service::Webhook) + kWebhookPath; }
// The signature is put in as it stands, so the option must hold text that is already fit for a
// URL. powerAutomateURL() does the same; both lead to the webhook server.
std::string Sandbox::workflowURL() const {
  return state_->baseURL(Service::Webhook) + kWorkflowPath +
         "?api-version=2016-06-01&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig=" +
         state_->opt.workflowSig;
}
std::string Sandbox::powerAutomateURL() const {
  return state_->baseURL(Service::Webhook) + kPowerAutomatePath +
         "?api-version=1&sp=%2Ftriggers%2Fmanual%2Frun&sv=1.0&sig=" + state_->opt.workflowSig;
}
// The id and the key joined by a colon, in base64: the form Elasticsearch takes after "ApiKey" in
// the Authorization header.
std::string Sandbox::esApiKeyEncoded() const {
  return base64(state_->opt.esApiKeyId + ":" + state_->opt.esApiKey);
}
std::string Sandbox::crmURL() const { return state_->baseURL(Service::Crm); }
// Empty without TLS. The path itself is filled in by start(), like those of the JWT key files
// below.
std::string Sandbox::caFile() const { return state_->opt.tls ? state_->pki.caFile : ""; }
std::string Sandbox::jwtKeyFile() const { return state_->jwtKeys.privateKeyFile; }
std::string Sandbox::jwtPublicKeyFile() const { return state_->jwtKeys.publicKeyFile; }

// The settings a client program needs to reach this sandbox. It has to be called after start(),
// which fixes the ports and makes the key files. For each service only the credentials of the
// chosen sign-in are given, and an empty choice leaves the matching AUTH variable out.
std::vector<std::pair<std::string, std::string>> Sandbox::environment() const {
  const Options& o = state_->opt;
  std::vector<std::pair<std::string, std::string>> env = {
      {"GANDI_API_URL", registrarURL()},
      {"GANDI_API_SECRET", o.gandiAuth == "pat" ? o.gandiPat : o.apiKey},
  };
  if (!o.gandiAuth.empty()) env.emplace_back("GANDI_AUTH", o.gandiAuth);
  env.emplace_back("ELASTICSEARCH_URL", indexURL());
  if (!o.esAuth.empty()) env.emplace_back("ELASTICSEARCH_AUTH", o.esAuth);
  if (o.esAuth == "apikey") {
    env.emplace_back("ELASTICSEARCH_API_KEY", esApiKeyEncoded());
  } else {
    env.emplace_back("ELASTICSEARCH_GANDI_USER", o.esUser);
    env.emplace_back("ELASTICSEARCH_GANDI_PASSWORD", o.esPassword);
  }
  env.emplace_back("SALESFORCE_URL", crmURL());
  env.emplace_back("SALESFORCE_CLIENT_ID", o.sfClientId);
  env.emplace_back("SALESFORCE_USER", o.sfUser);
  if (!o.sfAuth.empty()) env.emplace_back("SALESFORCE_AUTH", o.sfAuth);
  // No choice means the SOAP login here, so the password and security token are given in both
  // cases.
  if (o.sfAuth.empty() || o.sfAuth == "soap") {
    env.emplace_back("SALESFORCE_PWD", o.sfPassword);
    env.emplace_back("SALESFORCE_SECURITY_TOKEN", o.sfToken);
  } else if (o.sfAuth == "client_credentials") {
    env.emplace_back("SALESFORCE_CLIENT_SECRET", o.sfClientSecret);
  } else if (o.sfAuth == "jwt") {
    env.emplace_back("SALESFORCE_JWT_KEY_FILE", jwtKeyFile());
    // The audience is named only when it is not the usual login address.
    if (o.sfJwtAudience != "https://login.salesforce.com") {
      env.emplace_back("SALESFORCE_JWT_AUDIENCE", o.sfJwtAudience);
    }
  }
  env.emplace_back("TEAMS_URL", o.teamsWorkflow ? workflowURL() : webhookURL());
  if (o.tls) {
    env.emplace_back("SSL_CERT_FILE", caFile());
    // The curl tool reads its own variable, not OpenSSL's.
    env.emplace_back("CURL_CA_BUNDLE", caFile());
  }
  return env;
}

void Sandbox::setRegistrarBody(std::string listPath, std::string rawBody) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->registrarRaw[std::move(listPath)] = std::move(rawBody);
}

void Sandbox::setRegistrarRecords(std::string listPath, std::vector<json> records) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A raw body set earlier for this list is dropped, so the path is not left with two contents.
  // The erase must come before the next line, which moves the path away.
  state_->registrarRaw.erase(listPath);
  state_->registrarRecords[std::move(listPath)] = std::move(records);
}

std::vector<std::string> Sandbox::removeRegistrarRecords(const std::string& listPath,
                                                         std::size_t count) {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> removed;
  auto list = state_->registrarRecords.find(listPath);
  if (list == state_->registrarRecords.end()) return removed;
  std::vector<json>& records = list->second;
  // Takes from the end, so the ids come back last record first: from 1 to 5, a count of 2 gives
  // "5", "4". A count larger than the list empties it, and an unknown list gives no ids.
  for (; count > 0 && !records.empty(); --count) {
    removed.push_back(textMember(records.back(), "id"));
    records.pop_back();
  }
  return removed;
}

std::vector<std::string> Sandbox::changeRegistrarRecords(const std::string& listPath,
                                                         std::size_t count) {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::vector<std::string> changed;
  auto list = state_->registrarRecords.find(listPath);
  if (list == state_->registrarRecords.end()) return changed;
  for (json& record : list->second) {
    if (changed.size() == count) break;
    // A domain's status is a list, a certificate's a word: either way, one the record did not
    // have.
    json& status = record["status"];
    if (status.is_array()) {
      const json added = "clientDeleteProhibited";
      // The added word acts as a switch: a second change takes it out again, so each call makes a
      // real difference. The other branch likewise swaps "expired" and "valid", whatever word
      // stood there at first.
      const auto at = std::find(status.begin(), status.end(), added);
      if (at == status.end()) {
        status.push_back(added);
      } else {
        status.erase(at);
      }
    } else {
      status = status == "expired" ? "valid" : "expired";
    }
    changed.push_back(textMember(record, "id"));
  }
  return changed;
}

void Sandbox::setFault(Service s, std::string methodAndPathPrefix, Fault f) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A count of 0 is dropped here because the handler only counts down values above zero: once
  // stored, it would apply for good.
  if (f.times == 0) return;
  state_->logs[slot(s)].faults.emplace_back(std::move(methodAndPathPrefix), std::move(f));
}

void Sandbox::setElementFault(BatchStep step, std::string registrarId, ElementFault f) {
  std::lock_guard<std::mutex> lock(state_->mu);
  // There is one fault for each step and id; a later one replaces it.
  state_->elementFaults[{step, std::move(registrarId)}] = std::move(f);
}

// Sets up one round of passing failures over the three services other than the CRM: a reset and a
// 429 on the registrar's lists, a 503 and a refused bulk element on the index, and two failures on
// the webhook. Each is used once, so a client that tries again gets through. No lock is held here,
// as the setters take it themselves.
void Sandbox::setTransientFaults(int retryAfterSeconds) {
  const std::string after = std::to_string(retryAfterSeconds);
  setFault(Service::Registrar, "GET /v5/domain/domains",
           Fault{.resetConnection = true, .times = 1});
  setFault(
      Service::Registrar, "GET /v5/certificate/issued-certs",
      Fault{.status = 429,
            .body = R"({"code":429,"message":"Too Many Requests","object":"HTTPTooManyRequests",)"
                    R"("cause":"Too Many Requests"})",
            .headers = {{"Retry-After", after}},
            .times = 1});
  setFault(Service::Index, "PUT /gandi-domains/",
           Fault{.status = 503,
                 .body = R"({"error":{"root_cause":[{"type":"unavailable_shards_exception",)"
                         R"("reason":"[gandi-domains][0] primary shard is not active"}],)"
                         R"("type":"unavailable_shards_exception","reason":"[gandi-domains][0] )"
                         R"(primary shard is not active"},"status":503})",
                 .times = 1});
  const std::vector<json> domains = registrarRecords("domain/domains");
  if (!domains.empty()) {
    // Aims at the first domain in the registrar's list, so one element of a bulk request fails
    // while its neighbours can go through.
    setElementFault(BatchStep::IndexBulk, domains.front().value("id", ""),
                    ElementFault{.code = "es_rejected_execution_exception",
                                 .message = "rejected execution of coordinating operation",
                                 .status = 429,
                                 .times = 1});
  }
  setFault(Service::Webhook, "POST ",
           Fault{.status = 429,
                 .body = "Too many requests",
                 .contentType = "text/plain",
                 .headers = {{"Retry-After", after}},
                 .times = 1});
  // Comes after the 429 on the same prefix, so the first message gets the 429, the second this 503
  // and the third is handled.
  setFault(Service::Webhook, "POST ", Fault{.status = 503, .times = 1});
}

void Sandbox::setCrmApiUsage(long used, long limit) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->crmApiUsed = used;
  state_->opt.crmApiLimit = limit;
}

void Sandbox::setCrmSessionRequests(int requests) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->opt.crmSessionRequests = requests;
}

void Sandbox::clearFaults() {
  std::lock_guard<std::mutex> lock(state_->mu);
  // Only faults still waiting are dropped; the recorded requests and connections stay.
  for (ServiceLog& log : state_->logs) log.faults.clear();
  state_->elementFaults.clear();
}

void Sandbox::setCrmInstanceURL(std::string url) {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->opt.crmInstanceURL = std::move(url);
}

void Sandbox::setCrmRecords(std::string object, std::vector<json> records) {
  std::lock_guard<std::mutex> lock(state_->mu);
  CrmObject& obj = crmObject(*state_, object);
  // The order holds the ids of the records, so the two are cleared together. The object's
  // counters, its next number and its deleted ids are kept.
  obj.order.clear();
  obj.records.clear();
  for (json& r : records) crmInsert(*state_, obj, object, std::move(r));
}

std::vector<Recorded> Sandbox::requests(Service s) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  // A copy, as in the other getters, so the caller can read it while the servers go on recording.
  return state_->logs[slot(s)].requests;
}

int Sandbox::connections(Service s) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return static_cast<int>(state_->logs[slot(s)].connections.size());
}

json Sandbox::indexDocuments(std::string index) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  json out = json::object();
  auto it = state_->index.find(index);
  if (it == state_->index.end()) return out;
  // Gives the parsed form of each document, while indexDocumentBytes() gives the text stored
  // beside it, for checks where spacing or member order counts. An unknown index gives an empty
  // result in both.
  for (const auto& [id, doc] : it->second) out[id] = doc.doc;
  return out;
}

std::size_t Sandbox::openPointsInTime() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->pits.size();
}

std::map<std::string, std::string> Sandbox::indexDocumentBytes(std::string index) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  std::map<std::string, std::string> out;
  auto it = state_->index.find(index);
  if (it == state_->index.end()) return out;
  for (const auto& [id, doc] : it->second) out[id] = doc.raw;
  return out;
}

std::vector<json> Sandbox::webhookMessages() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->webhook;
}

std::vector<json> Sandbox::workflowMessages() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->workflowMessages;
}

json Sandbox::crmRecords(std::string object) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  json out = json::object();
  auto it = state_->crm.find(object);
  if (it == state_->crm.end()) return out;
  for (const auto& [id, rec] : it->second.records) out[id] = rec;
  return out;
}

std::vector<json> Sandbox::registrarRecords(std::string listPath) const {
  std::lock_guard<std::mutex> lock(state_->mu);
  auto it = state_->registrarRecords.find(listPath);
  return it == state_->registrarRecords.end() ? std::vector<json>() : it->second;
}

// Lists what the services hold, one line for each CRM record, index document, report and card. The
// maps are walked in key order, so the order of the first two does not depend on when they were
// stored.
std::string Sandbox::held() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  const SandboxState& st = *state_;
  std::ostringstream out;
  for (const auto& [name, obj] : st.crm) {
    for (const auto& [id, record] : obj.records) {
      out << "CRM " << name << " " << id << " " << textMember(record, "Name") << " "
          << textMember(record, "ExternalId__c") << "\n";
    }
  }
  for (const auto& [name, docs] : st.index) {
    for (const auto& [id, doc] : docs)
      out << "Index " << name << " " << id << " " << doc.raw << "\n";
  }
  // A local helper, not the counters() method. It writes on the line of the card only the facts
  // whose title starts with "Objets ".
  const auto counters = [&out](const json& facts) {
    for (const json& fact : facts) {
      const std::string title = textMember(fact, "title");
      if (title.rfind("Objets ", 0) == 0)
        out << "  " << title << " : " << textMember(fact, "value");
    }
    out << "\n";
  };
  for (const json& m : st.webhook) {
    // Cuts the start date and the text after it, which would differ from one run to the next.
    // Static, so that the pattern is compiled only once.
    static const std::regex dates("</br>Date de début : .*$");
    out << "Report " << textMember(m, "title") << " "
        << std::regex_replace(textMember(m, "text"), dates, "") << "\n";
  }
  for (const json& m : st.workflowMessages) {
    out << "Card";
    // Reads fixed members without testing for them and so depends on the check made when the
    // message arrived.
    for (const json& element : m["attachments"][0]["content"]["body"]) {
      if (textMember(element, "type") == "FactSet" && element.contains("facts")) {
        counters(element["facts"]);
      }
    }
  }
  return out.str();
}

std::string Sandbox::summary() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  const SandboxState& st = *state_;
  std::ostringstream out;
  for (size_t i = 0; i < st.logs.size(); ++i) {
    out << kServiceNames[i] << ": " << st.logs[i].requests.size() << " request(s) over "
        << st.logs[i].connections.size() << " connection(s)";
    // The first kind follows a colon and the others a comma, as in "CRM: 3 request(s) over 1
    // connection(s): 1 login, 2 query". With no requests nothing is added.
    const char* separator = ": ";
    for (const auto& [kind, count] : kindCounts(st, i)) {
      out << separator << count << " " << kind;
      separator = ", ";
    }
    out << "\n";
  }
  out << "Index documents:\n";
  if (st.index.empty()) out << "  (none)\n";
  for (const auto& [name, docs] : st.index) {
    auto stats = st.indexStats.find(name);
    // An index without counters is shown with zeros; find() is used because the state is constant
    // here and can't gain an entry.
    IndexStats s = stats == st.indexStats.end() ? IndexStats{} : stats->second;
    out << "  " << name << ": " << docs.size() << " document(s), " << s.created << " created, "
        << s.replaced << " replaced";
    if (s.deleted > 0) out << ", " << s.deleted << " deleted";
    out << "\n";
  }
  out << "Webhook messages: " << st.webhook.size() << "\n";
  for (const json& m : st.webhook) {
    out << "  - "
        << (m.contains("title") && m["title"].is_string() ? m["title"].get<std::string>()
                                                          : "(no title)")
        << "\n      "
        << (m.contains("text") && m["text"].is_string() ? stripTags(m["text"].get<std::string>())
                                                        : "")
        << "\n";
  }
  out << "Workflows cards: " << st.workflowMessages.size() << "\n";
  for (const json& m : st.workflowMessages) {
    // The envelope was checked on arrival; the card's TextBlock is its title.
    const json& body = m["attachments"][0]["content"]["body"];
    std::string title = "(no title)";
    std::string facts;
    for (const json& element : body) {
      const std::string type = textMember(element, "type");
      // Only the first TextBlock gives the title; later ones are passed over. Facts are gathered
      // apart, since they are written after the title wherever they stand in the card.
      if (type == "TextBlock" && title == "(no title)") title = textMember(element, "text");
      if (type != "FactSet" || !element.contains("facts") || !element["facts"].is_array()) {
        continue;
      }
      for (const json& fact : element["facts"]) {
        facts += "      " + textMember(fact, "title") + " : " + textMember(fact, "value") + "\n";
      }
    }
    out << "  - " << title << "\n" << facts;
  }
  out << "CRM records:\n";
  for (const auto& [name, obj] : st.crm) {
    // The ids updated are kept in a set, so a record counts once there however often it is
    // changed, while the number in brackets counts requests.
    out << "  " << name << ": " << obj.created << " created, " << obj.patched.size() << " updated ("
        << obj.patches << " update request(s)), ";
    if (!obj.deleted.empty()) out << obj.deleted.size() << " deleted, ";
    out << obj.records.size() << " stored\n";
  }
  return out.str();
}

}  // namespace fakes
