// The record codec's parts that need no template: lists of text, times, key folding and the
// wording of its errors.
#include "platform/json_codec.hpp"

#include "platform/bytes.hpp"

namespace platform::codec_detail {

// Each side has its own index because a folded character takes two or three bytes in key but one
// in fieldKey: matching LONG S against 's' moves i by 2 and j by 1.
bool foldEquals(std::string_view key, std::string_view fieldKey) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < fieldKey.size()) {
    const char f = asciiLower(fieldKey[j]);
    // Among non-ASCII characters only KELVIN SIGN and LONG S fold onto ASCII letters.
    if (static_cast<unsigned char>(key[i]) < 0x80) {
      if (asciiLower(key[i]) != f) return false;
      i += 1;
    } else if (key.substr(i, 3) == "\xE2\x84\xAA" && f == 'k') {
      i += 3;
    } else if (key.substr(i, 2) == "\xC5\xBF" && f == 's') {
      i += 2;
    } else {
      return false;
    }
    ++j;
  }
  // Both must be used up, or a mere prefix would match, such as "id" against "idn".
  return i == key.size() && j == fieldKey.size();
}

bool wrongKind(JsonCursor& c, DecodeState& state, const char* expected) {
  state.expected = expected;
  // The kind is read before skip() moves the cursor off the value.
  state.got = c.kindName();
  c.skip();
  return false;
}

bool decodeValue(JsonCursor& c, TextList& v, DecodeState& s) {
  if (c.kind() != JsonKind::Array) return wrongKind(c, s, "list of text");
  std::vector<std::string>& list = v ? *v : v.emplace();
  // A repeated key overwrites the earlier list, reusing its strings.
  std::size_t n = 0;
  const bool whole = c.forEachElement([&] {
    if (c.kind() == JsonKind::Text) {
      c.readText(n < list.size() ? list[n] : list.emplace_back());
    } else if (c.kind() == JsonKind::Null) {
      // A null element counts as empty text, so [null] is encoded again as [""].
      if (n < list.size()) {
        list[n].clear();
      } else {
        list.emplace_back();
      }
    } else {
      wrongKind(c, s, "list of text");
      // wrongKind has just put the element's kind in s.got; it is wrapped here so the message
      // names both array and element.
      s.got = "array with a non-text element (" + s.got + ")";
      return false;
    }
    ++n;
    return true;
  });
  if (!whole) return false;
  // Drops leftovers of a longer earlier list: three texts followed by ["x"] leave n = 1.
  list.resize(n);
  return true;
}

void appendTimeValue(std::string& out, const Time& t) {
  // Nothing is escaped here, so appendIndexTime must write only characters that a JSON string can
  // hold as they are.
  out += '"';
  appendIndexTime(out, t);
  out += '"';
}

void appendTextListValue(std::string& out, const TextList& v) {
  if (!v) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < v->size(); ++i) {
    if (i > 0) out += ',';
    appendJsonString(out, (*v)[i]);
  }
  out += ']';
}

// index counts from 0, and state.path must already be complete, as decodeObject adds the outer
// keys while the failure returns.
std::string kindError(std::size_t index, const DecodeState& state) {
  return "json: element " + std::to_string(index) + ", key \"" + state.path + "\": expected " +
         state.expected + ", got " + state.got;
}

std::string topLevelError(const JsonCursor& c) {
  return std::string("json: expected an array or null at the top level, got ") + c.kindName();
}

// c must still stand on the refused element, since its kind is read here.
std::string elementError(std::size_t index, const JsonCursor& c) {
  return "json: element " + std::to_string(index) + ": expected an object or null, got " +
         c.kindName();
}

}  // namespace platform::codec_detail
