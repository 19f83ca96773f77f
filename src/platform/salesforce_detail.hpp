// What the Salesforce API client's own files share and nobody else uses: the failure line,
// reading a text at the JSON cursor, and filing the members of an answer's object into a
// record.
#pragma once

#include "platform/json_scan.hpp"
#include "platform/log.hpp"
#include "platform/salesforce_session.hpp"

#include <string>
#include <string_view>

namespace platform::salesforce {

struct Record;

namespace salesforce_detail {

// Writes "[salesforce] <what> <error>".
inline void logFailure(std::string_view what, std::string_view error) {
  logLine(LogPriority::Error, {kClientTag, what, error});
}

// The text value at the cursor, or the empty text for a value of another kind, which is
// left for the walk to skip.
inline std::string textOrEmpty(JsonCursor& c) {
  std::string text;
  if (c.kind() == JsonKind::Text) c.readText(text);
  return text;
}

// Stores every member of the object at the cursor into the record, later ones winning, and
// moves past the object.
void readMembers(JsonCursor& c, Record& record, std::string& scratch);

}  // namespace salesforce_detail
}  // namespace platform::salesforce
