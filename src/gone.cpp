// The last step of a pass with QUILLMERE_GONE on: what the registrar no longer lists, found,
// guarded, then removed or marked.
#include "gone.hpp"

#include "elastic_bulk.hpp"
#include "lib.hpp"
#include "messages.hpp"
#include "platform/http.hpp"
#include "platform/json.hpp"
#include "platform/log.hpp"
#include "platform/retry.hpp"
#include "platform/url.hpp"

#include <algorithm>

namespace quillmere {

namespace sf = platform::salesforce;

namespace {

using platform::JsonCursor;
using platform::JsonKind;

// Ids read per page of the index listing.
constexpr std::string_view kListingPage = "1000";
// How long the index keeps the point in time between two pages.
constexpr std::string_view kKeepAlive = "1m";

// The checked answer at a cursor, or the end of the process: what the listing missed is unknown.
JsonCursor readable(const std::string& url, const std::string& body) {
  if (platform::Result<std::size_t> checked = platform::checkJson(body); !checked.ok()) {
    platform::fatalFormat(messages::kBulkUnreadable,
                          {platform::urlWithoutPassword(url), checked.error});
  }
  JsonCursor c(body);
  if (c.kind() != JsonKind::Object) {
    platform::fatalFormat(messages::kBulkUnreadable,
                          {platform::urlWithoutPassword(url), "the answer is no JSON object"});
  }
  return c;
}

// One page of the listing: the new point in time's id when the cluster gives one, each hit's
// id, and the sort values of the last hit, as compact JSON.
struct ListingPage {
  std::string pit;
  std::vector<std::string> ids;
  std::string after;
};

ListingPage readListingPage(const std::string& url, const std::string& body) {
  ListingPage page;
  JsonCursor c = readable(url, body);
  std::string scratch;
  std::string working;
  c.forEachMember(scratch, [&](std::string_view key) {
    if (key == "pit_id" && c.kind() == JsonKind::Text) return c.readText(page.pit);
    if (key != "hits" || c.kind() != JsonKind::Object) return;
    c.forEachMember(scratch, [&](std::string_view inner) {
      if (inner != "hits" || c.kind() != JsonKind::Array) return;
      c.forEachElement([&] {
        if (c.kind() != JsonKind::Object) return;
        std::string id;
        std::string sort;
        c.forEachMember(scratch, [&](std::string_view member) {
          if (member == "_id" && c.kind() == JsonKind::Text) c.readText(id);
          if (member == "sort" && c.kind() == JsonKind::Array) c.copyCompact(sort, working);
        });
        page.ids.push_back(std::move(id));
        page.after = std::move(sort);
      });
    });
  });
  return page;
}

// The ids of the index's documents the registrar does not list. An index that does not exist
// holds none.
std::vector<std::string> unlistedDocuments(const Settings& settings, std::string_view index,
                                           const std::string& authorization,
                                           const std::unordered_set<std::string_view>& listed) {
  std::vector<std::string> unlisted;
  std::string url = settings.esURL + "/" + platform::escapePathSegment(index) +
                    "/_pit?keep_alive=" + std::string(kKeepAlive);
  platform::Result<platform::HttpResponse> opened =
      sendIndexRequest("POST", url, std::nullopt, authorization);
  if (opened.ok() && opened.value->status == 404) return unlisted;
  const std::string openBody = bodyOrExit("POST", url, std::move(opened));
  std::string pit;
  std::string scratch;
  JsonCursor c = readable(url, openBody);
  c.forEachMember(scratch, [&](std::string_view key) {
    if (key == "id" && c.kind() == JsonKind::Text) c.readText(pit);
  });

  url = settings.esURL + "/_search";
  std::string after;
  for (;;) {
    std::string body = "{\"size\":";
    body.append(kListingPage).append(",\"_source\":false,\"pit\":{\"id\":");
    platform::appendJsonString(body, pit);
    body.append(",\"keep_alive\":\"").append(kKeepAlive).append("\"},");
    body.append("\"sort\":[{\"_shard_doc\":\"asc\"}]");
    if (!after.empty()) body.append(",\"search_after\":").append(after);
    body += '}';
    ListingPage page = readListingPage(
        url, bodyOrExit("POST", url, sendIndexRequest("POST", url, body, authorization)));
    if (!page.pit.empty()) pit = std::move(page.pit);
    if (page.ids.empty()) break;
    // A page that gives no place to go on from would list the same page for ever.
    if (page.after.empty() || page.after == after) {
      platform::fatalFormat(messages::kBulkUnreadable, {platform::urlWithoutPassword(url),
                                                        "a page of hits without new sort values"});
    }
    for (std::string& id : page.ids) {
      if (!listed.contains(id)) unlisted.push_back(std::move(id));
    }
    after = std::move(page.after);
  }
  // The cluster lets a point in time go by itself after its keep-alive: a failed release costs
  // nothing more.
  std::string release = "{\"id\":";
  platform::appendJsonString(release, pit);
  release += '}';
  (void)sendIndexRequest("DELETE", settings.esURL + "/_pit", std::move(release), authorization);
  return unlisted;
}

void turnTo(const GoneInputs& inputs, Service service) {
  if (inputs.run != nullptr) enterService(*inputs.run, service);
}

bool marked(const SfRecord& record, std::string_view field) {
  return sf::fieldJson(record, field) == std::optional<std::string_view>("true");
}

// Deletes the records of the ids, one call each or one collections call: per id, whether it is
// gone now (deleted, or deleted already). A refusal writes its lines.
std::vector<platform::Status> deleteChunk(SfSession& session, std::string_view object,
                                          const std::vector<std::string>& ids, bool batched) {
  std::vector<platform::Status> statuses(ids.size());
  if (!batched) {
    const platform::Result<sf::Removal> removed = sf::deleteRecord(session, object, ids[0]);
    if (!removed.ok()) statuses[0] = platform::Failure{removed.error};
  } else {
    const platform::Result<std::vector<sf::SaveResult>> results = sf::deleteRecords(session, ids);
    for (std::size_t k = 0; k < ids.size(); ++k) {
      if (!results.ok()) {
        statuses[k] = platform::Failure{results.error};
        continue;
      }
      const sf::SaveResult& result = (*results.value)[k];
      if (result.success || result.gone) continue;
      platform::logLine(platform::LogPriority::Warning,
                        {sf::kClientTag, messages::kClientUnsuccessful, result.errors});
      statuses[k] = platform::Failure{result.errors};
    }
  }
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (statuses[k].ok()) continue;
    platform::logLine(platform::LogPriority::Warning, {messages::kGoneDeleteRefused, ids[k]});
    logRefusal(session);
  }
  return statuses;
}

// Sets the mark on the records of the ids, as updates of that field alone: per id, whether
// Salesforce took it. A refusal writes the pass's update lines.
std::vector<platform::Status> markChunk(SfSession& session, const SfPass& crm,
                                        std::string_view field, const std::vector<std::string>& ids,
                                        bool batched) {
  std::vector<SfRecord> marks;
  marks.reserve(ids.size());
  for (const std::string& id : ids) {
    SfRecord& update = marks.emplace_back(sf::makeRecord(session, crm.object));
    sf::setField(update, "Id", id);
    sf::setField(update, field, true);
  }
  if (batched) return sfUpdateBatch(session, marks, crm.updateRefused);
  std::vector<platform::Status> statuses{sfUpdate(marks[0])};
  if (!statuses[0].ok()) {
    platform::logLine(platform::LogPriority::Warning, {crm.updateRefused, ids[0]});
    logRefusal(session);
  }
  return statuses;
}

// The CRM records of the plan, deleted or marked, one call each or in collections calls of
// 200; gives the ExternalId__c of each record now gone or marked.
std::vector<std::string> removeCrmRecords(const GonePlan& plan, const GoneInputs& inputs,
                                          const Settings& settings, SfSession& session) {
  std::vector<std::string> done;
  const bool batched = settings.batchSize > 0;
  const std::size_t chunkSize = batched ? sf::kCollectionLimit : 1;
  std::vector<std::string> ids;
  for (std::size_t first = 0; first < plan.records.size(); first += chunkSize) {
    const auto chunk =
        std::span(plan.records).subspan(first, std::min(chunkSize, plan.records.size() - first));
    ids.clear();
    for (const SfRecord* record : chunk) ids.push_back(sf::recordId(*record));
    const std::vector<platform::Status> statuses =
        settings.gone == GoneMode::Mark
            ? markChunk(session, inputs.crm, settings.goneField, ids, batched)
            : deleteChunk(session, inputs.crm.object, ids, batched);
    for (std::size_t k = 0; k < chunk.size(); ++k) {
      if (statuses[k].ok()) done.push_back(sf::fieldText(*chunk[k], "ExternalId__c"));
    }
  }
  return done;
}

// The index documents of the plan, one DELETE each or bulk delete actions in chunks of 200.
// A document already gone is no failure.
void removeDocuments(const GonePlan& plan, const GoneInputs& inputs, const Settings& settings,
                     const std::string& authorization) {
  if (settings.batchSize == 0) {
    for (const std::string& id : plan.documents) {
      const std::string url = settings.esURL + "/" + std::string(inputs.esIndex) + "/_doc/" +
                              platform::escapePathSegment(id);
      platform::Result<platform::HttpResponse> sent =
          sendIndexRequest("DELETE", url, std::nullopt, authorization);
      if (sent.ok() && sent.value->status == 404) continue;
      bodyOrExit("DELETE", url, std::move(sent));
    }
    return;
  }
  for (std::size_t first = 0; first < plan.documents.size(); first += maxBatchSize) {
    const std::size_t end = std::min(plan.documents.size(), first + maxBatchSize);
    std::string body;
    for (std::size_t i = first; i < end; ++i) {
      body += "{\"delete\":{\"_index\":";
      platform::appendJsonString(body, inputs.esIndex);
      body += ",\"_id\":";
      platform::appendJsonString(body, plan.documents[i]);
      body += "}}\n";
    }
    const BulkOutcome deleted =
        postBulk(settings.esURL, authorization, std::move(body), end - first, "delete");
    if (deleted.refused > 0) printHelpError();
  }
}

}  // namespace

GonePlan planGone(const GoneInputs& inputs, const Settings& settings) {
  GonePlan plan;
  plan.crmRecords = inputs.existing.size();
  std::unordered_set<std::string> going;
  for (const SfRecord& record : inputs.existing) {
    std::string externalId = sf::fieldText(record, "ExternalId__c");
    if (externalId.empty() || inputs.listed.contains(externalId)) continue;
    // Marked in an earlier pass: nothing to send, and no reason to hold this one.
    if (settings.gone == GoneMode::Mark && marked(record, settings.goneField)) continue;
    // Without an Id it cannot be addressed.
    if (sf::recordId(record).empty()) continue;
    plan.records.push_back(&record);
    if (going.insert(externalId).second) plan.ids.push_back(std::move(externalId));
  }
  if (settings.gone == GoneMode::Delete) {
    turnTo(inputs, Service::Index);
    plan.documents =
        unlistedDocuments(settings, inputs.esIndex, esAuthorization(settings), inputs.listed);
    for (const std::string& id : plan.documents) {
      if (going.insert(id).second) plan.ids.push_back(id);
    }
  }
  plan.held = plan.ids.size() * 100 > static_cast<std::size_t>(settings.goneMax) * plan.crmRecords;
  return plan;
}

GoneOutcome removeGone(const GoneInputs& inputs, const Settings& settings, SfSession& session) {
  const GonePlan plan = planGone(inputs, settings);
  if (plan.ids.empty()) return {};
  if (plan.held) {
    platform::logFormat(platform::LogPriority::Error, messages::kGoneHeld,
                        {inputs.title, std::to_string(plan.ids.size()),
                         std::to_string(plan.crmRecords), std::to_string(settings.goneMax)});
    return {.count = 0, .held = true};
  }
  turnTo(inputs, Service::Crm);
  std::vector<std::string> done = removeCrmRecords(plan, inputs, settings, session);
  if (settings.gone == GoneMode::Mark) return {.count = static_cast<std::int64_t>(done.size())};
  turnTo(inputs, Service::Index);
  removeDocuments(plan, inputs, settings, esAuthorization(settings));
  // Each id counts once, whether its CRM record, its document or both went.
  std::unordered_set<std::string> removed(done.begin(), done.end());
  removed.insert(plan.documents.begin(), plan.documents.end());
  return {.count = static_cast<std::int64_t>(removed.size())};
}

std::string_view goneReportTitle(GoneMode mode) {
  switch (mode) {
    case GoneMode::Mark:
      return "Objets marqués absents";
    case GoneMode::Delete:
      return "Objets retirés";
    case GoneMode::Keep:
      break;
  }
  return {};
}

}  // namespace quillmere
