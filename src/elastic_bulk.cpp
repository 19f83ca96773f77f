// The index writer of the batched mode: many documents in one bulk request.
#include "elastic_bulk.hpp"

#include "lib.hpp"
#include "messages.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/url.hpp"

namespace quillmere {

namespace {

using platform::JsonCursor;
using platform::JsonKind;

std::string kindError(std::string_view what, const JsonCursor& c, std::string_view wanted) {
  std::string text = "bulk response";
  if (!what.empty()) text.append(" ").append(what);
  return text.append(" is a JSON ").append(c.kindName()).append(", not ").append(wanted);
}

// Reads the members of one item's action object at the cursor into item.
void readItem(JsonCursor& c, BulkItem& item, std::string& scratch) {
  std::string working;
  c.forEachMember(scratch, [&](std::string_view key) {
    const JsonKind kind = c.kind();
    if (key == "_index" && kind == JsonKind::Text) {
      c.readText(item.index);
    } else if (key == "_id" && kind == JsonKind::Text) {
      c.readText(item.id);
    } else if (key == "status" && kind == JsonKind::Number) {
      item.status = c.readInteger().value.value_or(0);
    } else if (key == "error" && kind != JsonKind::Null) {
      item.error.clear();
      c.copyCompact(item.error, working);
    }
  });
}

}  // namespace

platform::Result<std::vector<BulkItem>> decodeBulkAnswer(std::string_view body) {
  if (platform::Result<std::size_t> checked = platform::checkJson(body); !checked.ok()) {
    return platform::Failure{std::move(checked.error)};
  }
  JsonCursor c(body);
  if (c.kind() != JsonKind::Object) return platform::Failure{kindError("", c, "an object")};
  std::vector<BulkItem> items;
  std::string scratch;
  std::optional<std::string> error;
  // The walk stops at the first fault.
  c.forEachMember(scratch, [&](std::string_view key) {
    if (key != "items") return true;
    items.clear();  // a repeated member counts with its last value
    if (c.kind() != JsonKind::Array) {
      error = kindError("items", c, "an array");
      return false;
    }
    return c.forEachElement([&] {
      if (c.kind() != JsonKind::Object) {
        error = kindError("item", c, "an object");
        return false;
      }
      BulkItem& item = items.emplace_back();
      std::size_t actions = 0;
      const bool read = c.forEachMember(scratch, [&](std::string_view action) {
        ++actions;
        item.action = action;
        if (c.kind() != JsonKind::Object) {
          error = kindError("action", c, "an object");
          return false;
        }
        readItem(c, item, scratch);
        return true;
      });
      if (read && actions != 1) {
        error = "bulk response item holds " + std::to_string(actions) + " actions, not one";
      }
      return !error;
    });
  });
  if (error) return platform::Failure{std::move(*error)};
  return items;
}

BulkOutcome postBulk(const std::string& ElasticURL, std::string_view ElasticUser,
                     std::string_view ElasticPwd, std::string body, std::size_t documents) {
  const std::string url = ElasticURL + "/_bulk";
  platform::HttpRequest request = jsonRequest("POST", url, std::move(body));
  request.headers.front().second = "application/x-ndjson";
  request.headers.emplace_back("Authorization", "Basic " + basicAuth(ElasticUser, ElasticPwd));
  const std::string answer = bodyOrExit("POST", url, platform::httpSend(request));

  platform::Result<std::vector<BulkItem>> items = decodeBulkAnswer(answer);
  if (items.ok() && items.value->size() != documents) {
    items = platform::Failure{"bulk response has " + std::to_string(items.value->size()) +
                              " items for " + std::to_string(documents) + " documents"};
  }
  // Which documents were written is unknown: the run cannot go on as if they all were.
  if (!items.ok()) {
    platform::fatalFormat(messages::kBulkUnreadable, {url, items.error});
  }
  BulkOutcome outcome;
  for (const BulkItem& item : *items.value) {
    // Every action sent is an index: any other one in the answer wrote nothing of ours.
    const bool indexed = item.action == "index";
    if (indexed && platform::isSuccessStatus(item.status)) {
      ++outcome.written;
      continue;
    }
    ++outcome.refused;
    const std::string error = indexed || !item.error.empty()
                                  ? item.error
                                  : "action " + platform::quoteForLog(item.action);
    platform::logFormat(messages::kBulkItemRefused,
                        {item.id, item.index, std::to_string(item.status), error});
  }
  return outcome;
}

}  // namespace quillmere
