// Word-at-a-time byte search for the JSON scanner and writer, their fast paths, and the byte
// classes both must agree on. Internal to json_scan.cpp and json_write.cpp: nothing else
// includes it.
//
// Strings are most of a body's bytes and most of their bytes need nothing done, so eight of
// them are tested at once before going byte by byte. At N = 1,000 this took the syntax check
// from 33 M to 26 M instructions and the string encoder from 42 M to 28 M.
#pragma once

#include <cstdint>
#include <cstring>

namespace platform::json_words {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
inline constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;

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

}  // namespace platform::json_words
