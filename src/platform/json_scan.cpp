// The JSON scanner: the strict syntax check and the cursor's readers over checked text.
#include "platform/json_scan.hpp"

#include "platform/bytes.hpp"
#include "platform/json_words.hpp"
#include "platform/json_write.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <utility>
#include <vector>

namespace platform {
namespace {

using json_words::Loud;
using json_words::nextByteOf;
using json_words::NonAsciiOrLoud;

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The four hex digits at p, already checked.
char32_t hex4(const char* p) {
  char32_t v = 0;
  // Each digit shifts the earlier ones up by four bits, so "00e9" goes through 0, 0 and 0xE to
  // 0xE9.
  for (int i = 0; i < 4; ++i) v = v << 4 | static_cast<char32_t>(hexValue(p[i]));
  return v;
}

// Resolves the checked escape at p (a backslash) into out; gives the position after it.
const char* unescape(const char* p, std::string& out) {
  switch (p[1]) {
    case 'b':
      out += '\b';
      return p + 2;
    case 'f':
      out += '\f';
      return p + 2;
    case 'n':
      out += '\n';
      return p + 2;
    case 'r':
      out += '\r';
      return p + 2;
    case 't':
      out += '\t';
      return p + 2;
    case 'u':
      break;
    default:  // '"', '\\', '/'
      out += p[1];
      return p + 2;
  }
  // No end pointer is needed: a checked string holds four digits here and at least the closing
  // quote after them, so p[6] can be read.
  const char32_t cp = hex4(p + 2);
  if (cp >= 0xD800 && cp < 0xDC00) {
    // A high surrogate counts only with a low one right after it; otherwise the next escape
    // is read on its own.
    if (p[6] == '\\' && p[7] == 'u') {
      const char32_t low = hex4(p + 8);
      if (low >= 0xDC00 && low < 0xE000) {
        appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return p + 12;
      }
    }
    out += kReplacement;
    return p + 6;
  }
  if (cp >= 0xDC00 && cp < 0xE000) {
    // A low surrogate that reaches this point has no high one before it, since a pair is consumed
    // whole above.
    out += kReplacement;
    return p + 6;
  }
  appendUtf8(out, cp);
  return p + 6;
}

// Gives the position after the closing quote of the checked string at p.
const char* skipString(const char* p) {
  ++p;
  while (*p != '"') p += *p == '\\' ? 2 : 1;
  return p + 1;
}

std::string describeByte(const char* p, const char* begin) {
  const auto b = static_cast<unsigned char>(*p);
  std::string text = "json: invalid character ";
  if (b >= 0x20 && b < 0x7F) {
    text += '\'';
    text += static_cast<char>(b);
    text += '\'';
  } else {
    text += "0x";
    appendHexByte(text, b, kHexDigitsLower);
  }
  text += " at offset ";
  text += std::to_string(p - begin);
  return text;
}

// Which containers are open, one bit each (1 for an object). The first levels sit inline;
// deeper ones spill to the heap, so any depth is handled without recursion.
class BracketStack {
 public:
  std::size_t depth() const { return depth_; }
  void push(bool isObject) {
    // depth_ is the index of the level about to open: index 70 uses bit 6 of word 1. An array has
    // to clear its bit, because pop leaves the old one behind.
    std::uint64_t& w = word(depth_ / 64);
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    w = isObject ? (w | bit) : (w & ~bit);
    ++depth_;
  }
  void pop() { --depth_; }
  bool topIsObject() {
    // Needs an open level, as the subtraction would wrap at depth 0; checkJson tests the depth
    // first.
    const std::size_t i = depth_ - 1;
    return (word(i / 64) >> (i % 64)) & 1;
  }

 private:
  // Eight inline words cover 512 levels, and word 8 becomes spill_[0]. The spill grows on demand
  // and pop does not shrink it. Growth can move its words, so the reference must not be kept
  // across calls.
  std::uint64_t& word(std::size_t i) {
    if (i < inline_.size()) return inline_[i];
    i -= inline_.size();
    if (i >= spill_.size()) spill_.resize(i + 1);
    return spill_[i];
  }
  std::array<std::uint64_t, 8> inline_{};
  std::vector<std::uint64_t> spill_;
  std::size_t depth_ = 0;
};

// The syntax checker's scanning, with one place that words its errors.
struct Checker {
  const char* begin;
  const char* p;
  const char* end;
  std::string error;

  // Relies on p resting on the offending byte or at end, because the message is made from that
  // position. The false result lets a scanning method return fail() directly.
  bool fail() {
    error = p == end ? "json: unexpected end of input" : describeByte(p, begin);
    return false;
  }
  void blanks() {
    while (p < end && isBlank(*p)) ++p;
  }
  bool string() {
    ++p;  // opening quote
    while (true) {
      // Bytes from 0x80 up are passed over without a look at their encoding, so checked text can
      // still hold invalid UTF-8. That is why readText and plainStringEnd test sequences with
      // utf8Length.
      p = nextByteOf<Loud>(p, end);
      if (p == end) return fail();
      const auto b = static_cast<unsigned char>(*p);
      if (b == '"') {
        ++p;
        return true;
      }
      if (b < 0x20) return fail();
      if (b == '\\') {
        ++p;
        if (p == end) return fail();
        if (*p == 'u') {
          // p moves before each test, so it ends on the fourth digit and the shared ++p below
          // steps past it, as it does for one-letter escapes.
          for (int i = 0; i < 4; ++i) {
            ++p;
            if (p == end || !isHexDigit(*p)) return fail();
          }
        } else if (std::strchr("\"\\/bfnrt", *p) == nullptr || *p == '\0') {
          // strchr also finds the terminating zero of its list, hence the separate test for a zero
          // byte.
          return fail();
        }
      }
      ++p;
    }
  }
  bool digits() {
    // At least one digit is required, which refuses "1." and "1e+".
    if (p == end || !isDigit(*p)) return fail();
    while (p < end && isDigit(*p)) ++p;
    return true;
  }
  bool number() {
    if (*p == '-') ++p;
    if (p == end) return fail();
    // After a leading zero no further integer digit is taken: in "01" the 1 is left over, and
    // checkJson refuses it as a byte that cannot follow a value.
    if (*p == '0') {
      ++p;
    } else if (!digits()) {
      return false;
    }
    if (p < end && *p == '.') {
      ++p;
      if (!digits()) return false;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (!digits()) return false;
    }
    return true;
  }
  bool literal(std::string_view word) {
    // What follows the word is not looked at here. In "truex" the x is left for checkJson, which
    // refuses it.
    for (const char ch : word) {
      if (p == end || *p != ch) return fail();
      ++p;
    }
    return true;
  }
  // An object key and its colon, leaving p at the value.
  bool key() {
    // The caller has already skipped the blanks before the key. A "}" found here fails, which is
    // how {"a":1,} is refused.
    if (p == end || *p != '"') return fail();
    if (!string()) return false;
    blanks();
    if (p == end || *p != ':') return fail();
    ++p;
    blanks();
    return true;
  }
};

// The closing quote of a string whose bytes appendJsonString would write unchanged (no
// escape, no control, none of < > &, valid UTF-8 other than U+2028 and U+2029), else null.
const char* plainStringEnd(const char* p, const char* end) {
  while (p < end) {
    p = nextByteOf<json_words::Careful>(p, end);
    if (p == end) break;
    if (*p == '"') return p;
    if (static_cast<unsigned char>(*p) < 0x80) return nullptr;  // a byte written escaped
    const int n = utf8Length(p, end);
    if (n == 0 || (n == 3 && json_words::isScriptLineEnd(p))) return nullptr;
    p += n;
  }
  return nullptr;
}

bool isNumberChar(char c) {
  return isDigit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// False when the number text overflows a double. strtod settles what from_chars refuses as out
// of range: an underflow rounds to zero or a subnormal and fits.
bool fitsDouble(std::string_view number) {
  double value = 0;
  if (std::from_chars(number.data(), number.data() + number.size(), value).ec == std::errc{}) {
    return true;
  }
  // For 1e400 strtod gives infinity, so the number does not fit; for 1e-400 it gives 0, which
  // does. The copy is there because strtod needs a terminated string.
  return std::isfinite(std::strtod(std::string(number).c_str(), nullptr));
}

}  // namespace

// A loop with two states instead of recursion. The outer loop stands at the start of a value: a
// scalar or an empty container is consumed whole, while a non-empty container is pushed and the
// loop restarts at its first value. The inner loop runs after a value: it closes containers until
// a comma leads to the next value or the stack is empty, when only blanks may remain. Checker
// moves the position and words the errors; the stack tells whether a comma must be followed by a
// key and which bracket may close.
Result<std::size_t> checkJson(std::string_view text) {
  Checker s{text.data(), text.data(), text.data() + text.size(), {}};
  BracketStack stack;
  std::size_t topLevelCount = 0;
  s.blanks();
  if (s.p == s.end) return Failure{"json: empty body"};
  while (true) {
    // At the start of a value.
    if (s.p == s.end) {
      s.fail();
      return Failure{std::move(s.error)};
    }
    // At depth 1 the value starting here lies directly inside the outermost container. In
    // [1,{"a":2},3] the 1, the object and the 3 count; the 2 starts at depth 2. The result is 3.
    if (stack.depth() == 1) ++topLevelCount;
    bool ok = true;
    switch (*s.p) {
      case '{':
        ++s.p;
        s.blanks();
        if (s.p < s.end && *s.p == '}') {
          ++s.p;
          // An empty container is complete without a push, so it goes straight to the handling
          // after a value.
          break;
        }
        stack.push(true);
        if (!s.key()) return Failure{std::move(s.error)};
        continue;
      case '[':
        ++s.p;
        s.blanks();
        if (s.p < s.end && *s.p == ']') {
          ++s.p;
          break;
        }
        stack.push(false);
        // The bracket is already known not to be followed by "]". Anything else that is no value,
        // as in "[,", fails in the switch on the next round.
        continue;
      case '"':
        ok = s.string();
        break;
      case 't':
        ok = s.literal("true");
        break;
      case 'f':
        ok = s.literal("false");
        break;
      case 'n':
        ok = s.literal("null");
        break;
      default:
        ok = (*s.p == '-' || isDigit(*s.p)) ? s.number() : s.fail();
        break;
    }
    if (!ok) return Failure{std::move(s.error)};

    // After a value: close what ends here, up to the next value.
    while (true) {
      s.blanks();
      if (stack.depth() == 0) {
        if (s.p != s.end) {
          // The position is not at the end here, so there is a byte to describe: "true x" reports
          // 'x' at offset 5.
          return Failure{describeByte(s.p, s.begin) + " after the top-level value"};
        }
        return topLevelCount;
      }
      if (s.p == s.end) {
        s.fail();
        return Failure{std::move(s.error)};
      }
      const bool inObject = stack.topIsObject();
      if (*s.p == ',') {
        ++s.p;
        s.blanks();
        if (inObject && !s.key()) return Failure{std::move(s.error)};
        // Leaves only the inner loop, so a value has to follow. In [1,] the "]" then reaches the
        // default case and is refused.
        break;
      }
      if (*s.p == (inObject ? '}' : ']')) {
        ++s.p;
        stack.pop();
        continue;
      }
      s.fail();
      return Failure{std::move(s.error)};
    }
  }
}

Status checkJsonNumberRange(std::string_view checked) {
  const char* p = checked.data();
  const char* const end = p + checked.size();
  while (p < end) {
    if (*p == '"') {
      // Strings are passed whole, so digits inside a text such as "1e999" are not taken for a
      // number.
      p = skipString(p);
    } else if (*p == '-' || isDigit(*p)) {
      // Outside strings, checked text holds these bytes only in numbers.
      const char* const start = p;
      while (p < end && isNumberChar(*p)) ++p;
      const std::string_view number(start, static_cast<std::size_t>(p - start));
      if (!fitsDouble(number)) return Failure{"number " + std::string(number) + " is out of range"};
    } else {
      ++p;
    }
  }
  return {};
}

void JsonCursor::skipBlanks() {
  while (p_ < end_ && isBlank(*p_)) ++p_;
}

const char* JsonCursor::kindName() const {
  switch (kind()) {
    case JsonKind::Text:
      return "text";
    case JsonKind::Object:
      return "object";
    case JsonKind::Array:
      return "array";
    case JsonKind::Boolean:
      return "boolean";
    case JsonKind::Null:
      return "null";
    case JsonKind::Number:
      break;
  }
  return "number";
}

void JsonCursor::skip() {
  const char* p = p_;
  if (*p == '"') {
    p = skipString(p);
  } else if (*p == '{' || *p == '[') {
    // Checked already, so counting brackets outside strings finds the end without recursion.
    std::size_t depth = 0;
    // The first byte opens a container, so depth is at least 1 when the condition is first tested,
    // and a continue after a string passes the same test. The two bracket kinds share one counter
    // because checkJson has already paired them.
    do {
      const char ch = *p;
      if (ch == '"') {
        p = skipString(p);
        continue;
      }
      if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        --depth;
      }
      ++p;
    } while (depth > 0);
  } else {
    while (p < end_ && *p != ',' && *p != '}' && *p != ']' && !isBlank(*p)) ++p;
  }
  p_ = p;
  skipBlanks();
}

void JsonCursor::readText(std::string& out) {
  out.clear();
  const char* p = p_ + 1;
  // run marks the first byte not yet copied. Plain bytes and valid sequences only move p, and the
  // stretch is appended in one go when an escape, an invalid byte or the closing quote ends it.
  // The closing quote is certain in checked text, so p is not compared with end_.
  const char* run = p;
  while (true) {
    p = nextByteOf<NonAsciiOrLoud>(p, end_);
    const auto b = static_cast<unsigned char>(*p);
    if (b == '"') break;
    if (b == '\\') {
      out.append(run, p);
      p = unescape(p, out);
      run = p;
    } else if (b < 0x80) {
      ++p;
    } else if (const int n = utf8Length(p, end_); n > 0) {
      p += n;
    } else {
      out.append(run, p);
      out += kReplacement;
      // Only one byte is passed, so each byte at which no valid sequence starts gets its own
      // replacement, and reading resumes right behind it.
      run = ++p;
    }
  }
  out.append(run, p);
  p_ = p + 1;
  skipBlanks();
}

Result<std::int64_t> JsonCursor::readInteger() {
  // The caller must have seen kind() give Number. The digits are gathered unsigned, and the sign
  // is applied only at the end.
  const char* p = p_;
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; p < end_ && isDigit(*p); ++p) {
    const auto d = static_cast<std::uint64_t>(*p - '0');
    // Tests magnitude * 10 + d before it can wrap. With 1844674407370955161 read and a 6 to come,
    // the limit is 1844674407370955160, so overflow is set. It stays set, whatever the wrapped
    // magnitude becomes.
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    magnitude = magnitude * 10 + d;
  }
  const bool integral = p == end_ || (*p != '.' && *p != 'e' && *p != 'E');
  // Moves on before either failure is returned, so the caller can continue with the next value.
  // integral had to be settled from p first, though skip itself starts from p_.
  skip();
  if (!integral) return Failure{"number with a fraction or exponent"};
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // The negative side reaches one further: -9223372036854775808 has the magnitude kMax + 1.
  if (overflow || magnitude > kMax + (negative ? 1 : 0)) {
    return Failure{"number out of the 64-bit range"};
  }
  // Negated while unsigned, because the magnitude of the lowest value does not fit a signed 64-bit
  // integer.
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

void JsonCursor::copyCompact(std::string& out, std::string& scratch) {
  std::size_t depth = 0;
  // A scalar leaves depth at 0 and ends the loop after one pass; a container goes on until its own
  // bracket closes. Blanks vanish because every branch skips them after its token without writing
  // them.
  do {
    const char ch = *p_;
    switch (ch) {
      case '{':
      case '[':
        ++depth;
        out += ch;
        step(1);
        break;
      case '}':
      case ']':
        --depth;
        out += ch;
        step(1);
        break;
      case ',':
      case ':':
        out += ch;
        step(1);
        break;
      case '"':
        if (const char* close = plainStringEnd(p_ + 1, end_)) {
          // Nothing to unescape nor to escape: the string is already as we would write it.
          out.append(p_, close + 1);
          p_ = close + 1;
          skipBlanks();
        } else {
          // readText also moves the cursor past the string and its blanks, so this branch needs no
          // step of its own.
          readText(scratch);
          appendJsonString(out, scratch);
        }
        break;
      default: {
        const char* start = p_;
        while (p_ < end_ && *p_ != ',' && *p_ != '}' && *p_ != ']' && *p_ != ':' && !isBlank(*p_)) {
          ++p_;
        }
        out.append(start, p_);
        skipBlanks();
      }
    }
  } while (depth > 0);
}

std::string_view JsonCursor::readKey(std::string& scratch) {
  std::string_view key;
  const char* p = p_ + 1;
  while (*p != '"' && *p != '\\') ++p;
  if (*p == '"') {
    // Leaves out both quotes: for "id", p is 3 past p_ and the view is 2 long. It must be taken
    // before p_ moves.
    key = std::string_view(p_ + 1, static_cast<std::size_t>(p - p_ - 1));
    p_ = p + 1;
    skipBlanks();
  } else {
    readText(scratch);
    key = scratch;
  }
  step(1);  // ':'
  return key;
}

namespace {

// Bounds the recursion of appendCanonical. The outermost value has depth 0, so depths 0 to 63
// pass, and a number inside 64 nested arrays is refused.
constexpr int kMaxCanonicalDepth = 64;

// Appends the canonical form of the value at the cursor; false past the depth limit.
bool appendCanonical(JsonCursor& c, std::string& out, int depth) {
  if (depth >= kMaxCanonicalDepth) return false;
  // Local to each call, so reading a nested value cannot overwrite the key an outer object walk
  // holds in its own scratch.
  std::string scratch;
  switch (c.kind()) {
    case JsonKind::Text: {
      c.readText(scratch);
      appendJsonString(out, scratch);
      return true;
    }
    case JsonKind::Number: {
      const char* const start = c.rest().data();
      c.skip();
      // skip has also passed the blanks behind the number, so the stretch may read "1.0 " and is
      // trimmed before conversion.
      std::string number(start, static_cast<std::size_t>(c.rest().data() - start));
      while (!number.empty() && isBlank(number.back())) number.pop_back();
      const double value = std::strtod(number.c_str(), nullptr);
      char text[32];
      // Seventeen significant digits keep any two different doubles apart, and 100 and 1e2 both
      // give "100". The test against 0 turns -0.0 into 0.0, so both zeros are written alike.
      std::snprintf(text, sizeof text, "%.17g", value == 0 ? 0.0 : value);
      out += text;
      return true;
    }
    case JsonKind::Array: {
      out += '[';
      bool first = true;
      const bool read = c.forEachElement([&] {
        if (!first) out += ',';
        first = false;
        // A false from a deeper level stops this walk too and is passed up; canonicalJson then
        // drops the partly written text.
        return appendCanonical(c, out, depth + 1);
      });
      out += ']';
      return read;
    }
    case JsonKind::Object: {
      std::vector<std::pair<std::string, std::string>> members;
      const bool read = c.forEachMember(scratch, [&](std::string_view key) {
        // The reference stays good during the recursion, because a nested object collects into its
        // own vector.
        std::string& value = members.emplace_back(std::string(key), std::string()).second;
        return appendCanonical(c, value, depth + 1);
      });
      if (!read) return false;
      // Stable, so members with the same key keep their order in the text: {"a":1,"a":2} and
      // {"a":2,"a":1} stay different.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      out += '{';
      for (const auto& [key, value] : members) {
        // A "{" at the end can only be the one just written, since no canonical value ends in that
        // byte.
        if (out.back() != '{') out += ',';
        appendJsonString(out, key);
        out.append(":").append(value);
      }
      out += '}';
      return true;
    }
    default: {
      // A literal: true, false or null, as written.
      const std::string_view rest = c.rest();
      const std::size_t size = rest.front() == 'f' ? 5 : 4;
      out.append(rest.substr(0, size));
      c.skip();
      return true;
    }
  }
}

}  // namespace

std::optional<std::string> canonicalJson(std::string_view checked) {
  JsonCursor c(checked);
  std::string out;
  out.reserve(checked.size());
  if (!appendCanonical(c, out, 0)) return std::nullopt;
  return out;
}

bool sameJsonValue(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const std::optional<std::string> canonicalA = canonicalJson(a);
  // The first test is needed because two empty optionals compare equal, which would make two
  // values that are both too deep count as the same.
  return canonicalA && canonicalA == canonicalJson(b);
}

}  // namespace platform
