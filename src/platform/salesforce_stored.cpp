// What the CRM already holds: values compared as Salesforce stores them.
#include "platform/salesforce_stored.hpp"

#include "platform/json_scan.hpp"
#include "platform/time.hpp"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace platform::salesforce {
namespace {

// A field's compact JSON read for comparison: null, an empty text and no value at all are one.
struct Value {
  JsonKind kind = JsonKind::Null;
  std::string text;  // a text decoded; a number or a literal as written
};

Value valueOf(std::optional<std::string_view> json) {
  Value value;
  if (!json || json->empty()) return value;
  // Our own compact text or the compact copy of a checked answer: the cursor can trust it.
  JsonCursor c(*json);
  value.kind = c.kind();
  if (value.kind == JsonKind::Text) {
    c.readText(value.text);
    if (value.text.empty()) value.kind = JsonKind::Null;
  } else if (value.kind != JsonKind::Null) {
    value.text = *json;
  }
  return value;
}

// A date-time as RFC 3339 gives it, or in the CRM's own form, whose offset has no colon
// (2025-02-13T10:04:18.000+0000).
std::optional<Time> dateTimeOf(std::string_view text) {
  if (std::optional<Time> time = parseRfc3339(text)) return time;
  constexpr std::size_t kOffset = 5;  // "+hhmm"
  if (text.size() <= kOffset) return std::nullopt;
  const std::size_t sign = text.size() - kOffset;
  if (text[sign] != '+' && text[sign] != '-') return std::nullopt;
  std::string withColon(text.substr(0, sign + 3));
  withColon.append(":").append(text.substr(sign + 3));
  return parseRfc3339(withColon);
}

std::vector<std::string_view> sortedItems(std::string_view joined) {
  std::vector<std::string_view> items;
  for (std::size_t at = 0;;) {
    const std::size_t end = joined.find(';', at);
    items.push_back(joined.substr(at, end == std::string_view::npos ? end : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  std::sort(items.begin(), items.end());
  return items;
}

bool sameTexts(const std::string& sent, const std::string& stored, bool list) {
  if (sent == stored) return true;
  if (list) return sortedItems(sent) == sortedItems(stored);
  const std::optional<Time> sentTime = dateTimeOf(sent);
  if (!sentTime) return false;
  const std::optional<Time> storedTime = dateTimeOf(stored);
  return storedTime && storedTime->unixSeconds == sentTime->unixSeconds &&
         storedTime->nanos == sentTime->nanos;
}

}  // namespace

bool sameAsStored(std::string_view sent, std::optional<std::string_view> stored, bool list) {
  // The same JSON text is the same value: most fields of an unchanged record.
  if (stored && *stored == sent) return true;
  const Value a = valueOf(sent);
  const Value b = valueOf(stored);
  if (a.kind != b.kind) return false;
  switch (a.kind) {
    case JsonKind::Null:
      return true;
    case JsonKind::Text:
      return sameTexts(a.text, b.text, list);
    case JsonKind::Number:
      return a.text == b.text ||
             std::strtod(a.text.c_str(), nullptr) == std::strtod(b.text.c_str(), nullptr);
    default:
      // Booleans, and the objects and arrays no field the program writes holds, as written.
      return a.text == b.text;
  }
}

bool holdsSent(const Record& stored, const Record& sent, std::span<const std::string_view> lists) {
  // Both records keep their fields in name order: the stored ones are walked once, in step.
  const std::vector<FieldView> storedFields = fieldViews(stored);
  auto at = storedFields.begin();
  for (const std::string_view name : sentFieldNames(sent)) {
    while (at != storedFields.end() && at->name < name) ++at;
    const std::optional<std::string_view> storedJson =
        at != storedFields.end() && at->name == name ? std::optional(at->json) : std::nullopt;
    const bool list = std::find(lists.begin(), lists.end(), name) != lists.end();
    if (!sameAsStored(*fieldJson(sent, name), storedJson, list)) return false;
  }
  return true;
}

}  // namespace platform::salesforce
