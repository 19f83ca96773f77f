// The .env reader: name and value lines merged into the process environment.
#include "platform/dotenv.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

namespace platform {
namespace {

// A line and its line end must fit in this many bytes.
constexpr size_t kMaxLineWithEnd = 65536;

std::string_view trim(std::string_view s, std::string_view chars) {
  size_t begin = s.find_first_not_of(chars);
  if (begin == std::string_view::npos) return {};
  size_t end = s.find_last_not_of(chars);
  return s.substr(begin, end - begin + 1);
}

std::string_view trimSpaces(std::string_view s) { return trim(s, " "); }

bool isIgnored(std::string_view line) {
  std::string_view t = trim(line, " \t\n");
  return t.empty() || t.front() == '#';
}

// A "#" starts a comment unless a quote opened in an earlier piece is still open.
std::string stripComment(std::string_view line) {
  std::string kept;
  kept.reserve(line.size());
  bool quoteOpen = false;
  bool firstPiece = true;
  size_t start = 0;
  while (true) {
    size_t hash = line.find('#', start);
    std::string_view piece =
        line.substr(start, hash == std::string_view::npos ? std::string_view::npos : hash - start);
    bool quotePiece = std::count(piece.begin(), piece.end(), '"') == 1 ||
                      std::count(piece.begin(), piece.end(), '\'') == 1;
    if (quotePiece) quoteOpen = !quoteOpen;
    if (firstPiece || quotePiece || quoteOpen) {
      if (!firstPiece) kept.push_back('#');
      kept.append(piece);
    }
    firstPiece = false;
    if (hash == std::string_view::npos) break;
    start = hash + 1;
  }
  return kept;
}

bool isNameChar(char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }

class Entries {
 public:
  const std::string* find(std::string_view name) const {
    auto it = index_.find(std::string(name));
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }

  void set(std::string name, std::string value) {
    auto [it, inserted] = index_.try_emplace(name, entries_.size());
    if (inserted) {
      entries_.emplace_back(std::move(name), std::move(value));
    } else {
      entries_[it->second].second = std::move(value);
    }
  }

  DotenvEntries release() { return std::move(entries_); }

 private:
  DotenvEntries entries_;
  std::unordered_map<std::string, size_t> index_;
};

// Replaces $NAME, ${NAME}, $(NAME... with values of earlier lines; "\$" keeps the reference.
std::string expand(std::string_view v, const Entries& earlier) {
  std::string out;
  out.reserve(v.size());
  size_t i = 0;
  while (i < v.size()) {
    bool escaped = v[i] == '\\' && i + 1 < v.size() && v[i + 1] == '$';
    if (!escaped && v[i] != '$') {
      out.push_back(v[i++]);
      continue;
    }
    size_t dollar = escaped ? i + 1 : i;
    size_t j = dollar + 1;
    if (j < v.size() && v[j] == '(') ++j;
    if (j < v.size() && v[j] == '{') ++j;
    size_t nameBegin = j;
    while (j < v.size() && isNameChar(v[j])) ++j;
    size_t nameEnd = j;
    if (j < v.size() && v[j] == '}') ++j;
    if (!escaped && nameEnd > nameBegin) {
      if (const std::string* value = earlier.find(v.substr(nameBegin, nameEnd - nameBegin))) {
        out.append(*value);
      }
    } else {
      out.append(v.substr(dollar, j - dollar));
    }
    i = j;
  }
  return out;
}

// Turns \n and \r into line ends, then drops the backslash of every other pair except "\$".
std::string unescapeDoubleQuoted(std::string_view v) {
  std::string first;
  first.reserve(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 1 < v.size()) {
      char c = v[++i];
      if (c == 'n') {
        first.push_back('\n');
      } else if (c == 'r') {
        first.push_back('\r');
      } else {
        first.push_back('\\');
        first.push_back(c);
      }
    } else {
      first.push_back(v[i]);
    }
  }
  std::string out;
  out.reserve(first.size());
  for (size_t i = 0; i < first.size(); ++i) {
    if (first[i] == '\\' && i + 1 < first.size() && first[i + 1] != '$') ++i;
    out.push_back(first[i]);
  }
  return out;
}

std::string parseValue(std::string_view raw, const Entries& earlier) {
  std::string_view v = trimSpaces(raw);
  if (v.size() < 2) return std::string(v);
  if (v.front() == '\'' && v.back() == '\'') return std::string(v.substr(1, v.size() - 2));
  if (v.front() == '"' && v.back() == '"') {
    return expand(unescapeDoubleQuoted(v.substr(1, v.size() - 2)), earlier);
  }
  return expand(v, earlier);
}

// Parses one line that is not ignored; false when it has no separator.
bool parseLine(std::string_view rawLine, Entries& entries) {
  std::string stripped;
  std::string_view line = rawLine;
  if (line.find('#') != std::string_view::npos) {
    stripped = stripComment(line);
    line = stripped;
  }
  size_t sep = line.find_first_of("=:");
  if (sep == std::string_view::npos) return false;
  std::string_view name = line.substr(0, sep);
  if (name.starts_with("export")) name.remove_prefix(6);
  name = trimSpaces(name);
  std::string value = parseValue(line.substr(sep + 1), entries);
  entries.set(std::string(name), std::move(value));
  return true;
}

// Closes the descriptor on every path out of the reader.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// The whole file; nothing when it does not exist; the system's reason when it cannot be read.
Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  FdCloser file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return Failure{"cannot open: " + std::string(std::strerror(errno))};
  }
  std::string out;
  struct stat st {};
  if (::fstat(file.fd, &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (true) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{"cannot read: " + std::string(std::strerror(errno))};
    }
    if (n == 0) return std::optional<std::string>(std::move(out));
    out.append(buf, static_cast<size_t>(n));
  }
}

// setenv would cut a NUL short or fail on "=", so such entries cannot be set faithfully.
bool environmentAccepts(const std::string& name, const std::string& value) {
  return !name.empty() && name.find_first_of(std::string_view("=\0", 2)) == std::string::npos &&
         value.find('\0') == std::string::npos;
}

}  // namespace

Result<DotenvEntries> parseDotenv(std::string_view text) {
  Entries entries;
  size_t lineNo = 0;
  size_t start = 0;
  while (start < text.size()) {
    ++lineNo;
    size_t lf = text.find('\n', start);
    size_t end = lf == std::string_view::npos ? text.size() : lf;
    std::string_view line = text.substr(start, end - start);
    start = lf == std::string_view::npos ? text.size() : lf + 1;
    // With its line end (LF, or the end of the file) the line must fit the limit.
    if (line.size() + 1 > kMaxLineWithEnd) {
      return Failure{"line " + std::to_string(lineNo) + ": longer than " +
                     std::to_string(kMaxLineWithEnd - 1) + " bytes"};
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (isIgnored(line)) continue;
    if (!parseLine(line, entries)) {
      return Failure{"line " + std::to_string(lineNo) +
                     ": no \"=\" or \":\" between name and value"};
    }
  }
  return entries.release();
}

Result<DotenvLoad> loadDotenv(const std::string& path) {
  Result<std::optional<std::string>> text = readWholeFile(path);
  if (!text.ok()) return Failure{std::move(text.error)};
  if (!*text.value) return DotenvLoad::Absent;
  const Result<DotenvEntries> parsed = parseDotenv(**text.value);
  if (!parsed.ok()) return Failure{parsed.error};
  for (const auto& [name, value] : *parsed.value) {
    if (!environmentAccepts(name, value)) continue;
    // Existing variables win, even when empty.
    if (std::getenv(name.c_str()) != nullptr) continue;
    ::setenv(name.c_str(), value.c_str(), 0);
  }
  return DotenvLoad::Loaded;
}

}  // namespace platform
