// The table-driven record codec announced in json.hpp: field tables, list decoding and
// compact encoding. Included by json.hpp; not meant to be included alone.
#pragma once

#include "platform/time.hpp"

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

namespace json_detail {

// Read position in a body whose syntax has already been checked, so the readers below trust
// its structure and never run past its end.
struct Cursor {
  const char* p;
  const char* end;
};

// What went wrong in a field, kept apart until the whole message is built.
struct DecodeState {
  std::string scratch;   // reused for keys and time texts: no allocation per value
  std::string path;      // "dates.created_at", built from the inside out on failure
  std::string expected;  // "text", "integer", ...
  std::string got;       // what the body held instead
};

// Checks that body holds exactly one JSON value between optional blanks, without recursion.
// Gives the error text of the first fault; counts the elements of a top-level array.
std::optional<std::string> validate(std::string_view body, std::size_t& topLevelCount);

void skipBlanks(Cursor& c);
// Moves past one value (any kind), then past the blanks after it.
void skipValue(Cursor& c);
// "text", "number", "object", ... for the value starting at c.
const char* kindAt(const Cursor& c);
// Decodes the string at c (opening quote) into out, replacing its content; invalid UTF-8 and
// lone surrogates become U+FFFD. Moves past the closing quote and the blanks after it.
void readString(Cursor& c, std::string& out);
// Appends the value at c in compact form and moves past it and the blanks after it: blanks
// dropped, every string (keys too) decoded then written with appendJsonString's escapes,
// numbers and literals as written. No recursion, whatever the nesting.
void copyCompact(Cursor& c, std::string& out, std::string& scratch);
// Reads an object key at c and the ":" after it; the view points into the body when the key
// has no escape, else into scratch. Leaves c at the value.
std::string_view readKey(Cursor& c, std::string& scratch);
// Reads the number at c as an int64; false (with got set) for a fraction, an exponent or a
// value out of range. Moves past the number either way.
bool readInteger(Cursor& c, std::int64_t& out, std::string& got);
// True when key equals fieldKey with letter case ignored (simple case folding onto ASCII).
bool foldEquals(std::string_view key, std::string_view fieldKey);
// Sets the kind error for the value at c and moves past it.
bool wrongKind(Cursor& c, DecodeState& state, const char* expected);

inline bool isNullAt(const Cursor& c) { return *c.p == 'n'; }

inline void skipLiteral(Cursor& c, std::size_t length) {
  c.p += length;
  skipBlanks(c);
}

template <class T>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Class = C;
  using Type = M;
};

}  // namespace json_detail

// One entry of a record's table: its key and the two operations on its member.
template <class R>
struct JsonField {
  std::string_view key;
  bool (*decode)(json_detail::Cursor&, R&, json_detail::DecodeState&);
  void (*encode)(std::string&, const R&);
};

// A record type: one that gives its field table through jsonFields.
template <class R>
concept JsonRecord = requires {
  jsonFields(std::type_identity<R>{});
};

namespace json_detail {

template <class R>
inline constexpr auto kFields = jsonFields(std::type_identity<R>{});

inline bool decodeValue(Cursor& c, std::string& v, DecodeState& s) {
  if (*c.p != '"') return wrongKind(c, s, "text");
  readString(c, v);
  return true;
}

inline bool decodeValue(Cursor& c, std::int64_t& v, DecodeState& s) {
  if (*c.p != '-' && (*c.p < '0' || *c.p > '9')) return wrongKind(c, s, "integer");
  if (readInteger(c, v, s.got)) return true;
  s.expected = "integer";
  return false;
}

inline bool decodeValue(Cursor& c, bool& v, DecodeState& s) {
  if (*c.p == 't') {
    v = true;
    skipLiteral(c, 4);
    return true;
  }
  if (*c.p == 'f') {
    v = false;
    skipLiteral(c, 5);
    return true;
  }
  return wrongKind(c, s, "boolean");
}

inline bool decodeValue(Cursor& c, Time& v, DecodeState& s) {
  if (*c.p != '"') return wrongKind(c, s, "RFC 3339 time");
  readString(c, s.scratch);
  const std::optional<Time> t = parseRfc3339(s.scratch);
  if (!t) {
    s.expected = "RFC 3339 time";
    s.got = "text \"" + s.scratch + "\"";
    return false;
  }
  v = *t;
  return true;
}

bool decodeValue(Cursor& c, std::optional<std::vector<std::string>>& v, DecodeState& s);

template <JsonRecord R>
bool decodeObject(Cursor& c, R& record, DecodeState& s);

template <JsonRecord R>
bool decodeValue(Cursor& c, R& v, DecodeState& s) {
  if (*c.p != '{') return wrongKind(c, s, "object");
  return decodeObject(c, v, s);
}

template <auto Member>
bool decodeMember(Cursor& c, typename MemberTraits<decltype(Member)>::Class& record,
                  DecodeState& s) {
  // null leaves any field as it is, except a list, which becomes absent.
  if (isNullAt(c)) {
    if constexpr (std::is_same_v<typename MemberTraits<decltype(Member)>::Type,
                                 std::optional<std::vector<std::string>>>) {
      (record.*Member).reset();
    }
    skipLiteral(c, 4);
    return true;
  }
  return decodeValue(c, record.*Member, s);
}

template <std::size_t N, class R>
int findField(const std::array<JsonField<R>, N>& fields, std::string_view key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (fields[i].key == key) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (foldEquals(key, fields[i].key)) return static_cast<int>(i);
  }
  return -1;
}

template <JsonRecord R>
bool decodeObject(Cursor& c, R& record, DecodeState& s) {
  constexpr const auto& fields = kFields<R>;
  ++c.p;  // '{'
  skipBlanks(c);
  if (*c.p == '}') {
    skipLiteral(c, 1);
    return true;
  }
  while (true) {
    const std::string_view key = readKey(c, s.scratch);
    const int index = findField(fields, key);
    if (index < 0) {
      skipValue(c);
    } else if (!fields[static_cast<std::size_t>(index)].decode(c, record, s)) {
      const std::string_view name = fields[static_cast<std::size_t>(index)].key;
      s.path.insert(0, s.path.empty() ? std::string(name) : std::string(name) + ".");
      return false;
    }
    const char sep = *c.p;
    skipLiteral(c, 1);
    if (sep == '}') return true;
  }
}

// Appends a time as a JSON string in the index form.
void appendTimeValue(std::string& out, const Time& t);
void appendTextListValue(std::string& out, const std::optional<std::vector<std::string>>& v);

}  // namespace json_detail

void appendJsonString(std::string& out, std::string_view text);

template <JsonRecord R>
void appendJsonRecord(std::string& out, const R& record);

namespace json_detail {

inline void appendValue(std::string& out, const std::string& v) { appendJsonString(out, v); }

inline void appendValue(std::string& out, std::int64_t v) {
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, result.ptr);
}

inline void appendValue(std::string& out, bool v) { out += v ? "true" : "false"; }

inline void appendValue(std::string& out, const Time& v) { appendTimeValue(out, v); }

inline void appendValue(std::string& out, const std::optional<std::vector<std::string>>& v) {
  appendTextListValue(out, v);
}

template <JsonRecord R>
void appendValue(std::string& out, const R& v) {
  appendJsonRecord(out, v);
}

template <auto Member>
void encodeMember(std::string& out, const typename MemberTraits<decltype(Member)>::Class& record) {
  appendValue(out, record.*Member);
}

}  // namespace json_detail

// One entry of a record's table, binding key to the member pointer Member.
template <auto Member>
constexpr JsonField<typename json_detail::MemberTraits<decltype(Member)>::Class> field(
    std::string_view key) {
  return {key, &json_detail::decodeMember<Member>, &json_detail::encodeMember<Member>};
}

namespace json_detail {

// The whole message of a kind error in element `index`.
std::string kindError(std::size_t index, const DecodeState& state);
std::string topLevelError(const Cursor& c);
std::string elementError(std::size_t index, const Cursor& c);

}  // namespace json_detail

template <JsonRecord R>
std::optional<std::string> decodeJsonList(std::string_view body, std::vector<R>& out) {
  using namespace json_detail;
  out.clear();
  std::size_t count = 0;
  if (std::optional<std::string> error = validate(body, count)) return error;

  Cursor c{body.data(), body.data() + body.size()};
  skipBlanks(c);
  if (*c.p == 'n') return std::nullopt;
  if (*c.p != '[') return topLevelError(c);
  skipLiteral(c, 1);
  if (*c.p == ']') return std::nullopt;

  out.reserve(count);
  DecodeState state;
  while (true) {
    R& record = out.emplace_back();
    if (*c.p == '{') {
      if (!decodeObject(c, record, state)) {
        std::string error = kindError(out.size() - 1, state);
        out.clear();
        return error;
      }
    } else if (*c.p == 'n') {
      skipLiteral(c, 4);
    } else {
      std::string error = elementError(out.size() - 1, c);
      out.clear();
      return error;
    }
    const char sep = *c.p;
    skipLiteral(c, 1);
    if (sep == ']') return std::nullopt;
  }
}

template <JsonRecord R>
void appendJsonRecord(std::string& out, const R& record) {
  constexpr const auto& fields = json_detail::kFields<R>;
  out += '{';
  bool first = true;
  for (const auto& f : fields) {
    if (!first) out += ',';
    first = false;
    appendJsonString(out, f.key);
    out += ':';
    f.encode(out, record);
  }
  out += '}';
}

template <JsonRecord R>
std::string encodeJsonRecord(const R& record) {
  std::string out;
  appendJsonRecord(out, record);
  return out;
}

}  // namespace platform
