// The JSON scanner: a strict syntax check, then a cursor that reads the checked text where it
// lies, value by value, without building a tree and without recursion.
//
//   const Result<std::size_t> checked = checkJson(body);
//   if (!checked.ok()) return Failure{checked.error};
//   JsonCursor c(body);
//   if (c.kind() != JsonKind::Object) return Failure{...};
//   std::string scratch;
//   c.forEachMember(scratch, [&](std::string_view key) {
//     if (key == "id" && c.kind() == JsonKind::Text) c.readText(id);  // others are skipped
//   });
#pragma once

#include "platform/result.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform {

// Checks that text holds exactly one JSON value (RFC 8259) between optional blanks. Nesting
// costs heap, never stack, so no depth is refused. Gives the number of values directly inside
// the value (the elements of an array, the members of an object, 0 for any other value); fails
// with the text of the first fault, "json: ...".
Result<std::size_t> checkJson(std::string_view text);

// Fails with "number <as written> is out of range" for the first number of the checked text
// that overflows a double, as a reader that makes a double of every number would.
Status checkJsonNumberRange(std::string_view checked);

enum class JsonKind { Null, Boolean, Number, Text, Array, Object };

// The checked value in a form two equal JSON values share: compact, the members of each object
// in ascending byte order of their keys, texts as appendJsonString writes them, numbers by value
// (1, 1.0 and 1e0 alike). Nothing for a value nested deeper than 64, which no document of ours
// is: compare such a value as different.
std::optional<std::string> canonicalJson(std::string_view checked);

// Whether two checked values are the same JSON value: at once when their texts are equal, the
// common case of a document read back as it was written; else by their canonical forms.
bool sameJsonValue(std::string_view a, std::string_view b);

// A read position in a text that checkJson accepted. It trusts that check, so it reports no
// syntax error and never runs past the text; on a text that was not checked its readings are
// undefined, as they are once the cursor has moved past the last value. Every reading moves
// past the value read and the blanks after it.
class JsonCursor {
 public:
  // At the value of the checked text.
  explicit JsonCursor(std::string_view checked)
      : p_(checked.data()), end_(checked.data() + checked.size()) {
    skipBlanks();
  }

  // The kind of the value at the cursor, which does not move.
  JsonKind kind() const;

  // What is still to read: the text from the cursor to its end.
  std::string_view rest() const { return {p_, static_cast<std::size_t>(end_ - p_)}; }

  // "text", "number", "object", "array", "boolean" or "null": the kind as error texts name it.
  const char* kindName() const;

  // Moves past the value, whatever its kind.
  void skip();

  // The text value into out, replacing its content: escapes resolved, invalid UTF-8 and lone
  // surrogates as U+FFFD.
  void readText(std::string& out);

  // The boolean value.
  bool readBoolean() {
    const bool value = *p_ == 't';
    step(value ? 4 : 5);
    return value;
  }

  // The number value as a 64-bit integer. Fails, still moving past it, with "number with a
  // fraction or exponent" or "number out of the 64-bit range".
  Result<std::int64_t> readInteger();

  // Appends the value in compact form: blanks dropped, every string (keys too) decoded then
  // written as appendJsonString writes it, numbers and literals as written. Any nesting, no
  // recursion. scratch is working room, its content lost.
  void copyCompact(std::string& out, std::string& scratch);

  // The member walk: calls onMember(key) for each member of the object value in order, with the
  // cursor at the member's value. onMember may read the value or leave it; a value left is
  // skipped. The key is a view into the text, or into scratch when it holds an escape, valid
  // until the next member. When onMember returns a bool, false stops the walk at once with the
  // cursor inside the object, and the walk gives false; otherwise it moves past the object and
  // gives true.
  template <class OnMember>
  bool forEachMember(std::string& scratch, OnMember&& onMember);

  // The element walk: calls onElement() for each element of the array value in order, with the
  // cursor at the element; otherwise as forEachMember.
  template <class OnElement>
  bool forEachElement(OnElement&& onElement);

 private:
  void skipBlanks();
  // Past n bytes of punctuation or literal, and the blanks after them.
  void step(std::size_t n) {
    p_ += n;
    skipBlanks();
  }
  // The key of a member and the ":" after it, leaving the cursor at the value.
  std::string_view readKey(std::string& scratch);

  // Calls f, and gives false when f returns a bool and it is false.
  template <class F, class... Args>
  static bool proceed(F& f, Args&&... args) {
    if constexpr (std::is_same_v<std::invoke_result_t<F&, Args...>, bool>) {
      return f(std::forward<Args>(args)...);
    } else {
      f(std::forward<Args>(args)...);
      return true;
    }
  }

  const char* p_;
  const char* end_;
};

inline JsonKind JsonCursor::kind() const {
  switch (*p_) {
    case '"':
      return JsonKind::Text;
    case '{':
      return JsonKind::Object;
    case '[':
      return JsonKind::Array;
    case 't':
    case 'f':
      return JsonKind::Boolean;
    case 'n':
      return JsonKind::Null;
    default:
      return JsonKind::Number;
  }
}

template <class OnMember>
bool JsonCursor::forEachMember(std::string& scratch, OnMember&& onMember) {
  step(1);  // '{'
  while (*p_ == '"') {
    const std::string_view key = readKey(scratch);
    const char* const value = p_;
    if (!proceed(onMember, key)) return false;
    if (p_ == value) skip();
    if (*p_ == ',') step(1);
  }
  step(1);  // '}'
  return true;
}

template <class OnElement>
bool JsonCursor::forEachElement(OnElement&& onElement) {
  step(1);  // '['
  while (*p_ != ']') {
    const char* const value = p_;
    if (!proceed(onElement)) return false;
    if (p_ == value) skip();
    if (*p_ == ',') step(1);
  }
  step(1);  // ']'
  return true;
}

}  // namespace platform
