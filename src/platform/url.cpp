// URL checks, scheme and authority, path-segment escaping, origins, targets on an origin and
// quoting of URLs for error texts.
#include "platform/url.hpp"

#include "platform/bytes.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <vector>

namespace platform {

namespace {

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

CurlUrl newCurlUrl() { return CurlUrl(curl_url(), curl_url_cleanup); }

// One part of a URL curl holds, or nothing when curl has none or runs out of memory.
std::optional<std::string> curlUrlPart(CURLU* url, CURLUPart part) {
  char* text = nullptr;
  if (curl_url_get(url, part, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

// Checks the escapes of one part of the URL; fails naming the first bad one.
Status checkEscapes(std::string_view part) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    if (part[i] != '%') continue;
    if (i + 2 < part.size() && isHexDigit(part[i + 1]) && isHexDigit(part[i + 2])) {
      i += 2;
      continue;
    }
    std::string_view escape = part.substr(i, 3);
    return Failure{"invalid URL escape " + quoteForLog(escape)};
  }
  return {};
}

}  // namespace

Status checkUrl(std::string_view url) {
  for (const char c : url) {
    if (isControl(static_cast<unsigned char>(c))) {
      return Failure{"parse " + quoteForLog(url) + ": invalid control character in URL"};
    }
  }
  // The query travels as it stands, so only the parts before and after it are checked.
  const std::size_t hash = url.find('#');
  const std::string_view beforeFragment = url.substr(0, hash);
  const std::size_t question = beforeFragment.find('?');
  Status escapes = checkEscapes(beforeFragment.substr(0, question));
  if (escapes.ok() && hash != std::string_view::npos) escapes = checkEscapes(url.substr(hash + 1));
  if (!escapes.ok()) return Failure{"parse " + quoteForLog(url) + ": " + escapes.error};
  return {};
}

std::optional<std::string_view> urlScheme(std::string_view url) {
  if (url.empty() || !isAlpha(url[0])) return std::nullopt;
  for (std::size_t i = 1; i < url.size(); ++i) {
    const char c = url[i];
    if (c == ':') return url.substr(0, i);
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  return std::nullopt;
}

bool urlSchemeIs(std::string_view url, std::string_view lowerCaseScheme) {
  const std::optional<std::string_view> scheme = urlScheme(url);
  return scheme && scheme->size() == lowerCaseScheme.size() &&
         std::equal(scheme->begin(), scheme->end(), lowerCaseScheme.begin(),
                    [](char c, char lower) { return asciiLower(c) == lower; });
}

UrlAuthority urlAuthority(std::string_view text) {
  const std::string_view authority = text.substr(0, text.find_first_of("/?#"));
  const std::size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return {{}, authority, false};
  return {authority.substr(0, at), authority.substr(at + 1), true};
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && isHexDigit(text[i + 1]) &&
        isHexDigit(text[i + 2])) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::optional<UrlCredentials> urlCredentials(std::string_view url) {
  const std::size_t start = url.find("://");
  if (start == std::string_view::npos) return std::nullopt;
  const UrlAuthority authority = urlAuthority(url.substr(start + 3));
  const std::size_t colon = authority.userinfo.find(':');
  if (!authority.hasUserinfo || colon == std::string_view::npos) return std::nullopt;
  const std::string_view password = authority.userinfo.substr(colon + 1);
  return UrlCredentials{percentDecode(authority.userinfo.substr(0, colon)), percentDecode(password),
                        std::string(password)};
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
        out += '%';
        appendHexByte(out, static_cast<unsigned char>(c), kHexDigitsUpper);
    }
  }
  return out;
}

std::string escapeFormValue(std::string_view value, const char* hexDigits) {
  std::string out;
  out.reserve(value.size() * 3);
  for (const char c : value) {
    if (isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      out += '%';
      appendHexByte(out, static_cast<unsigned char>(c), hexDigits);
    }
  }
  return out;
}

std::optional<std::string> urlOrigin(std::string_view url) {
  if (!checkUrl(url).ok()) return std::nullopt;
  const std::optional<std::string_view> scheme = urlScheme(url);
  if (!scheme || url.substr(scheme->size() + 1, 2) != "//") return std::nullopt;
  const std::string_view hostPort = urlAuthority(url.substr(scheme->size() + 3)).hostPort;
  // A port alone names no host.
  if (hostPort.empty() || hostPort.front() == ':') return std::nullopt;

  std::string origin;
  origin.reserve(scheme->size() + 3 + hostPort.size());
  for (const char c : *scheme) origin += asciiLower(c);
  origin += "://";
  origin += hostPort;
  // Every request to the origin goes through curl: a host or port it refuses is no origin.
  const CurlUrl handle = newCurlUrl();
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, origin.c_str(),
                              CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    return std::nullopt;
  }
  return origin;
}

std::string quoteForLog(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const int length = utf8Length(text.data() + i, text.data() + text.size());
      if (length == 0) {
        out += "\\x";
        appendHexByte(out, c, kHexDigitsLower);
      } else if (c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
        // C1 control characters (U+0080 to U+009F) would otherwise reach the terminal raw.
        out += "\\u00";
        appendHexByte(out, static_cast<unsigned char>(text[i + 1]), kHexDigitsLower);
        i += 1;
      } else {
        out.append(text, i, static_cast<std::size_t>(length));
        i += static_cast<std::size_t>(length) - 1;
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
          out += "\\x";
          appendHexByte(out, c, kHexDigitsLower);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::optional<std::string> urlPath(std::string_view url) {
  const CurlUrl handle = newCurlUrl();
  if (!handle) return std::nullopt;
  const std::string text(url);
  if (curl_url_set(handle.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return curlUrlPart(handle.get(), CURLUPART_PATH);
}

namespace {

// The length of the segment separator at the start of text: 1 for "/" or a backslash, 3 for
// their escapes "%2F" or "%5C" in either case, 0 for anything else.
std::size_t separatorLength(std::string_view text) {
  if (text.empty()) return 0;
  if (text[0] == '/' || text[0] == '\\') return 1;
  if (text.size() >= 3 && text[0] == '%' &&
      ((text[1] == '2' && asciiLower(text[2]) == 'f') ||
       (text[1] == '5' && asciiLower(text[2]) == 'c'))) {
    return 3;
  }
  return 0;
}

}  // namespace

bool hasDotSegment(std::string_view path) {
  path = path.substr(0, path.find_first_of("?#"));
  while (true) {
    std::size_t dots = 0;
    while (dots <= 2) {
      if (path.starts_with('.')) {
        path.remove_prefix(1);
      } else if (path.size() >= 3 && path[0] == '%' && path[1] == '2' &&
                 asciiLower(path[2]) == 'e') {
        path.remove_prefix(3);
      } else {
        break;
      }
      ++dots;
    }
    const bool segmentEnds = path.empty() || path[0] == ';' || separatorLength(path) > 0;
    if (segmentEnds && (dots == 1 || dots == 2)) return true;
    while (!path.empty() && separatorLength(path) == 0) path.remove_prefix(1);
    if (path.empty()) return false;
    path.remove_prefix(separatorLength(path));
  }
}

std::optional<std::string> urlOnOrigin(std::string_view origin, std::string_view target) {
  const CurlUrl handle = newCurlUrl();
  const std::size_t question = target.find('?');
  const std::string base(origin);
  const std::string path(target.substr(0, question));
  const std::string query(question == std::string_view::npos ? "" : target.substr(question + 1));
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_PATH, path.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_QUERY, query.empty() ? nullptr : query.c_str(), 0) !=
          CURLUE_OK) {
    return std::nullopt;
  }
  return curlUrlPart(handle.get(), CURLUPART_URL);
}

std::vector<std::string_view> queryParameterValues(std::string_view url, std::string_view name) {
  std::vector<std::string_view> values;
  const std::size_t question = url.find('?');
  if (question == std::string_view::npos) return values;
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view parameter = query.substr(0, amp);
    if (parameter.size() > name.size() + 1 && parameter.starts_with(name) &&
        parameter[name.size()] == '=') {
      values.push_back(parameter.substr(name.size() + 1));
    }
    if (amp == std::string_view::npos) return values;
    query.remove_prefix(amp + 1);
  }
}

std::string maskQueryParameter(std::string_view text, std::string_view url, std::string_view name) {
  std::string prefix(name);
  prefix += '=';
  std::vector<std::string> written;  // each "name=value" as a line may show it
  for (const std::string_view value : queryParameterValues(url, name)) {
    const std::string parameter = prefix + std::string(value);
    const std::string quoted = quoteForLog(parameter);
    written.push_back(parameter);
    written.push_back(quoted.substr(1, quoted.size() - 2));
  }
  if (written.empty()) return std::string(text);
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
