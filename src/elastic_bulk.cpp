// The index writer of the batched mode: many documents in one bulk request.
#include "elastic_bulk.hpp"

#include "lib.hpp"
#include "messages.hpp"
#include "platform/http.hpp"
#include "platform/log.hpp"
#include "platform/retry.hpp"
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

// The lines of each document of a bulk body, in order: its action line, and its source line
// unless it is deleted. Every line ends in "\n", and compact JSON holds no line feed of its own.
std::vector<std::string_view> documentsOf(std::string_view body, bool withSource) {
  std::vector<std::string_view> documents;
  std::size_t at = 0;
  while (at < body.size()) {
    const std::size_t action = body.find('\n', at);
    const std::size_t end =
        action == std::string_view::npos || !withSource ? action : body.find('\n', action + 1);
    const std::size_t next = end == std::string_view::npos ? body.size() : end + 1;
    documents.push_back(body.substr(at, next - at));
    at = next;
  }
  return documents;
}

// A cluster short of capacity refuses items with these: they may go again, alone.
bool isRetriedItem(const BulkItem& item, std::string_view action) {
  return item.action == action && (item.status == 429 || item.status == 503);
}

// One bulk request and its items, one per document, with the answer's Retry-After. A failure
// in transport or on the status, or an answer that is not one item per document, writes its
// lines and ends the process.
std::vector<BulkItem> sendBulk(const std::string& url, const std::string& authorization,
                               std::string body, std::size_t documents, std::string& retryAfter) {
  platform::HttpRequest request = jsonRequest("POST", url, std::move(body));
  request.headers.front().second = "application/x-ndjson";
  request.headers.emplace_back("Authorization", authorization);
  // Every action indexes a document under its own id: sending the body twice writes the same.
  platform::Result<platform::HttpResponse> sent =
      platform::httpSendRetrying(request, platform::Repeat::Safe);
  retryAfter = sent.ok() ? platform::headerValue(*sent.value, "Retry-After").value_or("") : "";
  const std::string answer = bodyOrExit("POST", url, std::move(sent));

  platform::Result<std::vector<BulkItem>> items = decodeBulkAnswer(answer);
  if (items.ok() && items.value->size() != documents) {
    items = platform::Failure{"bulk response has " + std::to_string(items.value->size()) +
                              " items for " + std::to_string(documents) + " documents"};
  }
  // Which documents were written is unknown: the run cannot go on as if they all were.
  if (!items.ok()) {
    platform::fatalFormat(messages::kBulkUnreadable,
                          {platform::urlWithoutPassword(url), items.error});
  }
  return std::move(*items.value);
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

BulkOutcome postBulk(const std::string& ElasticURL, std::string_view Authorization,
                     std::string body, std::size_t documents, std::string_view action) {
  const std::string url = ElasticURL + "/_bulk";
  const std::string authorization(Authorization);
  const platform::RetryPolicy policy = platform::retryPolicy();
  // The body is kept only when its refused items may go again.
  const std::string kept = policy.retries > 0 ? body : std::string();
  std::string retryAfter;
  std::vector<BulkItem> items =
      sendBulk(url, authorization, std::move(body), documents, retryAfter);

  // Each round sends the items refused for want of capacity again, in one request, never the
  // documents already written.
  std::vector<std::string_view> bodies;
  std::vector<std::size_t> again;
  for (int retry = 1; retry <= policy.retries; ++retry) {
    again.clear();
    for (std::size_t i = 0; i < items.size(); ++i) {
      if (isRetriedItem(items[i], action)) again.push_back(i);
    }
    if (again.empty()) break;
    const std::string cause = "code de retour HTTP " + std::to_string(items[again[0]].status) +
                              " pour " + std::to_string(again.size()) + " document(s)";
    if (!platform::pauseBeforeRetry(
            retry, policy, "POST", url,
            retryAfter.empty() ? std::nullopt : std::optional<std::string_view>(retryAfter), cause,
            platform::systemRetryHooks())) {
      break;
    }
    if (bodies.empty()) bodies = documentsOf(kept, action != "delete");
    if (bodies.size() != items.size()) break;  // not a body of one action per document
    std::string resent;
    for (const std::size_t i : again) resent.append(bodies[i]);
    std::vector<BulkItem> answered =
        sendBulk(url, authorization, std::move(resent), again.size(), retryAfter);
    for (std::size_t k = 0; k < again.size(); ++k) items[again[k]] = std::move(answered[k]);
  }

  BulkOutcome outcome;
  for (const BulkItem& item : items) {
    // Every action sent is the one given: any other one in the answer did nothing of ours.
    const bool ours = item.action == action;
    if (ours &&
        (platform::isSuccessStatus(item.status) || (action == "delete" && item.status == 404))) {
      ++outcome.written;
      continue;
    }
    ++outcome.refused;
    const std::string error =
        ours || !item.error.empty() ? item.error : "action " + platform::quoteForLog(item.action);
    platform::logFormat(platform::LogPriority::Warning, messages::kBulkItemRefused,
                        {item.id, item.index, std::to_string(item.status), error});
  }
  return outcome;
}

}  // namespace quillmere
