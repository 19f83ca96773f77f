// The index writer of the batched mode: many documents in one bulk request.
#include "elastic_bulk.hpp"

#include "lib.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"

namespace quillmere {

namespace {

namespace jd = platform::json_detail;

// Calls onMember(key) for each member of the checked object at c, with c at the member's
// value; onMember moves c past the value. Leaves c past the object.
template <class OnMember>
void forEachMember(jd::Cursor& c, std::string& scratch, OnMember&& onMember) {
  jd::skipLiteral(c, 1);  // '{'
  while (*c.p == '"') {
    onMember(jd::readKey(c, scratch));
    if (*c.p == ',') jd::skipLiteral(c, 1);
  }
  jd::skipLiteral(c, 1);  // '}'
}

std::string kindError(std::string_view what, const jd::Cursor& c, std::string_view wanted) {
  std::string text = "bulk response";
  if (!what.empty()) text.append(" ").append(what);
  return text.append(" is a JSON ").append(jd::kindAt(c)).append(", not ").append(wanted);
}

// Reads the members of one item's action object at c into item.
void readItem(jd::Cursor& c, BulkItem& item, std::string& scratch) {
  std::string got;
  forEachMember(c, scratch, [&](std::string_view key) {
    if (key == "_index" && *c.p == '"') {
      jd::readString(c, item.index);
    } else if (key == "_id" && *c.p == '"') {
      jd::readString(c, item.id);
    } else if (key == "status" && (*c.p == '-' || (*c.p >= '0' && *c.p <= '9'))) {
      if (!jd::readInteger(c, item.status, got)) item.status = 0;
    } else if (key == "error" && *c.p != 'n') {
      item.error.clear();
      jd::copyCompact(c, item.error, got);
    } else {
      jd::skipValue(c);
    }
  });
}

}  // namespace

std::optional<std::string> decodeBulkAnswer(std::string_view body, std::vector<BulkItem>& items) {
  items.clear();
  std::size_t count = 0;
  if (std::optional<std::string> error = jd::validate(body, count)) return error;
  jd::Cursor c{body.data(), body.data() + body.size()};
  jd::skipBlanks(c);
  if (*c.p != '{') return kindError("", c, "an object");
  std::string scratch;
  std::optional<std::string> error;
  forEachMember(c, scratch, [&](std::string_view key) {
    if (key != "items" || error) {
      jd::skipValue(c);
      return;
    }
    items.clear();  // a repeated member counts with its last value
    if (*c.p != '[') {
      error = kindError("items", c, "an array");
      jd::skipValue(c);
      return;
    }
    jd::skipLiteral(c, 1);
    // After a fault the rest is only skipped, so that the cursor stays on the structure.
    while (*c.p != ']') {
      if (error || *c.p != '{') {
        if (!error) error = kindError("item", c, "an object");
        jd::skipValue(c);
      } else {
        BulkItem& item = items.emplace_back();
        std::size_t actions = 0;
        forEachMember(c, scratch, [&](std::string_view) {
          ++actions;
          if (*c.p == '{' && !error) {
            readItem(c, item, scratch);
            return;
          }
          if (!error) error = kindError("action", c, "an object");
          jd::skipValue(c);
        });
        if (actions != 1 && !error) {
          error = "bulk response item holds " + std::to_string(actions) + " actions, not one";
        }
      }
      if (*c.p == ',') jd::skipLiteral(c, 1);
    }
    jd::skipLiteral(c, 1);
  });
  if (error) items.clear();
  return error;
}

BulkOutcome postBulk(const std::string& ElasticURL, std::string_view ElasticUser,
                     std::string_view ElasticPwd, std::string body, std::size_t documents) {
  const std::string url = ElasticURL + "/_bulk";
  platform::HttpRequest request = jsonRequest("POST", url, std::move(body));
  request.headers.front().second = "application/x-ndjson";
  request.headers.emplace_back("Authorization", "Basic " + basicAuth(ElasticUser, ElasticPwd));
  const std::string answer = bodyOrExit("POST", url, platform::httpSend(request));

  std::vector<BulkItem> items;
  std::optional<std::string> error = decodeBulkAnswer(answer, items);
  if (!error && items.size() != documents) {
    error = "bulk response has " + std::to_string(items.size()) + " items for " +
            std::to_string(documents) + " documents";
  }
  // Which documents were written is unknown: the run cannot go on as if they all were.
  if (error) {
    platform::fatalFormat("Réponse illisible pour la requete POST vers '%v' : %v\n", {url, *error});
  }
  BulkOutcome outcome;
  for (const BulkItem& item : items) {
    if (platform::isSuccessStatus(item.status)) {
      ++outcome.written;
      continue;
    }
    ++outcome.refused;
    platform::logFormat(
        "Erreur pour le document '%v' de l'index '%v' code de retour HTTP : %v %v\n",
        {item.id, item.index, std::to_string(item.status), item.error});
  }
  return outcome;
}

}  // namespace quillmere
