// URL checks, path-segment escaping, origins and quoting of URLs for error texts.
#include "platform/url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace platform {

namespace {

constexpr char kHexUpper[] = "0123456789ABCDEF";
constexpr char kHexLower[] = "0123456789abcdef";

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Length of the scheme before its ":", or 0 when the URL does not start with one.
std::size_t schemeLength(std::string_view url) {
  if (url.empty() || !isAlpha(url[0])) return 0;
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return i;
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Checks the escapes of one part of the URL; gives the reason of the first bad one.
std::optional<std::string> badEscape(std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    if (i + 2 < part.size() && isHexDigit(part[i + 1]) && isHexDigit(part[i + 2])) {
      i += 2;
      continue;
    }
    std::string_view escape = part.substr(i, 3);
    return "invalid URL escape " + quoteForLog(escape);
  }
  return std::nullopt;
}

// Length of the UTF-8 sequence starting at text[i] and its code point, or 0 when invalid.
std::size_t utf8Sequence(std::string_view text, std::size_t i, char32_t& codePoint) {
  const auto lead = static_cast<unsigned char>(text[i]);
  std::size_t length;
  char32_t min;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, min = 0x80, codePoint = lead & 0x1f;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, min = 0x800, codePoint = lead & 0x0f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, min = 0x10000, codePoint = lead & 0x07;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    const auto next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xc0) != 0x80) return 0;
    codePoint = (codePoint << 6) | (next & 0x3f);
  }
  if (codePoint < min || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff)) {
    return 0;
  }
  return length;
}

void appendHexByte(std::string& out, const char* prefix, unsigned char byte, const char* digits) {
  out += prefix;
  out += digits[byte >> 4];
  out += digits[byte & 0x0f];
}

}  // namespace

std::optional<std::string> urlParseError(std::string_view url) {
  for (const char c : url) {
    if (isControl(static_cast<unsigned char>(c))) {
      return "parse " + quoteForLog(url) + ": invalid control character in URL";
    }
  }
  // The query travels as it stands, so only the parts before and after it are checked.
  const std::size_t hash = url.find('#');
  const std::string_view beforeFragment = url.substr(0, hash);
  const std::size_t question = beforeFragment.find('?');
  std::optional<std::string> reason = badEscape(beforeFragment.substr(0, question));
  if (!reason && hash != std::string_view::npos) reason = badEscape(url.substr(hash + 1));
  if (reason) return "parse " + quoteForLog(url) + ": " + *reason;
  return std::nullopt;
}

std::string escapePathSegment(std::string_view segment) {
  // A bare dot segment would be collapsed by the client into its parent path.
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  std::string out;
  out.reserve(segment.size() * 3);
  for (const char c : segment) {
    if (isAlpha(c) || isDigit(c)) {
      out += c;
      continue;
    }
    switch (c) {
      case '-':
      case '.':
      case '_':
      case '~':
      case '$':
      case '&':
      case '+':
      case ':':
      case '=':
      case '@':
        out += c;
        break;
      default:
        appendHexByte(out, "%", static_cast<unsigned char>(c), kHexUpper);
    }
  }
  return out;
}

std::string escapeFormValue(std::string_view value) {
  std::string out;
  out.reserve(value.size() * 3);
  for (const char c : value) {
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      appendHexByte(out, "%", static_cast<unsigned char>(c), kHexUpper);
    }
  }
  return out;
}

std::optional<std::string> urlOrigin(std::string_view url) {
  if (urlParseError(url)) return std::nullopt;
  const std::size_t scheme = schemeLength(url);
  if (scheme == 0 || url.substr(scheme + 1, 2) != "//") return std::nullopt;
  std::string_view authority = url.substr(scheme + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  // A port alone names no host.
  if (authority.empty() || authority.front() == ':') return std::nullopt;

  std::string origin;
  origin.reserve(scheme + 3 + authority.size());
  for (const char c : url.substr(0, scheme)) {
    origin += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  origin += "://";
  origin += authority;
  return origin;
}

std::string quoteForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      char32_t codePoint = 0;
      const std::size_t length = utf8Sequence(text, i, codePoint);
      if (length == 0) {
        appendHexByte(out, "\\x", c, kHexLower);
      } else if (codePoint < 0xa0) {
        // C1 control characters would otherwise reach the terminal raw.
        appendHexByte(out, "\\u00", static_cast<unsigned char>(codePoint), kHexLower);
        i += length - 1;
      } else {
        out.append(text, i, length);
        i += length - 1;
      }
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (isControl(c)) {
          appendHexByte(out, "\\x", c, kHexLower);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> urlPath(std::string_view url) {
  const std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> handle(curl_url(), curl_url_cleanup);
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  char* path = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_PATH, &path, 0) != CURLUE_OK) return std::nullopt;
  std::string out(path);
  curl_free(path);
  return out;
}

std::string maskQueryParameter(std::string_view text, std::string_view url, std::string_view name) {
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return std::string(text);
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));

  std::string prefix(name);
  prefix += '=';
  std::vector<std::string> written;  // each "name=value" as a line may show it
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view parameter = query.substr(0, amp);
    if (parameter.size() > prefix.size() && parameter.starts_with(prefix)) {
      written.emplace_back(parameter);
      const std::string quoted = quoteForLog(parameter);
      written.push_back(quoted.substr(1, quoted.size() - 2));
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  // Longest first, so that a value that begins another one leaves nothing of it behind.
  std::sort(written.begin(), written.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });

  std::string out(text);
  const std::string masked = prefix + "***";
  for (const std::string& form : written) {
    for (std::size_t at = out.find(form); at != std::string::npos;
         at = out.find(form, at + masked.size())) {
      out.replace(at, form.size(), masked);
    }
  }
  return out;
}

}  // namespace platform
