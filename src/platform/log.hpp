// The process-wide log on standard error: time-stamped lines, and the one fatal exit.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// Every function here writes exactly one line: whatever a value holds, each control character
// of the text but its final line feed is escaped as escapeControl does, and every secret
// registered with addLogSecret is masked, so a text from a peer can neither forge a line nor
// bring a credential into the log.

// How much a line matters, as syslog and the journal rank it: a failure, or a line that ends
// the run; a record refused, a report not sent, a retry; anything else.
enum class LogPriority { Error = 3, Warning = 4, Info = 6 };

// Writes one line: the local time stamp, then the values separated by single blanks, then a
// line feed. Never fails; a write error on standard error is ignored. Without a priority, the
// line is Info.
void logLine(std::initializer_list<std::string_view> values);
void logLine(LogPriority priority, std::initializer_list<std::string_view> values);

// Writes one line from a format where each "%v" takes the next argument in its text form
// ("%%" prints "%"); a line feed is added only when the text does not already end with one.
void logFormat(std::string_view format, std::initializer_list<std::string_view> args);
void logFormat(LogPriority priority, std::string_view format,
               std::initializer_list<std::string_view> args);

// True when standard error is the stream journalStream names, the "device:inode" systemd puts
// in JOURNAL_STREAM: the journal reads a "<N>" prefix as the line's priority and strips it.
bool stderrIsJournalStream(std::string_view journalStream);

// From now on, every line starts with its priority as "<N>" (sd-daemon's prefix) when on.
void setJournalPrefixes(bool on);

// Writes the line as logLine does, with priority Error, then ends the process with exit status 1
// at once, after the last words, if any.
[[noreturn]] void fatal(std::initializer_list<std::string_view> values);

// Writes the line as logFormat does, then ends the process with exit status 1 at once.
[[noreturn]] void fatalFormat(std::string_view format,
                              std::initializer_list<std::string_view> args);

// What a fatal exit does between its line and the end of the process, given the line as it was
// written (masked, escaped, without time stamp or line feed): the run's last record, say. It
// runs once; a fatal exit from inside it ends the process without it.
void setLastWords(std::function<void(std::string_view line)> lastWords);

// Keeps the value out of every later line, and out of what maskSecrets gives: each occurrence
// becomes "***", longer secrets first. A value under kMinLogSecretSize bytes is not kept: it
// would turn ordinary words, numbers and dates into "***" on every line, and the pattern of
// the masks would tell it anyway. Call as soon as the value is known, from the one thread that
// logs.
inline constexpr std::size_t kMinLogSecretSize = 4;
void addLogSecret(std::string_view value);

// The text with every registered secret replaced by "***".
std::string maskSecrets(std::string_view text);

// The spellings a peer may echo a secret back in, each once, the value itself first: as a
// form value percent-encoded with upper- or lower-case digits, and as the content of a JSON
// string, the way this program writes one and the way other writers do ("/" as "\/" or not;
// every other character beyond ASCII as it is, or as "\uXXXX" escapes in lower or upper case,
// a pair beyond U+FFFF). Nothing for a value under kMinLogSecretSize bytes.
std::vector<std::string> secretEchoForms(std::string_view secret);

// The text with "\n", "\r", "\t" for those characters and "\xNN" for every other byte below
// 0x20, for 0x7f, for each byte of a C1 control (U+0080 to U+009F, "\xc2\x85") and for a byte
// of 0x80 to 0x9F that is part of no UTF-8 character; every other byte, a backslash and every
// other character included, as it is.
std::string escapeControl(std::string_view text);

// The prefix of every line, "YYYY/MM/DD HH:MM:SS ", for the given seconds since the epoch in the
// local zone. Exposed for tests.
std::string logTimestamp(long long unixSeconds);

}  // namespace platform
