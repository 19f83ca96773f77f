// JSON text: the strict syntax check, the readers the record codec runs over checked bytes,
// and the compact writer with our string escaping.
#include "platform/json.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>
#include <vector>

namespace platform {
namespace json_detail {
namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Word-at-a-time scanning: strings are most of a body's bytes and most of their bytes need
// nothing done, so eight of them are checked at once before going byte by byte.
constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

inline std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Nonzero when a byte of the word is below n (n at most 0x80).
inline std::uint64_t bytesBelow(std::uint64_t word, unsigned char n) {
  return (word - kOnes * n) & ~word & kHighBits;
}

inline std::uint64_t bytesEqual(std::uint64_t word, unsigned char c) {
  return bytesBelow(word ^ (kOnes * c), 1);
}

// The byte classes the scanners stop at, each tested on a whole word or on one byte.

// A quote, a backslash or a control: what ends a run of a string's bytes for the syntax check.
struct Loud {
  static bool in(std::uint64_t w) {
    return (bytesBelow(w, 0x20) | bytesEqual(w, '"') | bytesEqual(w, '\\')) != 0;
  }
  static bool in(unsigned char b) { return b < 0x20 || b == '"' || b == '\\'; }
};

// A quote, a backslash or a byte that is not ASCII: what the string decoder handles apart.
struct NonAsciiOrLoud {
  static bool in(std::uint64_t w) {
    return ((w & kHighBits) | bytesEqual(w, '"') | bytesEqual(w, '\\')) != 0;
  }
  static bool in(unsigned char b) { return b >= 0x80 || b == '"' || b == '\\'; }
};

// What appendJsonString escapes, or a byte that is not ASCII: a control, '"', '&' (0x22 and
// 0x26 both read 0x26 with bit 0x04 set), '<', '>' (0x3C and 0x3E both read 0x3E with bit 0x02
// set), or a backslash.
struct Careful {
  static bool in(std::uint64_t w) {
    return (bytesBelow(w, 0x20) | (w & kHighBits) | bytesEqual(w | (kOnes * 0x04), 0x26) |
            bytesEqual(w | (kOnes * 0x02), 0x3E) | bytesEqual(w, '\\')) != 0;
  }
  static bool in(unsigned char b) {
    return b < 0x20 || b >= 0x80 || b == '"' || b == '&' || b == '<' || b == '>' || b == '\\';
  }
};

// The first byte from p on of the class, or end: eight bytes at a time, then one by one.
template <class Class>
inline const char* nextByteOf(const char* p, const char* end) {
  while (end - p >= 8 && !Class::in(load8(p))) p += 8;
  while (p < end && !Class::in(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// True when the well-formed 3-byte sequence at p is U+2028 or U+2029, which end lines in
// JavaScript and are therefore written escaped.
inline bool isScriptLineEnd(const char* p) {
  return static_cast<unsigned char>(p[0]) == 0xE2 && static_cast<unsigned char>(p[1]) == 0x80 &&
         (static_cast<unsigned char>(p[2]) & 0xFE) == 0xA8;
}

// Length of the well-formed UTF-8 sequence at p (2 to 4), or 0 when the byte at p does not
// start one: overlong forms, surrogates and code points past U+10FFFF are not well formed.
int utf8Length(const char* p, const char* end) {
  const auto b0 = static_cast<unsigned char>(*p);
  const std::ptrdiff_t avail = end - p;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    return avail >= 2 && isContinuation(static_cast<unsigned char>(p[1])) ? 2 : 0;
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (avail < 3) return 0;
    const auto b1 = static_cast<unsigned char>(p[1]);
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return b1 >= lo && b1 <= hi && isContinuation(static_cast<unsigned char>(p[2])) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (avail < 4) return 0;
    const auto b1 = static_cast<unsigned char>(p[1]);
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return b1 >= lo && b1 <= hi && isContinuation(static_cast<unsigned char>(p[2])) &&
                   isContinuation(static_cast<unsigned char>(p[3]))
               ? 4
               : 0;
  }
  return 0;
}

void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The four hex digits at p, already checked by validate.
std::uint32_t hex4(const char* p) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = v << 4 | static_cast<std::uint32_t>(hexValue(p[i]));
  return v;
}

// Resolves the escape at p (a backslash) into out; gives the position after it.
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
  const std::uint32_t cp = hex4(p + 2);
  if (cp >= 0xD800 && cp < 0xDC00) {
    // A high surrogate counts only with a low one right after it; otherwise the next escape
    // is read on its own.
    if (p[6] == '\\' && p[7] == 'u') {
      const std::uint32_t low = hex4(p + 8);
      if (low >= 0xDC00 && low < 0xE000) {
        appendUtf8(out, 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00));
        return p + 12;
      }
    }
    out += kReplacement;
    return p + 6;
  }
  if (cp >= 0xDC00 && cp < 0xE000) {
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
    constexpr char kHex[] = "0123456789abcdef";
    text += "0x";
    text += kHex[b >> 4];
    text += kHex[b & 0xF];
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
    std::uint64_t& w = word(depth_ / 64);
    const std::uint64_t bit = std::uint64_t{1} << (depth_ % 64);
    w = isObject ? (w | bit) : (w & ~bit);
    ++depth_;
  }
  void pop() { --depth_; }
  bool topIsObject() {
    const std::size_t i = depth_ - 1;
    return (word(i / 64) >> (i % 64)) & 1;
  }

 private:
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
struct Scanner {
  const char* begin;
  const char* p;
  const char* end;
  std::string error;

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
          for (int i = 0; i < 4; ++i) {
            ++p;
            if (p == end || hexValue(*p) < 0) return fail();
          }
        } else if (std::strchr("\"\\/bfnrt", *p) == nullptr || *p == '\0') {
          return fail();
        }
      }
      ++p;
    }
  }
  bool digits() {
    if (p == end || !isDigit(*p)) return fail();
    while (p < end && isDigit(*p)) ++p;
    return true;
  }
  bool number() {
    if (*p == '-') ++p;
    if (p == end) return fail();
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
    for (const char ch : word) {
      if (p == end || *p != ch) return fail();
      ++p;
    }
    return true;
  }
  // An object key and its colon, leaving p at the value.
  bool key() {
    if (p == end || *p != '"') return fail();
    if (!string()) return false;
    blanks();
    if (p == end || *p != ':') return fail();
    ++p;
    blanks();
    return true;
  }
};

}  // namespace

std::optional<std::string> validate(std::string_view body, std::size_t& topLevelCount) {
  Scanner s{body.data(), body.data(), body.data() + body.size(), {}};
  BracketStack stack;
  topLevelCount = 0;
  s.blanks();
  if (s.p == s.end) return "json: empty body";
  while (true) {
    // At the start of a value.
    if (s.p == s.end) {
      s.fail();
      return s.error;
    }
    if (stack.depth() == 1) ++topLevelCount;
    bool ok = true;
    switch (*s.p) {
      case '{':
        ++s.p;
        s.blanks();
        if (s.p < s.end && *s.p == '}') {
          ++s.p;
          break;
        }
        stack.push(true);
        if (!s.key()) return s.error;
        continue;
      case '[':
        ++s.p;
        s.blanks();
        if (s.p < s.end && *s.p == ']') {
          ++s.p;
          break;
        }
        stack.push(false);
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
    if (!ok) return s.error;

    // After a value: close what ends here, up to the next value.
    while (true) {
      s.blanks();
      if (stack.depth() == 0) {
        if (s.p != s.end) return describeByte(s.p, s.begin) + " after the top-level value";
        return std::nullopt;
      }
      if (s.p == s.end) {
        s.fail();
        return s.error;
      }
      const bool inObject = stack.topIsObject();
      if (*s.p == ',') {
        ++s.p;
        s.blanks();
        if (inObject && !s.key()) return s.error;
        break;
      }
      if (*s.p == (inObject ? '}' : ']')) {
        ++s.p;
        stack.pop();
        continue;
      }
      s.fail();
      return s.error;
    }
  }
}

void skipBlanks(Cursor& c) {
  while (c.p < c.end && isBlank(*c.p)) ++c.p;
}

void skipValue(Cursor& c) {
  const char* p = c.p;
  if (*p == '"') {
    p = skipString(p);
  } else if (*p == '{' || *p == '[') {
    // Checked already, so counting brackets outside strings finds the end without recursion.
    std::size_t depth = 0;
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
    while (p < c.end && *p != ',' && *p != '}' && *p != ']' && !isBlank(*p)) ++p;
  }
  c.p = p;
  skipBlanks(c);
}

const char* kindAt(const Cursor& c) {
  switch (*c.p) {
    case '"':
      return "text";
    case '{':
      return "object";
    case '[':
      return "array";
    case 't':
    case 'f':
      return "boolean";
    case 'n':
      return "null";
    default:
      return "number";
  }
}

void readString(Cursor& c, std::string& out) {
  out.clear();
  const char* p = c.p + 1;
  const char* run = p;
  while (true) {
    p = nextByteOf<NonAsciiOrLoud>(p, c.end);
    const auto b = static_cast<unsigned char>(*p);
    if (b == '"') break;
    if (b == '\\') {
      out.append(run, p);
      p = unescape(p, out);
      run = p;
    } else if (b < 0x80) {
      ++p;
    } else if (const int n = utf8Length(p, c.end); n > 0) {
      p += n;
    } else {
      out.append(run, p);
      out += kReplacement;
      run = ++p;
    }
  }
  out.append(run, p);
  c.p = p + 1;
  skipBlanks(c);
}

namespace {

// The closing quote of a string whose bytes appendJsonString would write unchanged (no
// escape, no control, none of < > &, valid UTF-8 other than U+2028 and U+2029), else null.
const char* plainStringEnd(const char* p, const char* end) {
  while (p < end) {
    p = nextByteOf<Careful>(p, end);
    if (p == end) break;
    if (*p == '"') return p;
    if (static_cast<unsigned char>(*p) < 0x80) return nullptr;  // a byte written escaped
    const int n = utf8Length(p, end);
    if (n == 0 || (n == 3 && isScriptLineEnd(p))) return nullptr;
    p += n;
  }
  return nullptr;
}

}  // namespace

void copyCompact(Cursor& c, std::string& out, std::string& scratch) {
  std::size_t depth = 0;
  do {
    const char ch = *c.p;
    switch (ch) {
      case '{':
      case '[':
        ++depth;
        out += ch;
        skipLiteral(c, 1);
        break;
      case '}':
      case ']':
        --depth;
        out += ch;
        skipLiteral(c, 1);
        break;
      case ',':
      case ':':
        out += ch;
        skipLiteral(c, 1);
        break;
      case '"':
        if (const char* close = plainStringEnd(c.p + 1, c.end)) {
          // Nothing to unescape nor to escape: the string is already as we would write it.
          out.append(c.p, close + 1);
          c.p = close + 1;
          skipBlanks(c);
        } else {
          readString(c, scratch);
          appendJsonString(out, scratch);
        }
        break;
      default: {
        const char* start = c.p;
        while (c.p < c.end && *c.p != ',' && *c.p != '}' && *c.p != ']' && *c.p != ':' &&
               !isBlank(*c.p)) {
          ++c.p;
        }
        out.append(start, c.p);
        skipBlanks(c);
      }
    }
  } while (depth > 0);
}

std::string_view readKey(Cursor& c, std::string& scratch) {
  std::string_view key;
  const char* p = c.p + 1;
  while (*p != '"' && *p != '\\') ++p;
  if (*p == '"') {
    key = std::string_view(c.p + 1, static_cast<std::size_t>(p - c.p - 1));
    c.p = p + 1;
    skipBlanks(c);
  } else {
    readString(c, scratch);
    key = scratch;
  }
  skipLiteral(c, 1);  // ':'
  return key;
}

bool readInteger(Cursor& c, std::int64_t& out, std::string& got) {
  const char* p = c.p;
  const bool negative = *p == '-';
  if (negative) ++p;
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (; p < c.end && isDigit(*p); ++p) {
    const auto d = static_cast<std::uint64_t>(*p - '0');
    if (magnitude > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    magnitude = magnitude * 10 + d;
  }
  const bool integral = p == c.end || (*p != '.' && *p != 'e' && *p != 'E');
  skipValue(c);
  if (!integral) {
    got = "number with a fraction or exponent";
    return false;
  }
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (overflow || magnitude > kMax + (negative ? 1 : 0)) {
    got = "number out of the 64-bit range";
    return false;
  }
  out = negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
  return true;
}

bool foldEquals(std::string_view key, std::string_view fieldKey) {
  const auto lower = [](unsigned char ch) {
    return ch >= 'A' && ch <= 'Z' ? static_cast<unsigned char>(ch + 32) : ch;
  };
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < key.size() && j < fieldKey.size()) {
    const auto b = static_cast<unsigned char>(key[i]);
    const unsigned char f = lower(static_cast<unsigned char>(fieldKey[j]));
    // Among non-ASCII characters only KELVIN SIGN and LONG S fold onto ASCII letters.
    if (b < 0x80) {
      if (lower(b) != f) return false;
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
  return i == key.size() && j == fieldKey.size();
}

bool wrongKind(Cursor& c, DecodeState& state, const char* expected) {
  state.expected = expected;
  state.got = kindAt(c);
  skipValue(c);
  return false;
}

bool decodeValue(Cursor& c, std::optional<std::vector<std::string>>& v, DecodeState& s) {
  if (*c.p != '[') return wrongKind(c, s, "list of text");
  std::vector<std::string>& list = v ? *v : v.emplace();
  // A repeated key overwrites the earlier list, reusing its strings.
  std::size_t n = 0;
  skipLiteral(c, 1);
  if (*c.p != ']') {
    while (true) {
      if (*c.p == '"') {
        readString(c, n < list.size() ? list[n] : list.emplace_back());
      } else if (*c.p == 'n') {
        if (n < list.size()) {
          list[n].clear();
        } else {
          list.emplace_back();
        }
        skipLiteral(c, 4);
      } else {
        wrongKind(c, s, "list of text");
        s.got = "array with a non-text element (" + s.got + ")";
        return false;
      }
      ++n;
      if (*c.p == ']') break;
      skipLiteral(c, 1);  // ','
    }
  }
  list.resize(n);
  skipLiteral(c, 1);  // ']'
  return true;
}

void appendTimeValue(std::string& out, const Time& t) {
  out += '"';
  appendIndexTime(out, t);
  out += '"';
}

void appendTextListValue(std::string& out, const std::optional<std::vector<std::string>>& v) {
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

std::string kindError(std::size_t index, const DecodeState& state) {
  return "json: element " + std::to_string(index) + ", key \"" + state.path + "\": expected " +
         state.expected + ", got " + state.got;
}

std::string topLevelError(const Cursor& c) {
  return std::string("json: expected an array or null at the top level, got ") + kindAt(c);
}

std::string elementError(std::size_t index, const Cursor& c) {
  return "json: element " + std::to_string(index) + ": expected an object or null, got " +
         kindAt(c);
}

}  // namespace json_detail

void appendJsonString(std::string& out, std::string_view text) {
  // 0: written as is; 1: escaped ASCII; 2: start of a non-ASCII sequence.
  static constexpr auto kClass = [] {
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 0x20; ++i) table[i] = 1;
    for (const unsigned char ch : {'"', '\\', '<', '>', '&'}) table[ch] = 1;
    for (int i = 0x80; i < 0x100; ++i) table[i] = 2;
    return table;
  }();
  constexpr char kHex[] = "0123456789abcdef";

  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  p = json_detail::nextByteOf<json_detail::Careful>(p, end);
  if (p == end) {
    // Most texts need no escape at all: one copy between the quotes.
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2);
    char* const dst = out.data() + at;
    dst[0] = '"';
    if (!text.empty()) std::memcpy(dst + 1, text.data(), text.size());
    dst[text.size() + 1] = '"';
    return;
  }
  out += '"';
  while (p < end) {
    const auto b = static_cast<unsigned char>(*p);
    const unsigned char cls = kClass[b];
    if (cls == 0) {
      ++p;
      continue;
    }
    if (cls == 1) {
      out.append(run, p);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
          break;
      }
      run = ++p;
      continue;
    }
    const int n = json_detail::utf8Length(p, end);
    if (n == 0) {
      out.append(run, p);
      out += "\\ufffd";
      run = ++p;
    } else if (n == 3 && json_detail::isScriptLineEnd(p)) {
      out.append(run, p);
      out += static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      run = p;
    } else {
      p += n;
    }
  }
  out.append(run, p);
  out += '"';
}

namespace {

bool isNumberChar(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The number at c, already checked by validate, as nlohmann/json's parser would type it.
std::optional<std::string> readNumber(json_detail::Cursor& c, nlohmann::json& slot) {
  const char* start = c.p;
  bool integral = true;
  while (c.p < c.end && isNumberChar(*c.p)) {
    integral = integral && *c.p != '.' && *c.p != 'e' && *c.p != 'E';
    ++c.p;
  }
  const std::string_view text(start, static_cast<std::size_t>(c.p - start));
  json_detail::skipBlanks(c);
  if (integral && text.front() == '-') {
    std::int64_t negative = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), negative).ec == std::errc{}) {
      slot = negative;
      return std::nullopt;
    }
  } else if (integral) {
    std::uint64_t nonNegative = 0;
    if (std::from_chars(text.data(), text.data() + text.size(), nonNegative).ec == std::errc{}) {
      slot = nonNegative;
      return std::nullopt;
    }
  }
  double floating = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), floating).ec != std::errc{}) {
    // Out of range: strtod rounds an underflow to zero or a subnormal, as the library does.
    floating = std::strtod(std::string(text).c_str(), nullptr);
  }
  if (!std::isfinite(floating)) return "number " + std::string(text) + " is out of range";
  slot = floating;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> parseJsonValue(std::string_view body, nlohmann::json& out) {
  out = nullptr;
  std::size_t topLevelCount = 0;
  if (std::optional<std::string> error = json_detail::validate(body, topLevelCount)) return error;

  json_detail::Cursor c{body.data(), body.data() + body.size()};
  json_detail::skipBlanks(c);
  std::vector<nlohmann::json*> open;  // the containers being filled, innermost last
  std::string text;
  nlohmann::json* slot = &out;
  while (true) {
    // Fill slot with the value at c; a container stays open and its members come next.
    switch (*c.p) {
      case '{':
        *slot = nlohmann::json::object();
        open.push_back(slot);
        json_detail::skipLiteral(c, 1);
        break;
      case '[':
        *slot = nlohmann::json::array();
        open.push_back(slot);
        json_detail::skipLiteral(c, 1);
        break;
      case '"':
        json_detail::readString(c, text);
        *slot = std::move(text);
        text = std::string();
        break;
      case 't':
        *slot = true;
        json_detail::skipLiteral(c, 4);
        break;
      case 'f':
        *slot = false;
        json_detail::skipLiteral(c, 5);
        break;
      case 'n':
        *slot = nullptr;
        json_detail::skipLiteral(c, 4);
        break;
      default:
        if (std::optional<std::string> error = readNumber(c, *slot)) {
          out = nullptr;
          return error;
        }
    }
    // Close what ends here, then find the next slot to fill.
    slot = nullptr;
    while (slot == nullptr) {
      if (open.empty()) return std::nullopt;
      nlohmann::json& container = *open.back();
      if (*c.p == '}' || *c.p == ']') {
        json_detail::skipLiteral(c, 1);
        open.pop_back();
        continue;
      }
      if (*c.p == ',') json_detail::skipLiteral(c, 1);
      if (container.is_object()) {
        const std::string_view key = json_detail::readKey(c, text);
        slot = &container[std::string(key)];
      } else {
        container.push_back(nullptr);
        slot = &container.back();
      }
    }
  }
}

}  // namespace platform
