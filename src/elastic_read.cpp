// What the index already holds: documents read with _mget before the run writes them.
#include "elastic_read.hpp"

#include "lib.hpp"
#include "messages.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/retry.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <unordered_set>

namespace quillmere {

namespace {

using platform::JsonCursor;
using platform::JsonKind;

// The text of the value at the cursor, which moves past it, without the blanks after it.
std::string_view valueText(JsonCursor& c) {
  // The result is a view into the text the cursor walks, so it lives only as long as that text.
  // The value's length is known only once skip has moved the cursor, hence the start is noted
  // first.
  const char* const start = c.rest().data();
  c.skip();
  std::string_view text(start, static_cast<std::size_t>(c.rest().data() - start));
  // Only blanks at the end go: `{"a": 1} ` becomes `{"a": 1}`, with the space inside kept.
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Whether a refused answer says the index does not exist yet.
bool indexNotFound(const platform::HttpResponse& response) {
  // The status alone does not settle it: a 404 whose body is not JSON, or names another error
  // type, gives false and is left to the caller's ordinary failure path.
  if (response.status != 404 || !platform::checkJson(response.body).ok()) return false;
  JsonCursor c(response.body);
  if (c.kind() != JsonKind::Object) return false;
  std::string scratch;
  std::string type;
  c.forEachMember(scratch, [&](std::string_view key) {
    // The nested walk takes the same scratch, so key is used only before it starts. An error given
    // as plain text leaves type empty, which gives false.
    if (key != "error" || c.kind() != JsonKind::Object) return;
    c.forEachMember(scratch, [&](std::string_view member) {
      if (member == "type" && c.kind() == JsonKind::Text) c.readText(type);
    });
  });
  return type == "index_not_found_exception";
}

std::string idsBody(std::span<const std::string_view> ids) {
  std::string body = "{\"ids\":[";
  for (const std::string_view id : ids) {
    // The body ends in '[' only before the first id, as each id added ends in a quote: a and b
    // give {"ids":["a","b"]}.
    if (body.back() != '[') body += ',';
    platform::appendJsonString(body, id);
  }
  body += "]}";
  return body;
}

}  // namespace

// A document that is not found, failed or has no source is left out without an error, and an
// answer without docs gives an empty result. A docs member or an entry of the wrong kind fails the
// whole answer, and nothing read so far is returned.
platform::Result<StoredDocuments> decodeMgetAnswer(std::string_view body,
                                                   std::span<const std::string_view> ids) {
  if (platform::Result<std::size_t> checked = platform::checkJson(body); !checked.ok()) {
    return platform::Failure{std::move(checked.error)};
  }
  JsonCursor c(body);
  if (c.kind() != JsonKind::Object) return platform::Failure{"mget response is no object"};
  // Holds views of the caller's ids, not copies, which is enough because the set ends with this
  // call.
  const std::unordered_set<std::string_view> asked(ids.begin(), ids.end());
  StoredDocuments stored;
  std::string scratch;
  std::string id;
  std::optional<std::string> error;
  c.forEachMember(scratch, [&](std::string_view key) {
    if (key != "docs") return true;
    if (c.kind() != JsonKind::Array) {
      error = "mget response docs is no array";
      return false;
    }
    stored.clear();  // a repeated member counts with its last value
    return c.forEachElement([&] {
      if (c.kind() != JsonKind::Object) {
        error = "mget response doc is no object";
        return false;
      }
      // id is shared by all entries: without this, an entry lacking _id would be stored under the
      // previous one's.
      id.clear();
      bool found = false;
      bool failed = false;
      std::string_view source;
      // Members may come in any order, so they are only collected here and judged together after
      // the walk.
      c.forEachMember(scratch, [&](std::string_view member) {
        const JsonKind kind = c.kind();
        if (member == "_id" && kind == JsonKind::Text) {
          c.readText(id);
        } else if (member == "found" && kind == JsonKind::Boolean) {
          found = c.readBoolean();
        } else if (member == "error") {
          // The kind is not looked at: even a null error marks the entry as failed.
          failed = true;
        } else if (member == "_source" && kind == JsonKind::Object) {
          source = valueText(c);
        }
      });
      if (found && !failed && !source.empty() && asked.contains(id)) {
        // The source is still a view into body, so it is copied here. When an id comes twice in
        // one answer, the later entry wins.
        stored.insert_or_assign(id, std::string(source));
      }
      return true;
    });
  });
  if (error) return platform::Failure{std::move(*error)};
  return stored;
}

// An id absent from the result is not proof that the index lacks it: its answer may have been
// unreadable. Other failures of a request are left to bodyOrExit.
StoredDocuments readStoredDocuments(const std::string& ElasticURL, std::string_view Authorization,
                                    std::string_view index, std::span<const std::string_view> ids) {
  StoredDocuments stored;
  std::string url = ElasticURL;
  url.append("/").append(platform::escapePathSegment(index)).append("/_mget");
  // Reads are safe to overlap: a window of them goes side by side, then is read in order, so
  // the answers held at once stay a window's.
  std::vector<platform::HttpRequest> requests;
  // If the window were 4 and the chunk 2, 5 ids would make one window with two requests of 2 ids,
  // then one with a single request of 1.
  for (std::size_t start = 0; start < ids.size(); start += indexReadWindow) {
    const std::span<const std::string_view> windowIds =
        ids.subspan(start, std::min(indexReadWindow, ids.size() - start));
    requests.clear();
    for (std::size_t first = 0; first < windowIds.size(); first += indexReadChunk) {
      requests.push_back(indexRequest(
          "POST", url,
          idsBody(windowIds.subspan(first, std::min(indexReadChunk, windowIds.size() - first))),
          Authorization));
    }
    std::vector<platform::Result<platform::HttpResponse>> answers =
        platform::httpSendAllRetrying(requests, platform::Repeat::Safe, indexReadsInFlight);
    for (std::size_t i = 0; i < answers.size(); ++i) {
      // Cuts the window exactly as the loop that built the requests did, so answer i is checked
      // against the ids request i asked for. The two must change together.
      const std::size_t first = i * indexReadChunk;
      const std::span<const std::string_view> chunk =
          windowIds.subspan(first, std::min(indexReadChunk, windowIds.size() - first));
      // Has to come before bodyOrExit, which takes the answer over and treats a refused status as
      // fatal. Without the index no later window could find anything, so the reading stops here.
      if (answers[i].ok() && indexNotFound(*answers[i].value)) return stored;
      const std::string answer = bodyOrExit("POST", url, std::move(answers[i]));
      platform::Result<StoredDocuments> read = decodeMgetAnswer(answer, chunk);
      if (!read.ok()) {
        platform::logFormat(platform::LogPriority::Warning, messages::kMgetUnreadable,
                            {platform::urlWithoutPassword(url), read.error});
        // An unreadable answer costs only its own chunk; the other answers still count.
        continue;
      }
      // merge keeps the entry already present, so an id asked for in two chunks keeps its first
      // document.
      stored.merge(*read.value);
    }
  }
  return stored;
}

}  // namespace quillmere
