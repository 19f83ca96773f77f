// The process-wide log on standard error: time-stamped lines, and the one fatal exit.
#include "platform/log.hpp"

#include "platform/bytes.hpp"
#include "platform/json_write.hpp"
#include "platform/url.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {
namespace {

// One write(2) per line keeps lines whole when several processes share the terminal.
void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a broken stderr
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// The values addLogSecret kept, longest first.
std::vector<std::string>& logSecrets() {
  static std::vector<std::string> secrets;
  return secrets;
}

// A byte that may have to be escaped: a C0 control, DEL, or a byte of 0x80 to 0x9F, which is
// part of a C1 control, a stray byte, or the continuation of an ordinary character such as "É"
// (appendEscaped tells them apart).
bool mayNeedEscape(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f);
}

void appendHexEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  appendHexByte(out, byte, kHexDigitsLower);
}

void appendEscaped(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const int length = utf8Length(text.data() + i, text.data() + text.size());
      if (length == 2 && byte == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        // A C1 control (U+0080 to U+009F): terminals act on some as they do on ESC.
        appendHexEscape(out, byte);
        appendHexEscape(out, static_cast<unsigned char>(text[i + 1]));
        ++i;
      } else if (length == 0) {
        // A byte of no UTF-8 character; one of the C1 range is a control to a terminal too.
        if (byte <= 0x9f) {
          appendHexEscape(out, byte);
        } else {
          out += c;
        }
      } else {
        out.append(text, i, static_cast<std::size_t>(length));
        i += static_cast<std::size_t>(length) - 1;
      }
    } else if (byte >= 0x20 && byte != 0x7f) {
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else {
      appendHexEscape(out, byte);
    }
  }
}

bool& journalPrefixes() {
  static bool on = false;
  return on;
}

std::function<void(std::string_view)>& lastWords() {
  static std::function<void(std::string_view)> words;
  return words;
}

// The only place that knows the line shape: the journal's priority when stderr is the journal,
// the time stamp, then the text on one line, then its line feed. Gives the written text, for
// the last words of a fatal exit.
std::string writeLine(LogPriority priority, std::string_view text) {
  std::string line;
  if (journalPrefixes()) {
    line = "<" + std::to_string(static_cast<int>(priority)) + ">";
  }
  line += logTimestamp(static_cast<long long>(std::time(nullptr)));
  const std::size_t bodyStart = line.size();
  const std::string masked = maskSecrets(text);
  std::string_view body = masked;
  if (!body.empty() && body.back() == '\n') body.remove_suffix(1);
  line.reserve(line.size() + body.size() + 1);
  if (std::none_of(body.begin(), body.end(), mayNeedEscape)) {
    line.append(body);
  } else {
    appendEscaped(line, body);
  }
  line.push_back('\n');
  writeAll(STDERR_FILENO, line);
  return line.substr(bodyStart, line.size() - bodyStart - 1);
}

std::string joinValues(std::initializer_list<std::string_view> values) {
  size_t size = values.size() + 1;
  for (std::string_view v : values) size += v.size();
  std::string text;
  text.reserve(size);
  bool first = true;
  for (std::string_view v : values) {
    if (!first) text.push_back(' ');
    text.append(v);
    first = false;
  }
  // A line of values always gets its own line feed, even after a value that ends with one.
  text.push_back('\n');
  return text;
}

std::string formatText(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string text;
  text.reserve(format.size() + 16 * args.size());
  const std::string_view* next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%' && i + 1 < format.size()) {
      if (format[i + 1] == 'v') {
        if (next != args.end()) {
          text.append(*next++);
        } else {
          text.append("%!v(MISSING)");
        }
        ++i;
        continue;
      }
      if (format[i + 1] == '%') {
        text.push_back('%');
        ++i;
        continue;
      }
    }
    text.push_back(c);
  }
  if (next != args.end()) {
    text.append(" %!(EXTRA ");
    for (bool first = true; next != args.end(); ++next, first = false) {
      if (!first) text.append(", ");
      text.append(*next);
    }
    text.push_back(')');
  }
  return text;
}

[[noreturn]] void exitFatal(std::string_view text) {
  const std::string written = writeLine(LogPriority::Error, text);
  // Taken out first: a fatal exit inside the last words must not call them again.
  const std::function<void(std::string_view)> words = std::move(lastWords());
  lastWords() = nullptr;
  if (words) words(written);
  // No destructors, no atexit handlers, no stdio flush: the process stops here.
  std::_Exit(1);
}

}  // namespace

void addLogSecret(std::string_view value) {
  if (value.size() < kMinLogSecretSize) return;
  std::vector<std::string>& secrets = logSecrets();
  if (std::find(secrets.begin(), secrets.end(), value) != secrets.end()) return;
  const auto at = std::find_if(secrets.begin(), secrets.end(), [&value](const std::string& kept) {
    return kept.size() < value.size();
  });
  secrets.emplace(at, value);
}

std::string maskSecrets(std::string_view text) {
  std::string out(text);
  constexpr std::string_view kMask = "***";
  for (const std::string& secret : logSecrets()) {
    for (std::size_t at = out.find(secret); at != std::string::npos;
         at = out.find(secret, at + kMask.size())) {
      out.replace(at, secret.size(), kMask);
    }
  }
  return out;
}

namespace {

enum class NonAscii { AsIs, LowerEscapes, UpperEscapes };

// The code point of the well-formed UTF-8 sequence of that length at p.
char32_t codePointAt(const char* p, int length) {
  static constexpr unsigned char kLeadBits[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  char32_t cp = static_cast<unsigned char>(p[0]) & kLeadBits[length];
  for (int k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(p[k]) & 0x3F);
  return cp;
}

// The characters JSON escapes with a letter, and their letters.
constexpr std::string_view kJsonEscaped = "\"\\\b\f\n\r\t";
constexpr std::string_view kJsonEscapeLetters = "\"\\bfnrt";

// The text as the content of a JSON string the way most writers give it: only what JSON
// requires is escaped, with "/" as "\/" when asked, and the characters beyond ASCII as they
// are or as "\uXXXX" escapes.
std::string jsonEchoForm(std::string_view text, bool escapeSlash, NonAscii nonAscii) {
  const char* digits = nonAscii == NonAscii::UpperEscapes ? kHexDigitsUpper : kHexDigitsLower;
  std::string out;
  out.reserve(text.size() * 2);
  const auto appendUnit = [&out, digits](char32_t unit) {
    out += "\\u";
    appendHexByte(out, static_cast<unsigned char>(unit >> 8), digits);
    appendHexByte(out, static_cast<unsigned char>(unit & 0xFF), digits);
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    const int length = byte >= 0x80 ? utf8Length(text.data() + i, text.data() + text.size()) : 1;
    if (byte >= 0x80 && length > 0 && nonAscii != NonAscii::AsIs) {
      const char32_t cp = codePointAt(text.data() + i, length);
      if (cp >= 0x10000) {
        appendUnit(0xD800 + ((cp - 0x10000) >> 10));
        appendUnit(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        appendUnit(cp);
      }
      i += static_cast<std::size_t>(length) - 1;
      continue;
    }
    const std::size_t shortEscape = kJsonEscaped.find(c);
    if (c == '/' && escapeSlash) {
      out += "\\/";
    } else if (shortEscape != std::string_view::npos) {
      out += '\\';
      out += kJsonEscapeLetters[shortEscape];
    } else if (byte < 0x20) {
      appendUnit(byte);
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> secretEchoForms(std::string_view secret) {
  std::vector<std::string> forms;
  if (secret.size() < kMinLogSecretSize) return forms;
  const auto add = [&forms](std::string form) {
    if (std::find(forms.begin(), forms.end(), form) == forms.end()) {
      forms.push_back(std::move(form));
    }
  };
  add(std::string(secret));
  add(escapeFormValue(secret, kHexDigitsUpper));
  add(escapeFormValue(secret, kHexDigitsLower));
  std::string json;
  appendJsonString(json, secret);
  add(json.substr(1, json.size() - 2));
  for (const bool escapeSlash : {false, true}) {
    for (const NonAscii nonAscii :
         {NonAscii::AsIs, NonAscii::LowerEscapes, NonAscii::UpperEscapes}) {
      add(jsonEchoForm(secret, escapeSlash, nonAscii));
    }
  }
  return forms;
}

std::string escapeControl(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendEscaped(out, text);
  return out;
}

std::string logTimestamp(long long unixSeconds) {
  static const bool zoneLoaded = [] {
    tzset();
    return true;
  }();
  (void)zoneLoaded;
  std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return "0000/00/00 00:00:00 ";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

void logLine(std::initializer_list<std::string_view> values) {
  writeLine(LogPriority::Info, joinValues(values));
}

void logLine(LogPriority priority, std::initializer_list<std::string_view> values) {
  writeLine(priority, joinValues(values));
}

void logFormat(std::string_view format, std::initializer_list<std::string_view> args) {
  writeLine(LogPriority::Info, formatText(format, args));
}

void logFormat(LogPriority priority, std::string_view format,
               std::initializer_list<std::string_view> args) {
  writeLine(priority, formatText(format, args));
}

bool stderrIsJournalStream(std::string_view journalStream) {
  const std::size_t colon = journalStream.find(':');
  if (colon == std::string_view::npos) return false;
  const auto number = [](std::string_view digits) -> std::optional<unsigned long long> {
    unsigned long long value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc{} || end != digits.data() + digits.size()) {
      return std::nullopt;
    }
    return value;
  };
  const auto device = number(journalStream.substr(0, colon));
  const auto inode = number(journalStream.substr(colon + 1));
  struct stat status {};
  if (!device || !inode || ::fstat(STDERR_FILENO, &status) != 0) return false;
  return static_cast<unsigned long long>(status.st_dev) == *device &&
         static_cast<unsigned long long>(status.st_ino) == *inode;
}

void setJournalPrefixes(bool on) { journalPrefixes() = on; }

void setLastWords(std::function<void(std::string_view line)> words) {
  lastWords() = std::move(words);
}

void fatal(std::initializer_list<std::string_view> values) { exitFatal(joinValues(values)); }

void fatalFormat(std::string_view format, std::initializer_list<std::string_view> args) {
  exitFatal(formatText(format, args));
}

}  // namespace platform
