// The Salesforce API client's record: fields filed in name order in one text, read back as
// text or JSON, and the bodies a create or update sends.
#include "platform/salesforce_record.hpp"

#include "platform/json_scan.hpp"
#include "platform/json_write.hpp"
#include "platform/salesforce_detail.hpp"

#include <algorithm>
#include <iterator>

namespace platform::salesforce {
namespace {

using salesforce_detail::textOrEmpty;

// Fields Salesforce maintains itself; sending any of them makes a create or update fail.
// "Id" travels in the URL and "attributes" describes the record, so neither is a field value.
constexpr std::string_view kUnsentFields[] = {
    "attributes",         "CreatedById",      "CreatedDate",      "Id",
    "IsDeleted",          "LastActivityDate", "LastModifiedById", "LastModifiedDate",
    "LastReferencedDate", "LastViewedDate",   "SystemModstamp",
};

std::string_view nameOf(const Record& record, const FieldSlot& slot) {
  return std::string_view(record.text).substr(slot.nameAt, slot.nameSize);
}

std::string_view jsonOf(const Record& record, const FieldSlot& slot) {
  return std::string_view(record.text).substr(slot.jsonAt, slot.jsonSize);
}

// Where the slot of this name is, or would go, among the record's slots in name order.
std::size_t slotIndex(const Record& record, std::string_view name) {
  const auto slot = std::lower_bound(
      record.fields.begin(), record.fields.end(), name,
      [&record](const FieldSlot& s, std::string_view n) { return nameOf(record, s) < n; });
  return static_cast<std::size_t>(slot - record.fields.begin());
}

// Files a value under the name, keeping the slots in order and each name once: writeValue
// appends the value's JSON text to the record's text. A replaced value stays in the text,
// unused, until the record goes.
template <class WriteValue>
void storeField(Record& record, std::string_view name, WriteValue&& writeValue) {
  auto slot = record.fields.end();
  // Fields mostly come in ascending order, from a field table or an answer.
  if (!record.fields.empty() && !(nameOf(record, record.fields.back()) < name)) {
    slot = record.fields.begin() + static_cast<std::ptrdiff_t>(slotIndex(record, name));
  }
  if (slot == record.fields.end() || nameOf(record, *slot) != name) {
    FieldSlot added{record.text.size(), name.size(), 0, 0};
    record.text += name;
    slot = record.fields.insert(slot, added);
  }
  slot->jsonAt = record.text.size();
  writeValue(record.text);
  slot->jsonSize = record.text.size() - slot->jsonAt;
}

// The text a JSON string starting the checked text holds, else the empty text.
std::string textOfJson(std::string_view json) {
  if (json.empty()) return {};
  JsonCursor c(json);
  return textOrEmpty(c);
}

// Room the sent fields take in a body, separators included.
std::size_t sentFieldsSize(const Record& record) {
  std::size_t size = 0;
  for (const FieldSlot& slot : record.fields) size += slot.nameSize + slot.jsonSize + 4;
  return size;
}

// Appends "name":value for every field a create or update sends, in name order, separated by
// commas; a comma before the first too unless first.
void appendSentFields(std::string& out, const Record& record, bool first) {
  for (const FieldSlot& slot : record.fields) {
    const std::string_view name = nameOf(record, slot);
    if (!isSentField(name)) continue;
    if (!first) out += ',';
    first = false;
    appendJsonString(out, name);
    out += ':';
    out += jsonOf(record, slot);
  }
}

}  // namespace

namespace salesforce_detail {

void readMembers(JsonCursor& c, Record& record, std::string& scratch) {
  c.forEachMember(scratch, [&](std::string_view key) {
    // The key may sit in scratch, which the value's copy reuses: the key is filed first.
    storeField(record, key, [&](std::string& out) { c.copyCompact(out, scratch); });
  });
}

}  // namespace salesforce_detail

Record makeRecord(Session& session, std::string_view objectType) {
  Record record;
  record.session = &session;
  // Room for a whole record of the program's or a read-back without growing.
  record.text.reserve(1024);
  record.fields.reserve(32);
  storeField(record, "attributes", [objectType](std::string& out) {
    out += "{\"type\":";
    appendJsonString(out, objectType);
    out += ",\"url\":\"\"}";
  });
  return record;
}

void setField(Record& record, std::string_view name, std::string_view text) {
  storeField(record, name, [text](std::string& out) { appendJsonString(out, text); });
}

void setField(Record& record, std::string_view name, const char* text) {
  setField(record, name, std::string_view(text));
}

void setField(Record& record, std::string_view name, bool value) {
  storeField(record, name, [value](std::string& out) { appendJsonBool(out, value); });
}

void setFieldJson(Record& record, std::string_view name, std::string_view json) {
  storeField(record, name, [json](std::string& out) { out += json; });
}

bool isSentField(std::string_view name) {
  return std::find(std::begin(kUnsentFields), std::end(kUnsentFields), name) ==
         std::end(kUnsentFields);
}

std::vector<std::string_view> sentFieldNames(const Record& record) {
  std::vector<std::string_view> names;
  names.reserve(record.fields.size());
  for (const FieldSlot& slot : record.fields) {
    if (isSentField(nameOf(record, slot))) names.push_back(nameOf(record, slot));
  }
  return names;
}

std::optional<std::string_view> fieldJson(const Record& record, std::string_view name) {
  const std::size_t at = slotIndex(record, name);
  if (at == record.fields.size() || nameOf(record, record.fields[at]) != name) return std::nullopt;
  return jsonOf(record, record.fields[at]);
}

std::vector<FieldView> fieldViews(const Record& record) {
  std::vector<FieldView> views;
  views.reserve(record.fields.size());
  for (const FieldSlot& slot : record.fields) {
    views.push_back(FieldView{nameOf(record, slot), jsonOf(record, slot)});
  }
  return views;
}

std::string fieldText(const Record& record, std::string_view name) {
  const std::optional<std::string_view> json = fieldJson(record, name);
  return json ? textOfJson(*json) : std::string();
}

std::string recordId(const Record& record) { return fieldText(record, "Id"); }

std::string recordType(const Record& record) {
  const std::optional<std::string_view> attributes = fieldJson(record, "attributes");
  if (!attributes || attributes->empty() || attributes->front() != '{') return {};
  // Our own compact text: a checked object, so the cursor can trust its structure.
  JsonCursor c(*attributes);
  std::string scratch;
  std::string type;
  c.forEachMember(scratch, [&](std::string_view key) {
    if (key == "type") type = textOrEmpty(c);
  });
  return type;
}

std::string recordBody(const Record& record) {
  std::string out;
  out.reserve(sentFieldsSize(record) + 2);
  out += '{';
  appendSentFields(out, record, true);
  out += '}';
  return out;
}

std::string collectionBody(const std::vector<Record>& records, bool withId) {
  std::size_t size = 40;
  for (const Record& record : records) size += sentFieldsSize(record) + 80;
  std::string out;
  out.reserve(size);
  out += "{\"allOrNone\":false,\"records\":[";
  for (const Record& record : records) {
    if (&record != &records.front()) out += ',';
    out += "{\"attributes\":{\"type\":";
    appendJsonString(out, recordType(record));
    out += '}';
    if (withId) {
      out += ",\"id\":";
      appendJsonString(out, recordId(record));
    }
    appendSentFields(out, record, false);
    out += '}';
  }
  out += "]}";
  return out;
}

}  // namespace platform::salesforce
