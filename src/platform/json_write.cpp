// The JSON writer: string escaping, with one copy for the texts that need no escape.
#include "platform/json_write.hpp"

#include "platform/bytes.hpp"
#include "platform/json_words.hpp"

#include <array>
#include <cstring>

namespace platform {

// text must not point into out, since growing out can move its bytes.
void appendJsonString(std::string& out, std::string_view text) {
  // 0: written as is; 1: escaped ASCII; 2: start of a non-ASCII sequence.
  static constexpr auto kClass = [] {
    std::array<unsigned char, 256> table{};
    for (int i = 0; i < 0x20; ++i) table[i] = 1;
    // Together with the controls above, these must match what Careful stops at below 0x80, or the
    // fast path would copy a byte that needs escaping.
    for (const unsigned char ch : {'"', '\\', '<', '>', '&'}) table[ch] = 1;
    for (int i = 0x80; i < 0x100; ++i) table[i] = 2;
    return table;
  }();

  const char* p = text.data();
  const char* const end = p + text.size();
  const char* run = p;
  // run stays at the start of the text, so the plain bytes passed here are copied with the first
  // run.
  p = json_words::nextByteOf<json_words::Careful>(p, end);
  if (p == end) {
    // Most texts need no escape at all: one copy between the quotes.
    const std::size_t at = out.size();
    out.resize(at + text.size() + 2);
    // Taken after the resize, which may have moved the buffer.
    char* const dst = out.data() + at;
    dst[0] = '"';
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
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
          appendHexByte(out, b, kHexDigitsLower);
          break;
      }
      run = ++p;
      continue;
    }
    const int n = utf8Length(p, end);
    if (n == 0) {
      out.append(run, p);
      out += "\\ufffd";
      // Passes one byte only, so a valid character right after a bad byte is kept.
      run = ++p;
    } else if (n == 3 && json_words::isScriptLineEnd(p)) {
      out.append(run, p);
      out += static_cast<unsigned char>(p[2]) == 0xA8 ? "\\u2028" : "\\u2029";
      p += 3;
      run = p;
    } else {
      // A valid sequence joins the run and is copied unchanged.
      p += n;
    }
  }
  out.append(run, p);
  out += '"';
}

}  // namespace platform
