// The registrar, index and webhook fakes: routes, authorisation and answers shaped like the real
// ones.
#include "fake_state.hpp"

#include <algorithm>
#include <charconv>

namespace fakes {
namespace {

using nlohmann::json;

// The registrar's answers use this lower-case charset spelling, while the index answers write
// "charset=UTF-8" themselves, so the two are not interchangeable for a client that compares the
// header as text.
constexpr const char* kGandiJson = "application/json; charset=utf-8";

// The code goes out twice, as the HTTP status and as a body member, so a caller sets it once here
// and must return at once: nothing here stops the handler from overwriting the answer.
void gandiError(httplib::Response& res, int code, const std::string& object,
                const std::string& cause, const std::string& message) {
  res.status = code;
  json body = {{"code", code}, {"message", message}, {"object", object}, {"cause", cause}};
  res.set_content(body.dump(), kGandiJson);
}

// Positive integer query parameter, or fallback when absent; false when malformed.
bool positiveParam(const httplib::Request& req, const char* name, long fallback, long& out) {
  // An absent parameter is not an error: the fallback is taken as it is, without the lower bound
  // applied to a value that was sent.
  if (!req.has_param(name)) {
    out = fallback;
    return true;
  }
  // The text needs a named copy, because from_chars returns a pointer into it and that pointer is
  // compared with its end on the lines below.
  std::string v = req.get_param_value(name);
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  // All three tests are needed. "abc", an empty value and a number too large for long set ec, "5x"
  // stops before the end, and "0" or "-3" parse well but fall below 1. On false, out may already
  // hold a rejected number, so callers must not use it.
  return ec == std::errc() && ptr == v.data() + v.size() && out >= 1;
}

// The members of extra land both beside the type and reason of the error and inside its single
// root cause, so a reader of either place finds the same details.
void esError(httplib::Response& res, int status, const std::string& type, const std::string& reason,
             const json& extra = json::object()) {
  json cause = {{"type", type}, {"reason", reason}};
  json error = cause;
  for (auto& [k, v] : extra.items()) {
    cause[k] = v;
    error[k] = v;
  }
  // The root cause is attached last, from the separate copy, so that cause never contains a
  // root_cause of its own.
  error["root_cause"] = json::array({cause});
  res.status = status;
  res.set_content(json{{"error", error}, {"status", status}}.dump(),
                  "application/json; charset=UTF-8");
}

// Stores a document as an index write does; gives its item body without status.
json storeDocument(SandboxState& st, const std::string& indexName, const std::string& id,
                   std::string raw, json doc, bool& created) {
  // The subscripts create the index and the entry when they are missing, so a first write needs no
  // set-up. Callers must have validated the document before this point, because an entry exists
  // from here on.
  IndexedDocument& stored = st.index[indexName][id];
  // A new entry is recognised by version 0, so this must be read before the increment below. Two
  // writes of one id give version 1 with "created", then version 2 with "updated".
  created = stored.version == 0;
  // Both forms are kept: mget sends the text back as it was written, while a GET of one document
  // answers from the parsed tree.
  stored.raw = std::move(raw);
  stored.doc = std::move(doc);
  stored.version += 1;
  IndexStats& stats = st.indexStats[indexName];
  (created ? stats.created : stats.replaced) += 1;
  // The sequence number comes from one counter shared by all the indexes and is taken before it
  // steps on, whereas the version counts the writes of this one id.
  return {{"_index", indexName},
          {"_id", id},
          {"_version", stored.version},
          {"result", created ? "created" : "updated"},
          {"_shards", {{"total", 2}, {"successful", 1}, {"failed", 0}}},
          {"_seq_no", st.indexSeqNo++},
          {"_primary_term", 1}};
}

// Deletes a document as a delete does; false when there was none.
bool deleteDocument(SandboxState& st, const std::string& indexName, const std::string& id) {
  // The lookup uses find, not a subscript, so deleting from an unknown index does not bring that
  // index into being. Erasing the entry also drops its version: the same id written again starts
  // at version 1 as "created".
  auto index = st.index.find(indexName);
  if (index == st.index.end() || index->second.erase(id) == 0) return false;
  st.indexStats[indexName].deleted += 1;
  return true;
}

// The error object of one bulk item. It carries no status, which bulk puts beside it in the item.
json parseFailure() {
  return {{"type", "mapper_parsing_exception"},
          {"reason", "failed to parse"},
          {"caused_by",
           {{"type", "not_x_content_exception"},
            {"reason",
             "Compressor detection can only be called on some xcontent bytes or compressed "
             "xcontent bytes"}}}};
}

// POST /_bulk or /<index>/_bulk: index and create actions, each with its source line.
void mget(SandboxState& st, const httplib::Request& req, httplib::Response& res,
          const std::string& indexName) {
  // GET is accepted together with POST because the ids travel in the body, which some clients send
  // with a GET.
  if (req.method != "POST" && req.method != "GET") {
    res.status = 405;
    res.set_content(json{{"error", "Incorrect HTTP method for uri [/" + indexName +
                                       "/_mget] and method [" + req.method + "]"},
                         {"status", 405}}
                        .dump(),
                    "application/json; charset=UTF-8");
    return;
  }
  // With a null callback and exceptions off, malformed text gives a discarded value instead of a
  // throw. That is why is_discarded is tested before the value is used, here and in the other
  // handlers.
  const json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded() || !body.is_object() || !body.contains("ids") ||
      !body["ids"].is_array()) {
    esError(res, 400, "action_request_validation_exception",
            "Validation Failed: 1: no documents to get;");
    return;
  }
  const auto index = st.index.find(indexName);
  // An unknown index fails the whole request, while an unknown id in a known index only gives its
  // own element with "found" false.
  if (index == st.index.end()) {
    esError(
        res, 404, "index_not_found_exception", "no such index [" + indexName + "]",
        {{"resource.type", "index_expression"}, {"resource.id", indexName}, {"index", indexName}});
    return;
  }
  // Written as text, members in the order a dump gives them: the sources go in as they are
  // kept, never parsed into a tree and printed again.
  const std::string quotedIndex = json(indexName).dump();
  // The order is that of sorted keys: _id, _index, _primary_term, _seq_no, _source, _version,
  // found. A member added by hand must go in its sorted place to keep the text equal to a dump.
  std::string out = "{\"docs\":[";
  for (const json& id : body["ids"]) {
    // An id that is not a string is looked up by its JSON text, so the number 7 finds the document
    // stored under "7".
    const std::string key = id.is_string() ? id.get<std::string>() : id.dump();
    // The last character tells whether an element has been written: right after the opening it is
    // '[', and every element ends with '}'. This keeps the commas right without a counter.
    if (out.back() != '[') out += ',';
    out.append("{\"_id\":").append(json(key).dump()).append(",\"_index\":").append(quotedIndex);
    const auto found = index->second.find(key);
    // A missing id still gets an element, so the answer has as many elements as the request has
    // ids, in the same order, and a repeated id is answered each time.
    if (found == index->second.end() || found->second.version == 0) {
      out += ",\"found\":false}";
      continue;
    }
    const IndexedDocument& document = found->second;
    // The kept text is spliced in unquoted, so it has to be valid JSON or it would break the whole
    // answer. When it is not, the parsed document is printed in its place.
    out.append(",\"_primary_term\":1,\"_seq_no\":")
        .append(std::to_string(document.version - 1))
        .append(",\"_source\":")
        // The source as it was written, bytes and all, as the cluster keeps it.
        .append(json::accept(document.raw) ? document.raw : document.doc.dump())
        .append(",\"_version\":")
        .append(std::to_string(document.version))
        .append(",\"found\":true}");
  }
  out += "]}";
  res.set_content(out, "application/json; charset=UTF-8");
}

// Failures come at two levels. A request that cannot be read as actions and sources gets an error
// status for the whole, while a fault of one item is reported inside a 200 answer, with "errors"
// set, and the other items go on.
void bulk(SandboxState& st, const httplib::Request& req, httplib::Response& res,
          const std::string& defaultIndex) {
  if (req.method != "POST" && req.method != "PUT") {
    res.status = 405;
    res.set_content(json{{"error", "Incorrect HTTP method for uri [" + req.path + "] and method [" +
                                       req.method + "], allowed: [POST, PUT]"},
                         {"status", 405}}
                        .dump(),
                    "application/json; charset=UTF-8");
    return;
  }
  const std::string type = req.get_header_value("Content-Type");
  // Only the start of the header is compared, so parameters after the type, such as a charset, are
  // accepted.
  if (type.rfind("application/x-ndjson", 0) != 0 && type.rfind("application/json", 0) != 0) {
    res.status = 406;
    res.set_content(
        json{{"error", "Content-Type header [" + type + "] is not supported"}, {"status", 406}}
            .dump(),
        "application/json; charset=UTF-8");
    return;
  }
  if (req.body.empty()) {
    esError(res, 400, "action_request_validation_exception",
            "Validation Failed: 1: no requests added;");
    return;
  }
  // Besides matching the bulk format, this guarantees that the splitting below finds a newline for
  // every line. It must stay after the empty test, because back() needs at least one character.
  if (req.body.back() != '\n') {
    esError(res, 400, "illegal_argument_exception",
            "The bulk request must be terminated by a newline [\\n]");
    return;
  }
  std::vector<std::string> lines;
  for (size_t at = 0; at < req.body.size();) {
    // The find cannot fail, since the body is known to end with a newline. The newline itself is
    // left out of the line, and an empty line is kept as an element, so it counts as an action or
    // a source.
    size_t end = req.body.find('\n', at);
    lines.push_back(req.body.substr(at, end - at));
    at = end + 1;
  }
  json items = json::array();
  bool errors = false;
  // A delete has no source line: the next action follows it at once.
  for (size_t i = 0; i < lines.size(); i += 2) {
    json action = json::parse(lines[i], nullptr, false);
    // An action must be an object with exactly one member, whose key is the verb. Text that is not
    // JSON, another type or several members give an empty verb, which the check further down
    // refuses.
    const std::string verb =
        action.is_object() && action.size() == 1 ? action.begin().key() : std::string();
    if (verb == "delete") {
      const json& meta = action.begin().value();
      const std::string indexName = meta.value("_index", defaultIndex);
      const std::string id = meta.value("_id", "");
      json item = {{"_index", indexName}, {"_id", id}};
      // The fault is asked for before the delete, so an item that gets one leaves the stored
      // document untouched.
      if (const std::optional<ElementFault> fault = elementFault(st, BatchStep::IndexBulk, id)) {
        item["status"] = fault->status;
        item["error"] = {{"type", fault->code}, {"reason", fault->message}};
      } else {
        const bool found = deleteDocument(st, indexName, id);
        // An id that is not there gives status 404 but no "error" member, so it does not raise the
        // "errors" flag of the answer.
        item["result"] = found ? "deleted" : "not_found";
        item["status"] = found ? 200 : 404;
      }
      errors = errors || item.contains("error");
      items.push_back({{verb, std::move(item)}});
      i -= 1;  // the loop's step goes on to the next line only
      continue;
    }
    if (verb != "index" && verb != "create") {
      esError(res, 400, "illegal_argument_exception",
              "Malformed action/metadata line [" + std::to_string(i + 1) +
                  "], expected one of [create, delete, index, update] but found [" + verb + "]");
      return;
    }
    // A last action without its source would make the reads of lines[i + 1] run past the end.
    if (i + 1 >= lines.size()) {
      esError(res, 400, "action_request_validation_exception",
              "Validation Failed: 1: source is missing;");
      return;
    }
    const json& meta = action.begin().value();
    const std::string indexName = meta.value("_index", defaultIndex);
    // An id that is missing or is not a string is replaced by a generated one. The counter lives
    // in the state, so generated ids stay distinct across requests.
    std::string id = meta.contains("_id") && meta["_id"].is_string()
                         ? meta["_id"].get<std::string>()
                         : "sandbox-auto-" + std::to_string(++st.bulkAutoId);
    json item = {{"_index", indexName}, {"_id", id}};
    json doc = json::parse(lines[i + 1], nullptr, false);
    // The order of the cases matters: an assigned fault wins even over a source that does not
    // parse, and nothing is stored until every refusal has been ruled out.
    const std::optional<ElementFault> fault = elementFault(st, BatchStep::IndexBulk, id);
    if (fault) {
      item["status"] = fault->status;
      item["error"] = {{"type", fault->code}, {"reason", fault->message}};
    } else if (doc.is_discarded() || !doc.is_object()) {
      item["status"] = 400;
      item["error"] = parseFailure();
    } else if (verb == "create" && st.index[indexName].count(id) != 0) {
      item["status"] = 409;
      item["error"] = {{"type", "version_conflict_engine_exception"},
                       {"reason", "[" + id + "]: version conflict, document already exists"}};
    } else {
      bool created = false;
      // This replaces the item begun above, since the answer of a write has its own _index and
      // _id. The status has to be added afterwards or it would be lost.
      item = storeDocument(st, indexName, id, lines[i + 1], std::move(doc), created);
      item["status"] = created ? 201 : 200;
    }
    errors = errors || item.contains("error");
    // The result is wrapped under its verb, giving for example {"index": {...}}. Items are pushed
    // in the order of the actions, so a client can match them by position.
    items.push_back({{verb, std::move(item)}});
  }
  res.set_content(json{{"took", 1}, {"errors", errors}, {"items", std::move(items)}}.dump(),
                  "application/json; charset=UTF-8");
}

// POST /<index>/_pit?keep_alive=...: the index's ids as they are now, to page through.
void openPointInTime(SandboxState& st, const httplib::Request& req, httplib::Response& res,
                     const std::string& indexName) {
  if (req.method != "POST") {
    esError(res, 405, "illegal_argument_exception", "only POST opens a point in time");
    return;
  }
  if (!req.has_param("keep_alive")) {
    esError(res, 400, "action_request_validation_exception",
            "Validation Failed: 1: [keep_alive] is not specified;");
    return;
  }
  auto index = st.index.find(indexName);
  if (index == st.index.end()) {
    esError(
        res, 404, "index_not_found_exception", "no such index [" + indexName + "]",
        {{"index", indexName}, {"resource.type", "index_or_alias"}, {"resource.id", indexName}});
    return;
  }
  // Only the ids are copied. Later writes and deletes change neither the list nor its order, so
  // pages taken from it do not shift; the documents themselves are not preserved.
  PointInTime pit{indexName, {}};
  for (const auto& [id, doc] : index->second) pit.ids.push_back(id);
  // The counter is raised before use, so each opening gets its own id even for the same index.
  const std::string id = base64("sandbox-pit-" + std::to_string(++st.pitCounter));
  st.pits[id] = std::move(pit);
  res.set_content(json{{"id", id}}.dump(), "application/json; charset=UTF-8");
}

// POST /_search with a point in time sorted by _shard_doc, from search_after on.
void searchPointInTime(SandboxState& st, const httplib::Request& req, httplib::Response& res) {
  const json body = json::parse(req.body, nullptr, false);
  // Each test guards the access after it, because a subscript on a const json needs the key to be
  // there. The result points into body, so body must outlive it.
  const json* pitId = body.is_object() && body.contains("pit") && body["pit"].is_object() &&
                              body["pit"].contains("id") && body["pit"]["id"].is_string()
                          ? &body["pit"]["id"]
                          : nullptr;
  if (pitId == nullptr) {
    esError(res, 400, "parsing_exception", "the sandbox serves searches with a pit only");
    return;
  }
  auto pit = st.pits.find(pitId->get<std::string>());
  if (pit == st.pits.end()) {
    esError(res, 404, "search_context_missing_exception", "No search context found for id");
    return;
  }
  // The sort is compared as a whole value, so a second sort key or the longer object form is
  // refused too, as is a missing sort.
  if (body.value("sort", json()) != json::parse(R"([{"_shard_doc":"asc"}])")) {
    esError(res, 400, "illegal_argument_exception", "the sandbox sorts by _shard_doc only");
    return;
  }
  // Without a whole-number size the page holds 10 hits. A size of 0 gives no hits but still the
  // total.
  const long size =
      body.contains("size") && body["size"].is_number_integer() ? body["size"].get<long>() : 10;
  long first = 0;
  if (body.contains("search_after")) {
    const json& after = body["search_after"];
    if (!after.is_array() || after.size() != 1 || !after[0].is_number_integer()) {
      esError(res, 400, "illegal_argument_exception", "search_after must be the last sort values");
      return;
    }
    // The sort value of a hit is its position in the id list, so the next page starts one further
    // on. With a size of 2, the first page ends at sort value 1, and search_after [1] starts at
    // position 2.
    first = after[0].get<long>() + 1;
  }
  json hits = json::array();
  const std::vector<std::string>& ids = pit->second.ids;
  // The lower bound keeps a negative search_after from indexing before the list. A start past the
  // end gives an empty page, which tells the client it has read everything.
  for (long at = std::max(0L, first); at < static_cast<long>(ids.size()) && at < first + size;
       ++at) {
    hits.push_back({{"_index", pit->second.index},
                    {"_id", ids[static_cast<size_t>(at)]},
                    {"_score", nullptr},
                    {"sort", json::array({at})}});
  }
  // The total counts all the ids held by the point in time, not the hits of this page, so it stays
  // the same while paging.
  res.set_content(json{{"pit_id", pit->first},
                       {"took", 1},
                       {"timed_out", false},
                       {"hits",
                        {{"total", {{"value", ids.size()}, {"relation", "eq"}}},
                         {"max_score", nullptr},
                         {"hits", std::move(hits)}}}}
                      .dump(),
                  "application/json; charset=UTF-8");
}

// DELETE /_pit with {"id": ...}.
void releasePointInTime(SandboxState& st, const httplib::Request& req, httplib::Response& res) {
  const json body = json::parse(req.body, nullptr, false);
  const std::string id = body.is_object() && body.contains("id") && body["id"].is_string()
                             ? body["id"].get<std::string>()
                             : std::string();
  // A malformed body leaves the id empty, and openPointInTime never makes an empty id, so it ends
  // as "not found" like an unknown one. Releasing the same id twice gives 200 and then 404.
  const bool freed = st.pits.erase(id) != 0;
  res.status = freed ? 200 : 404;
  res.set_content(json{{"succeeded", freed}, {"num_freed", freed ? 1 : 0}}.dump(),
                  "application/json; charset=UTF-8");
}

}  // namespace

// The checks run in a fixed order: credentials, path, method, then parameters. A request wrong in
// several ways gets the first answer, so an unknown path with bad credentials is a 401 and not a
// 404.
void handleRegistrar(SandboxState& st, const httplib::Request& req, httplib::Response& res,
                     const std::string& path) {
  const std::string auth = req.get_header_value("Authorization");
  if (auth != "Apikey " + st.opt.apiKey && auth != "Bearer " + st.opt.gandiPat) {
    gandiError(res, 401, "HTTPUnauthorized", "Unauthorized",
               "The server could not verify that you authorized to access the document you "
               "requested. Either you supplied the wrong credentials (e.g., bad api key), or your "
               "access token has expired");
    return;
  }
  // The list name is also the key into both the raw answers and the records, so a new route needs
  // the same name there. Left empty, it means that no route matched.
  std::string list;
  if (path == "/v5/domain/domains") list = "domain/domains";
  if (path == "/v5/certificate/issued-certs") list = "certificate/issued-certs";
  if (list.empty()) {
    gandiError(res, 404, "HTTPNotFound", "Not Found",
               "The requested URL was not found on the server. If you entered the URL manually "
               "please check your spelling and try again.");
    return;
  }
  if (req.method != "GET") {
    gandiError(res, 405, "HTTPMethodNotAllowed", "Method Not Allowed",
               "The method is not allowed for the requested URL.");
    return;
  }
  // A raw answer replaces everything below: it is sent as it is, with no paging, no check of the
  // page parameters and no Total-Count header.
  if (auto raw = st.registrarRaw.find(list); raw != st.registrarRaw.end()) {
    res.set_content(raw->second, kGandiJson);
    return;
  }
  long perPage = 0;
  long page = 0;
  if (!positiveParam(req, "per_page", 100, perPage) || !positiveParam(req, "page", 1, page)) {
    gandiError(res, 400, "HTTPBadRequest", "Bad Request",
               "page and per_page must be integers greater than or equal to 1");
    return;
  }
  const std::vector<json>& records = st.registrarRecords[list];
  std::string body = "[";
  long total = static_cast<long>(records.size());
  // Guard the multiplication: a huge page is simply past the end.
  if (page - 1 < total / perPage + 1) {
    long first = (page - 1) * perPage;
    for (long i = first; i < total && i < first + perPage; ++i) {
      if (i != first) body += ',';
      body += records[i].dump();
    }
  }
  body += ']';
  // The header gives the number of records in the whole list, even for a page past the end, so a
  // client can work out how many pages there are.
  res.set_header("Total-Count", std::to_string(total));
  res.set_content(body, kGandiJson);
}

// Credentials come before any routing. The fixed routes are then tried before the general
// /<index>/_doc/<id> form, and each branch returns once it has answered.
void handleIndex(SandboxState& st, const httplib::Request& req, httplib::Response& res,
                 const std::string& path) {
  const std::string auth = req.get_header_value("Authorization");
  // The result is kept, not just tested, because the _authenticate answer below differs between an
  // API key and a user.
  const bool apiKey = auth == "ApiKey " + base64(st.opt.esApiKeyId + ":" + st.opt.esApiKey);
  if (!apiKey && auth != "Basic " + base64(st.opt.esUser + ":" + st.opt.esPassword)) {
    std::string reason;
    if (auth.empty()) {
      reason = "missing authentication token for REST request [" + path + "]";
    } else if (auth.rfind("ApiKey ", 0) == 0) {
      reason =
          "unable to authenticate with provided credentials and anonymous access is not allowed "
          "for this request";
    } else {
      reason =
          "unable to authenticate user [" + st.opt.esUser + "] for REST request [" + path + "]";
    }
    // The challenge is given twice, inside the error body and as a real response header, because
    // clients may read either.
    esError(res, 401, "security_exception", reason,
            {{"header", {{"WWW-Authenticate", "Basic realm=\"security\" charset=\"UTF-8\""}}}});
    res.set_header("WWW-Authenticate", "Basic realm=\"security\" charset=\"UTF-8\"");
    return;
  }
  // The index name must be one non-empty segment: the second slash has to be the one that starts
  // the suffix. "/a/_bulk" has 8 characters and gives "a", while "//_bulk" and "/a/b/_bulk" do not
  // match. The bare "/_bulk" has no default index, so its actions name their own.
  if (path == "/_bulk" || (path.size() > 7 && path.compare(path.size() - 6, 6, "/_bulk") == 0 &&
                           path.find('/', 1) == path.size() - 6)) {
    bulk(st, req, res, path == "/_bulk" ? std::string() : path.substr(1, path.size() - 7));
    return;
  }
  // This has to come before the next test, which needs an index in front of "/_pit"; releasing a
  // point in time names only its id.
  if (path == "/_pit" && req.method == "DELETE") {
    releasePointInTime(st, req, res);
    return;
  }
  if (path.size() > 5 && path.compare(path.size() - 5, 5, "/_pit") == 0 &&
      path.find('/', 1) == path.size() - 5) {
    openPointInTime(st, req, res, path.substr(1, path.size() - 6));
    return;
  }
  if (path == "/_search") {
    searchPointInTime(st, req, res);
    return;
  }
  // POST /<index>/_mget {"ids":[...]}: one element per id, in order, found or not.
  if (path.size() > 7 && path.compare(path.size() - 6, 6, "/_mget") == 0 &&
      path.find('/', 1) == path.size() - 6) {
    mget(st, req, res, path.substr(1, path.size() - 7));
    return;
  }
  // The credentials check of a cluster with security on: who the caller is, nothing touched.
  if (path == "/_security/_authenticate" && req.method == "GET") {
    json body = {{"username", st.opt.esUser},
                 {"roles", json::array({"gandi_writer"})},
                 {"full_name", nullptr},
                 {"email", nullptr},
                 {"metadata", json::object()},
                 {"enabled", true},
                 {"authentication_realm", {{"name", "default_native"}, {"type", "native"}}},
                 {"lookup_realm", {{"name", "default_native"}, {"type", "native"}}},
                 {"authentication_type", "realm"}};
    // An API key authenticates as its owner, through the key's own realm.
    if (apiKey) {
      // The key's answer is made by overwriting parts of the user's answer, so the username stays
      // that of the owner.
      body["roles"] = json::array();
      body["authentication_realm"] = {{"name", "_es_api_key"}, {"type", "_es_api_key"}};
      body["lookup_realm"] = body["authentication_realm"];
      body["authentication_type"] = "api_key";
      body["api_key"] = {{"id", st.opt.esApiKeyId}, {"name", "quillmere"}};
    }
    res.set_content(body.dump(), "application/json; charset=UTF-8");
    return;
  }
  // path is "/<index>/_doc/<id>", id still percent-encoded.
  size_t slash = path.find('/', 1);
  // For "/a/_doc/x" the second slash is at 2, and one character from position 1 gives "a". Without
  // a second slash the rest of the path is taken, and the isDoc test then refuses the request.
  std::string indexName = path.substr(1, slash == std::string::npos ? slash : slash - 1);
  bool isDoc = slash != std::string::npos && path.compare(slash, 6, "/_doc/") == 0;
  // Decoding comes after the path has been split, so an encoded slash stays part of the id:
  // "a%2Fb" becomes "a/b" and does not add a segment.
  std::string id = isDoc ? percentDecode(path.substr(slash + 6)) : std::string();
  if (!isDoc || indexName.empty()) {
    res.status = 400;
    res.set_content(
        json{{"error", "no handler found for uri [" + path + "] and method [" + req.method + "]"},
             {"status", 400}}
            .dump(),
        "application/json; charset=UTF-8");
    return;
  }
  if (id.empty() || (req.method != "PUT" && req.method != "GET" && req.method != "DELETE")) {
    res.status = 405;
    res.set_content(json{{"error", "Incorrect HTTP method for uri [" + path + "] and method [" +
                                       req.method + "], allowed: [POST]"},
                         {"status", 405}}
                        .dump(),
                    "application/json; charset=UTF-8");
    return;
  }
  if (req.method == "DELETE") {
    const bool found = deleteDocument(st, indexName, id);
    res.status = found ? 200 : 404;
    res.set_content(json{{"_index", indexName},
                         {"_id", id},
                         {"_version", 1},
                         {"result", found ? "deleted" : "not_found"},
                         {"_shards", {{"total", 2}, {"successful", 1}, {"failed", 0}}},
                         {"_seq_no", st.indexSeqNo++},
                         {"_primary_term", 1}}
                        .dump(),
                    "application/json; charset=UTF-8");
    return;
  }
  auto& docs = st.index[indexName];
  if (req.method == "GET") {
    auto it = docs.find(id);
    // "found" is sent for a missing document too, with status 404 and without _version and
    // _source, so a client can tell it from a routing error.
    json body = {{"_index", indexName}, {"_id", id}, {"found", it != docs.end()}};
    if (it != docs.end()) {
      body["_version"] = it->second.version;
      body["_source"] = it->second.doc;
    }
    res.status = it != docs.end() ? 200 : 404;
    res.set_content(body.dump(), "application/json; charset=UTF-8");
    return;
  }
  // The body is validated before storeDocument is called, so a refused write neither creates an
  // entry nor raises a version.
  json doc = json::parse(req.body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) {
    esError(res, 400, "mapper_parsing_exception", "failed to parse",
            {{"caused_by",
              {{"type", "not_x_content_exception"},
               {"reason",
                "Compressor detection can only be called on some xcontent bytes or compressed "
                "xcontent bytes"}}}});
    return;
  }
  bool created = false;
  json body = storeDocument(st, indexName, id, req.body, std::move(doc), created);
  res.status = created ? 201 : 200;
  // The id is taken from the path again, still encoded, because the decoded one could hold
  // characters that are not allowed in a header or a URL.
  res.set_header("Location", "/" + indexName + "/_doc/" + path.substr(slash + 6));
  res.set_content(body.dump(), "application/json; charset=UTF-8");
}

namespace {

// True for a path with a "workflows" segment followed later by a "triggers" one.
bool isWorkflowPath(const std::string& path) {
  // The second search starts at the closing slash of "/workflows/", at offset 10, because that
  // slash may also open "/triggers/". So "/workflows/triggers/x" matches, while a "triggers"
  // segment before "workflows" does not.
  const size_t workflows = path.find("/workflows/");
  return workflows != std::string::npos &&
         path.find("/triggers/", workflows + 10) != std::string::npos;
}

// An error answer in the Logic Apps shape: {"error":{"code":...,"message":...}}.
void workflowError(httplib::Response& res, int status, const std::string& code,
                   const std::string& message) {
  res.status = status;
  res.set_content(json{{"error", {{"code", code}, {"message", message}}}}.dump(),
                  "application/json; charset=utf-8");
}

// What is wrong with the envelope a Workflows webhook takes, or "" when nothing is.
std::string envelopeFault(const json& message) {
  // The checks go from the outside in, and each one makes the accesses of the next possible, so
  // their order must be kept. Only the first fault is reported.
  if (!message.is_object()) return "the request body is not a JSON object";
  if (!message.contains("type") || message["type"] != "message") {
    return "the property 'type' must be 'message'";
  }
  if (!message.contains("attachments") || !message["attachments"].is_array() ||
      message["attachments"].size() != 1) {
    return "the property 'attachments' must hold exactly one attachment";
  }
  const json& attachment = message["attachments"][0];
  if (!attachment.is_object() || !attachment.contains("contentType") ||
      attachment["contentType"] != "application/vnd.microsoft.card.adaptive") {
    return "the attachment's 'contentType' must be 'application/vnd.microsoft.card.adaptive'";
  }
  if (!attachment.contains("content") || !attachment["content"].is_object()) {
    return "the attachment has no 'content' object";
  }
  const json& card = attachment["content"];
  if (!card.contains("type") || card["type"] != "AdaptiveCard") {
    return "the content's 'type' must be 'AdaptiveCard'";
  }
  if (!card.contains("body") || !card["body"].is_array()) {
    return "the card has no 'body' array";
  }
  return "";
}

// A Workflows (Power Automate) webhook: the signature in the query lets the post in, the
// envelope of an Adaptive Card is checked, and the acceptance is 202 with an empty body.
void handleWorkflow(SandboxState& st, const httplib::Request& req, httplib::Response& res) {
  if (req.method != "POST") {
    workflowError(res, 405, "TriggerRequestMethodNotValid",
                  "The HTTP method for this request is not valid: expected 'Post' and actual '" +
                      req.method + "'.");
    return;
  }
  // The signature and its two companions stand for the credentials of the trigger.
  if (!req.has_param("sig") || !req.has_param("sp") || !req.has_param("sv")) {
    workflowError(res, 401, "DirectApiAuthorizationRequired",
                  "The request must be authenticated only by Shared Access scheme.");
    return;
  }
  if (req.get_param_value("sig") != st.opt.workflowSig) {
    workflowError(res, 401, "DirectApiInvalidAuthorizationSignature",
                  "The provided authorization signature is invalid.");
    return;
  }
  if (!req.has_param("api-version")) {
    workflowError(res, 400, "MissingApiVersionParameter",
                  "The api-version query parameter (?api-version=) is required for all requests.");
    return;
  }
  json message = json::parse(req.body, nullptr, false);
  // The discarded case is told apart first, because envelopeFault would report text that does not
  // parse as merely not an object.
  const std::string fault =
      message.is_discarded() ? "the request body is not JSON" : envelopeFault(message);
  if (!fault.empty()) {
    workflowError(res, 400, "InvalidRequestContent", "Adaptive Card message expected: " + fault);
    return;
  }
  // Only a message that passed every check is recorded, so what is kept in workflowMessages always
  // has one attachment whose card has a body array.
  st.workflowMessages.push_back(std::move(message));
  res.status = 202;
}

}  // namespace

// The path alone decides between the two kinds of webhook. They keep their messages in separate
// lists and accept differently: 202 with no body for a workflow, 200 with the text "1" here.
void handleWebhook(SandboxState& st, const httplib::Request& req, httplib::Response& res,
                   const std::string& path) {
  if (isWorkflowPath(path)) {
    handleWorkflow(st, req, res);
    return;
  }
  if (req.method != "POST") {
    res.status = 405;
    res.set_content("", "text/plain; charset=utf-8");
    return;
  }
  json message = json::parse(req.body, nullptr, false);
  // The presence test comes first because a subscript on a json that is not const would add the
  // missing key to the message that is stored later. An empty text counts as absent, so {"text":
  // ""} alone is refused.
  auto isText = [&](const char* key) {
    return message.contains(key) && message[key].is_string() &&
           !message[key].get_ref<const std::string&>().empty();
  };
  // The object tests must come before the isText calls, which subscript the message by key.
  if (message.is_discarded() || !message.is_object() ||
      !(isText("text") || isText("title") || isText("summary"))) {
    res.status = 400;
    res.set_content("Summary or Text is required.", "text/plain; charset=utf-8");
    return;
  }
  st.webhook.push_back(std::move(message));
  res.set_content("1", "text/plain; charset=utf-8");
}

// The decoding is lenient and makes one pass. A '%' without two hex digits after it is kept as it
// is, '+' is not turned into a space, and "%2541" gives "%41", not "A".
std::string percentDecode(const std::string& s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // The bound keeps both digits inside the string: "%41" has size 3, and at i = 0 the test 2 < 3
    // holds, while "%4" is copied unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Every 3 bytes become 4 characters of 6 bits each, and one or two bytes left over are padded with
// '=' to a full group, so "M" gives "TQ==" and "Ma" gives "TWE=".
std::string base64(const std::string& in) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // The division rounds up to whole groups: 4 bytes give (4 + 2) / 3 = 2 groups, hence 8
  // characters.
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  // The bound is written as an addition because size() - 2 would wrap round for inputs shorter
  // than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would otherwise become
    // negative and spoil the bits of its neighbours.
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) |
                 (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // At most two bytes are left here. An input whose length is a multiple of 3, the empty one
  // included, takes neither branch and gets no padding.
  if (i + 1 == in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    unsigned v =
        (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// Each input character is looked at once and the output is never read again, so the '&' of an
// entity just written is not escaped a second time: "<&" gives "&lt;&amp;". Text that is already
// escaped would be escaped again, so call it once per value.
std::string xmlEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      // The apostrophe passes unchanged, so the result fits element text and attributes in double
      // quotes, not attributes in single quotes.
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace fakes
