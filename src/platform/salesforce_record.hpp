// The Salesforce API client's record: its fields kept as names and compact JSON values in one
// text, in name order, and the bodies a create or update sends.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::salesforce {

struct Session;

// Where one field of a record lies in the record's text: its API name, then its value as
// compact JSON text, either what the program set (a text or a boolean) or the value Salesforce
// gave, as it gave it.
struct FieldSlot {
  std::size_t nameAt = 0;
  std::size_t nameSize = 0;
  std::size_t jsonAt = 0;
  std::size_t jsonSize = 0;
};

// One Salesforce record: its fields, "attributes" {type, url} included. Names and values are
// appended to one text as they come, so a record costs a few allocations, not two per field;
// the slots keep the fields in ascending byte order of their names, each name once.
struct Record {
  Session* session = nullptr;
  std::string text;
  std::vector<FieldSlot> fields;
};

// One field as views into its record's text, valid until the record next changes.
struct FieldView {
  std::string_view name;
  std::string_view json;
};

// A new record bound to the session, holding only "attributes" naming the object type.
Record makeRecord(Session& session, std::string_view objectType);

// Stores a text, or a boolean, under the field name, replacing any earlier value. Neither the
// name nor the text may be a view into the record itself.
void setField(Record& record, std::string_view name, std::string_view text);
void setField(Record& record, std::string_view name, const char* text);
void setField(Record& record, std::string_view name, bool value);
// Stores a value already in compact JSON, as fieldJson gives it, under the field name.
void setFieldJson(Record& record, std::string_view name, std::string_view json);

// The field's value when it is a text, else the empty text. Never fails.
std::string fieldText(const Record& record, std::string_view name);

// The field's value as compact JSON text, or nothing when the record has no such field.
std::optional<std::string_view> fieldJson(const Record& record, std::string_view name);

// Every field, in ascending byte order of the names.
std::vector<FieldView> fieldViews(const Record& record);

// Whether a create or update body sends the field: neither "Id", "attributes" nor a field
// Salesforce maintains itself.
bool isSentField(std::string_view name);

// The fields a create or update of the record sends, in ascending byte order.
std::vector<std::string_view> sentFieldNames(const Record& record);

// The "Id" field as text.
std::string recordId(const Record& record);

// The object type named by "attributes", or the empty text.
std::string recordType(const Record& record);

// The create/update body: compact JSON of every field but "Id", "attributes" and the
// read-only system fields, keys in ascending byte order. Never fails.
std::string recordBody(const Record& record);

// The body of a collections create (withId false) or update: {"allOrNone":false,"records":[...]}.
// Never fails.
std::string collectionBody(const std::vector<Record>& records, bool withId);

}  // namespace platform::salesforce
