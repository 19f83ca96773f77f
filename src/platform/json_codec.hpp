// The JSON record codec: one table of (key, member) per record type drives both the decoding
// of registrar lists and the encoding of compact documents.
//
// A record type R opts in with a function found by argument-dependent lookup:
//
//   constexpr auto jsonFields(std::type_identity<R>) {
//     return std::array{platform::field<&R::Fqdn>("fqdn"), platform::field<&R::ID>("id")};
//   }
//
// Members may be std::string (text), std::int64_t (integer), bool, TextList, Time, or another
// record type with its own jsonFields (nested object). The codec reads with the scanner and
// writes with the writer; codec_detail holds its own machinery, used by nothing else.
#pragma once

#include "platform/json_scan.hpp"
#include "platform/json_write.hpp"
#include "platform/result.hpp"
#include "platform/time.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace platform {

// A list of texts that may be absent: nullopt encodes as null, an empty vector as [].
using TextList = std::optional<std::vector<std::string>>;

namespace codec_detail {

// What went wrong in a field, kept apart until the whole message is built.
struct DecodeState {
  std::string scratch;   // reused for keys and time texts: no allocation per value
  std::string path;      // "dates.created_at", built from the inside out on failure
  std::string expected;  // "text", "integer", ...
  std::string got;       // what the body held instead
};

template <class T>
struct MemberTraits;
template <class C, class M>
struct MemberTraits<M C::*> {
  using Class = C;
  using Type = M;
};

}  // namespace codec_detail

// One entry of a record's table: its key and the two operations on its member.
template <class R>
struct JsonField {
  std::string_view key;
  bool (*decode)(JsonCursor&, R&, codec_detail::DecodeState&);
  void (*encode)(std::string&, const R&);
};

// A record type: one that gives its field table through jsonFields.
template <class R>
concept JsonRecord = requires {
  jsonFields(std::type_identity<R>{});
};

// One entry of a record's table, binding key to the member pointer Member.
template <auto Member>
constexpr JsonField<typename codec_detail::MemberTraits<decltype(Member)>::Class> field(
    std::string_view key);

// Decodes a whole body holding one JSON array of R (or null, giving no records) into out,
// which it clears first. Fails with the error text when the body is refused; out is then
// empty. Keys match exactly, else case-insensitively (first field in table order); unknown keys
// are skipped; a repeated key is decoded again; null leaves a field as it is (a TextList
// becomes absent); a value of the wrong kind refuses the whole body, naming key and kind.
template <JsonRecord R>
Status decodeJsonList(std::string_view body, std::vector<R>& out);

// The compact document: every field in table order under its key. Never fails.
template <JsonRecord R>
void appendJsonRecord(std::string& out, const R& record);
template <JsonRecord R>
std::string encodeJsonRecord(const R& record);

namespace codec_detail {

template <class R>
inline constexpr auto kFields = jsonFields(std::type_identity<R>{});

// True when key equals fieldKey with letter case ignored (simple case folding onto ASCII).
bool foldEquals(std::string_view key, std::string_view fieldKey);

// Sets the kind error for the value at c and moves past it; gives false.
bool wrongKind(JsonCursor& c, DecodeState& state, const char* expected);

inline bool decodeValue(JsonCursor& c, std::string& v, DecodeState& s) {
  if (c.kind() != JsonKind::Text) return wrongKind(c, s, "text");
  c.readText(v);
  return true;
}

inline bool decodeValue(JsonCursor& c, std::int64_t& v, DecodeState& s) {
  if (c.kind() != JsonKind::Number) return wrongKind(c, s, "integer");
  Result<std::int64_t> number = c.readInteger();
  if (number.ok()) {
    v = *number.value;
    return true;
  }
  s.expected = "integer";
  s.got = std::move(number.error);
  return false;
}

inline bool decodeValue(JsonCursor& c, bool& v, DecodeState& s) {
  if (c.kind() != JsonKind::Boolean) return wrongKind(c, s, "boolean");
  v = c.readBoolean();
  return true;
}

inline bool decodeValue(JsonCursor& c, Time& v, DecodeState& s) {
  if (c.kind() != JsonKind::Text) return wrongKind(c, s, "RFC 3339 time");
  c.readText(s.scratch);
  const std::optional<Time> t = parseRfc3339(s.scratch);
  if (!t) {
    s.expected = "RFC 3339 time";
    s.got = "text \"" + s.scratch + "\"";
    return false;
  }
  v = *t;
  return true;
}

bool decodeValue(JsonCursor& c, TextList& v, DecodeState& s);

template <JsonRecord R>
bool decodeObject(JsonCursor& c, R& record, DecodeState& s);

template <JsonRecord R>
bool decodeValue(JsonCursor& c, R& v, DecodeState& s) {
  if (c.kind() != JsonKind::Object) return wrongKind(c, s, "object");
  return decodeObject(c, v, s);
}

template <auto Member>
bool decodeMember(JsonCursor& c, typename MemberTraits<decltype(Member)>::Class& record,
                  DecodeState& s) {
  // null leaves any field as it is, except a list, which becomes absent.
  if (c.kind() == JsonKind::Null) {
    if constexpr (std::is_same_v<typename MemberTraits<decltype(Member)>::Type, TextList>) {
      (record.*Member).reset();
    }
    c.skip();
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
bool decodeObject(JsonCursor& c, R& record, DecodeState& s) {
  constexpr const auto& fields = kFields<R>;
  return c.forEachMember(s.scratch, [&](std::string_view key) {
    const int index = findField(fields, key);
    if (index < 0) return true;  // an unknown key: its value is skipped
    const JsonField<R>& f = fields[static_cast<std::size_t>(index)];
    if (f.decode(c, record, s)) return true;
    s.path.insert(0, s.path.empty() ? std::string(f.key) : std::string(f.key) + ".");
    return false;
  });
}

// Appends a time as a JSON string in the index form.
void appendTimeValue(std::string& out, const Time& t);
void appendTextListValue(std::string& out, const TextList& v);

inline void appendValue(std::string& out, const std::string& v) { appendJsonString(out, v); }
inline void appendValue(std::string& out, std::int64_t v) { appendJsonInteger(out, v); }
inline void appendValue(std::string& out, bool v) { appendJsonBool(out, v); }
inline void appendValue(std::string& out, const Time& v) { appendTimeValue(out, v); }
inline void appendValue(std::string& out, const TextList& v) { appendTextListValue(out, v); }

template <JsonRecord R>
void appendValue(std::string& out, const R& v) {
  appendJsonRecord(out, v);
}

template <auto Member>
void encodeMember(std::string& out, const typename MemberTraits<decltype(Member)>::Class& record) {
  appendValue(out, record.*Member);
}

// The whole message of a kind error in element `index`.
std::string kindError(std::size_t index, const DecodeState& state);
std::string topLevelError(const JsonCursor& c);
std::string elementError(std::size_t index, const JsonCursor& c);

}  // namespace codec_detail

template <auto Member>
constexpr JsonField<typename codec_detail::MemberTraits<decltype(Member)>::Class> field(
    std::string_view key) {
  return {key, &codec_detail::decodeMember<Member>, &codec_detail::encodeMember<Member>};
}

template <JsonRecord R>
Status decodeJsonList(std::string_view body, std::vector<R>& out) {
  using namespace codec_detail;
  out.clear();
  Result<std::size_t> checked = checkJson(body);
  if (!checked.ok()) return Failure{std::move(checked.error)};

  JsonCursor c(body);
  if (c.kind() == JsonKind::Null) return {};
  if (c.kind() != JsonKind::Array) return Failure{topLevelError(c)};

  out.reserve(*checked.value);
  DecodeState state;
  std::string error;
  c.forEachElement([&] {
    R& record = out.emplace_back();
    switch (c.kind()) {
      case JsonKind::Object:
        if (decodeObject(c, record, state)) return true;
        error = kindError(out.size() - 1, state);
        return false;
      case JsonKind::Null:
        return true;  // a record left as made
      default:
        error = elementError(out.size() - 1, c);
        return false;
    }
  });
  if (!error.empty()) {
    out.clear();
    return Failure{std::move(error)};
  }
  return {};
}

template <JsonRecord R>
void appendJsonRecord(std::string& out, const R& record) {
  constexpr const auto& fields = codec_detail::kFields<R>;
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
