// Tests of the log: line shape, formats, time stamps and the fatal exit.
#include "platform/log.hpp"

#include "support/scoped_env.hpp"
#include "support/stderr_capture.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::fatal;
using platform::fatalFormat;
using platform::logFormat;
using platform::logLine;
using platform::logTimestamp;

// A 'd' stands for one digit and every other character for itself. The closing blank belongs to
// the stamp, which is thus 20 characters long.
constexpr std::string_view kStampShape = "dddd/dd/dd dd:dd:dd ";

// Looks only at the start of the text and only at its shape, not at ranges: "9999/99/99 99:99:99
// x" passes. The length check comes first because the loop indexes the text by the positions of
// the shape.
bool startsWithStamp(std::string_view text) {
  if (text.size() < kStampShape.size()) return false;
  for (size_t i = 0; i < kStampShape.size(); ++i) {
    bool digit = text[i] >= '0' && text[i] <= '9';
    if (kStampShape[i] == 'd' ? !digit : text[i] != kStampShape[i]) return false;
  }
  return true;
}

// The text after the time stamp, or a marker the test will show when the stamp is wrong.
std::string afterStamp(const std::string& written) {
  if (!startsWithStamp(written)) return "<no time stamp in: " + written + ">";
  return written.substr(kStampShape.size());
}

// Splits written log text after each line feed.
std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t lf = text.find('\n', start);
    // Each piece keeps its line feed, so the tests can check it. A last piece without one is kept
    // too: "a\nb" gives "a\n" and "b", and an empty text gives no piece at all.
    size_t end = lf == std::string::npos ? text.size() : lf + 1;
    lines.push_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

TEST(LogTimestamp, PrintsLocalTimeInTheZone) {
  struct Case {
    const char* zone;
    long long seconds;
    const char* want;
  };
  // Both Paris cases use the same zone, so a fixed offset could not satisfy them: 22:13:20 UTC
  // becomes 23:13:20 in winter, while the summer instant is shown two hours ahead. 86399 seconds
  // is a day less one second, hence the next date with a time one second earlier. The negative
  // count reaches back to year 1.
  const std::vector<Case> cases = {
      {"UTC", 0, "1970/01/01 00:00:00 "},
      {"UTC", 1700000000, "2023/11/14 22:13:20 "},
      {"UTC", 1700000000 + 86399, "2023/11/15 22:13:19 "},
      {"UTC", -62135596800, "0001/01/01 00:00:00 "},         // year padded to four digits
      {"Europe/Paris", 1700000000, "2023/11/14 23:13:20 "},  // winter, +01:00
      {"Europe/Paris", 1690000000, "2023/07/22 06:26:40 "},  // summer, +02:00
      {"America/New_York", 1700000000, "2023/11/14 17:13:20 "},
      {"Asia/Kolkata", 0, "1970/01/01 05:30:00 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.seconds));
    // Declared inside the loop so that each case has its own zone, which must still be in force
    // when the stamp is made.
    test_support::ScopedTimeZone zone(c.zone);
    EXPECT_EQ(logTimestamp(c.seconds), c.want);
  }
}

TEST(LogLine, JoinsValuesWithSingleBlanksAndEndsWithOneLineFeed) {
  struct Case {
    std::vector<std::string> values;
    const char* want;
  };
  // An empty value still counts as a value and keeps the blank on each side of it: "a", "", "b"
  // gives two blanks in a row, and "a", "" ends in one. No values at all still make a line.
  // Percent signs mean nothing here, unlike in logFormat.
  const std::vector<Case> cases = {
      {{"No .env file to load"}, "No .env file to load\n"},
      {{"a", "b", "c"}, "a b c\n"},
      {{"", ": bad GANDI_API_SECRET"}, " : bad GANDI_API_SECRET\n"},
      {{"a", "", "b"}, "a  b\n"},
      {{"a", ""}, "a \n"},
      {{}, "\n"},
      // A value ending in a line feed still gets the line's own.
      {{"body\n"}, "body\\n\n"},
      {{"100%", "%v"}, "100% %v\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    test_support::StderrCapture capture;
    // The length of a braced list is fixed in the source, so the size of the vector picks the
    // call. The last branch passes exactly three values: a case with more would lose the rest, so
    // it needs a branch of its own.
    switch (c.values.size()) {
      case 0:
        logLine({});
        break;
      case 1:
        logLine({c.values[0]});
        break;
      case 2:
        logLine({c.values[0], c.values[1]});
        break;
      default:
        logLine({c.values[0], c.values[1], c.values[2]});
        break;
    }
    EXPECT_EQ(afterStamp(capture.finish()), c.want);
  }
}

TEST(LogFormat, ReplacesEachVerbInOrderAndAddsALineFeedOnlyWhenMissing) {
  struct Case {
    const char* format;
    std::vector<std::string> args;
    const char* want;
  };
  // Only a line feed at the very end of the finished text ends the line. With "%v\n" and "ends\n"
  // the argument's line feed comes before the format's, so it is escaped; with "%v" alone it is
  // the last character and serves as the end. "%%" is taken as a pair first, which is why "%%v"
  // prints "%v" and uses no argument. A verb without an argument and arguments without a verb both
  // leave a visible mark in the line instead of failing.
  const std::vector<Case> cases = {
      {"plain", {}, "plain\n"},
      {"plain\n", {}, "plain\n"},
      {"", {}, "\n"},
      {"Erreur pour la requete PUT vers '%v' code de retour HTTP : %v\n",
       {"https://es/gandi-certs/_doc/x", "401"},
       "Erreur pour la requete PUT vers 'https://es/gandi-certs/_doc/x' code de retour HTTP : "
       "401\n"},
      {"%v | Les paramètres", {"quillmere"}, "quillmere | Les paramètres\n"},
      {"%v%v", {"a", "b"}, "ab\n"},
      {"[%v]", {""}, "[]\n"},
      {"100%% sur %v", {"3"}, "100% sur 3\n"},
      {"%%v", {}, "%v\n"},
      // An argument is inserted as it is, never read as a format.
      {"%v", {"%v %%"}, "%v %%\n"},
      {"%v\n", {"ends\n"}, "ends\\n\n"},
      {"%v", {"ends\n"}, "ends\n"},
      // Other percent sequences stay as written.
      {"50% %d %", {}, "50% %d %\n"},
      {"a %v b %v", {"1"}, "a 1 b %!v(MISSING)\n"},
      {"a %v", {"1", "2", "3"}, "a 1 %!(EXTRA 2, 3)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    test_support::StderrCapture capture;
    // The last branch serves the case with two surplus arguments: "a %v" uses up "1", and "2, 3"
    // goes into the EXTRA mark.
    switch (c.args.size()) {
      case 0:
        logFormat(c.format, {});
        break;
      case 1:
        logFormat(c.format, {c.args[0]});
        break;
      case 2:
        logFormat(c.format, {c.args[0], c.args[1]});
        break;
      default:
        logFormat(c.format, {c.args[0], c.args[1], c.args[2]});
        break;
    }
    EXPECT_EQ(afterStamp(capture.finish()), c.want);
  }
}

TEST(LogLine, StampsTheCurrentLocalTime) {
  test_support::ScopedTimeZone zone("Europe/Paris");
  test_support::StderrCapture capture;
  // The clock may pass to the next second during the call, so the stamp may match the time read
  // before it or the one read after it.
  long long before = std::time(nullptr);
  logLine({"x"});
  long long after = std::time(nullptr);
  const std::string& written = capture.finish();
  // Stops here if the stamp is malformed, since the text is cut at the stamp's length next.
  ASSERT_TRUE(startsWithStamp(written)) << written;
  std::string stamp = written.substr(0, kStampShape.size());
  EXPECT_TRUE(stamp == logTimestamp(before) || stamp == logTimestamp(after)) << stamp;
}

TEST(LogLine, WritesSuccessiveCallsAsSeparateLines) {
  test_support::StderrCapture capture;
  logLine({"one"});
  logFormat("two %v", {"2"});
  logLine({"three"});
  std::vector<std::string> lines = splitLines(capture.finish());
  // The count must hold before the lines are indexed. It also shows that no call wrote an extra
  // line feed or left one out.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(afterStamp(lines[0]), "one\n");
  EXPECT_EQ(afterStamp(lines[1]), "two 2\n");
  EXPECT_EQ(afterStamp(lines[2]), "three\n");
}

TEST(LogLine, KeepsALongLineWhole) {
  // Far larger than usual stdio buffers, so a line cut to a fixed size, or a write left half done,
  // would show as missing text.
  std::string big(200000, 'x');
  test_support::StderrCapture capture;
  logLine({big, "end"});
  EXPECT_EQ(afterStamp(capture.finish()), big + " end\n");
}

TEST(LogLine, EscapesEveryControlCharacterButTheLineFeedThatEndsIt) {
  struct Case {
    std::string value;
    const char* want;
  };
  // The value with a NUL is given its length, 13, because a plain literal would end at the NUL. In
  // the last case "\xc2\xc2\x85" keeps its first byte, which starts no sequence, and escapes the
  // other two as the control U+0085. The closing "\xe2\x80" is a sequence cut short: its first
  // byte stays and its second, in the range 0x80 to 0x9F, is escaped.
  const std::vector<Case> cases = {
      {"id\n2026/12/17 23:59:59 [INFO] fin", "id\\n2026/12/17 23:59:59 [INFO] fin\n"},
      {"a\r\tb", "a\\r\\tb\n"},
      {std::string("nul\0esc\x1b[2K\x7f\x01", 13), "nul\\x00esc\\x1b[2K\\x7f\\x01\n"},
      // A backslash and UTF-8 stay as they are, continuation bytes of 0x80 to 0x9F (in "É",
      // "€") and characters that are no controls (U+00A0, U+2028, U+202E) included.
      {"C:\\dir \"é\" 🚪 É € \xc2\xa0\xe2\x80\xa8\xe2\x80\xae",
       "C:\\dir \"é\" 🚪 É € \xc2\xa0\xe2\x80\xa8\xe2\x80\xae\n"},
      // C1 controls (U+0080 to U+009F) are escaped byte by byte.
      {"nel\xc2\x85 csi\xc2\x9b[2J \xc2\x80", "nel\\xc2\\x85 csi\\xc2\\x9b[2J \\xc2\\x80\n"},
      // So is a byte of that range that is part of no UTF-8 sequence; other such bytes stay.
      {"lone \x85\x9b\x80 \xa0\xff \xc2\xc2\x85 \xe2\x80",
       "lone \\x85\\x9b\\x80 \xa0\xff \xc2\\xc2\\x85 \xe2\\x80\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    test_support::StderrCapture capture;
    logLine({c.value});
    EXPECT_EQ(afterStamp(capture.finish()), c.want);
    // The escaping on its own must give the same text as the log. It adds no line feed, so the
    // test supplies the one the log would write.
    EXPECT_EQ(platform::escapeControl(c.value) + "\n", c.want);
  }
  test_support::StderrCapture capture;
  logFormat("%v ends with its own line feed\n", {"one\ntwo"});
  EXPECT_EQ(afterStamp(capture.finish()), "one\\ntwo ends with its own line feed\n");
}

// Were the shorter value masked first, "unit-secret-pw-longer" would come out as "***-longer" and
// show part of the secret. Two secrets side by side give two masks, six asterisks. The test takes
// none of its registrations back, so its values are words that no other test here logs.
TEST(LogSecret, EveryRegisteredValueIsMaskedOnEveryLineLongestFirst) {
  platform::addLogSecret("unit-secret-pw");
  platform::addLogSecret("unit-secret-pw-longer");
  platform::addLogSecret("abc");  // too short to mask without masking ordinary words
  // An empty value is found at every position of a text, so it must not become a mask.
  platform::addLogSecret("");
  test_support::StderrCapture capture;
  logLine({"key=unit-secret-pw-longer;", "unit-secret-pwunit-secret-pw", "abc"});
  logFormat("%v", {"refused: unit-secret-pw\n"});
  const std::vector<std::string> lines = splitLines(capture.finish());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(afterStamp(lines[0]), "key=***; ****** abc\n");
  EXPECT_EQ(afterStamp(lines[1]), "refused: ***\n");
  EXPECT_EQ(platform::maskSecrets("[unit-secret-pw]"), "[***]");
}

TEST(SecretEchoForms, GivesTheSpellingsOtherWritersGiveTheSecretIn) {
  struct Case {
    std::string secret;
    std::vector<std::string> forms;
  };
  // The comparison covers the order of the forms as well as their text. A spelling equal to an
  // earlier one is not listed again: "plain-secret" reads the same in every encoding and gives one
  // form, and the last secret has no slash, so the "\/" forms drop out. Its four-byte character
  // U+1F6AA lies beyond 16 bits and is written as the surrogate pair D83D, DEAA.
  const Case cases[] = {
      {"abc", {}},  // too short to mask, in any spelling
      {"plain-secret", {"plain-secret"}},
      {"a/é<\"\n",
       {
           "a/é<\"\n",
           "a%2F%C3%A9%3C%22%0A",  // a form body, as this program sends it
           "a%2f%c3%a9%3c%22%0a",  // in lower case
           R"(a/é\u003c\"\n)",     // JSON as this program writes it
           R"(a/é<\"\n)",          // JSON with only what it requires escaped
           R"(a/\u00e9<\"\n)",     // Python's json.dumps
           R"(a/\u00E9<\"\n)",     // upper-case escapes
           R"(a\/é<\"\n)",         // "\/"
           R"(a\/\u00e9<\"\n)",    // PHP's json_encode
           R"(a\/\u00E9<\"\n)",
       }},
      {"key\x1f\xf0\x9f\x9a\xaa",  // a control and a character beyond U+FFFF
       {
           "key\x1f\xf0\x9f\x9a\xaa",
           "key%1F%F0%9F%9A%AA",
           "key%1f%f0%9f%9a%aa",
           "key\\u001f\xf0\x9f\x9a\xaa",
           R"(key\u001f\ud83d\udeaa)",
           R"(key\u001F\uD83D\uDEAA)",
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(platform::secretEchoForms(c.secret), c.forms);
  }
}

// Death tests match the whole of the child's stderr, so nothing may follow the line.
#define STAMP "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "

TEST(LogDeathTest, FatalWritesTheLineAndExitsWithStatusOne) {
  // The empty first value leaves its joining blank, so two blanks stand between the time and the
  // colon: one from the stamp, one from the join.
  EXPECT_EXIT(fatal({"", ": bad SALESFORCE_PWD"}), testing::ExitedWithCode(1),
              STAMP " : bad SALESFORCE_PWD\n$");
}

// The expected text is a regular expression, so the bar and the full stop of the message are
// escaped there to stand for themselves.
TEST(LogDeathTest, FatalFormatWritesTheFormattedLineAndExitsWithStatusOne) {
  EXPECT_EXIT(
      fatalFormat("%v | Les paramètres d'environnements ne sont pas définis.\n", {"quillmere"}),
      testing::ExitedWithCode(1),
      STAMP "quillmere \\| Les paramètres d'environnements ne sont pas définis\\.\n$");
}

// Were this handler run, its text would follow the log line, and the pattern, which ends right
// after that line, would not match.
void announceCleanup() { std::fputs("cleanup ran\n", stderr); }

struct AnnouncesDestruction {
  ~AnnouncesDestruction() { std::fputs("destructor ran\n", stderr); }
};

// An ordinary exit would call the atexit handler and destroy the static object, and each would
// write to stderr. The object is static so that its destructor is due at process exit, not at the
// end of the block. The second child checks the handler again for fatalFormat.
TEST(LogDeathTest, FatalRunsNoExitHandlersOrDestructors) {
  EXPECT_EXIT(
      {
        std::atexit(announceCleanup);
        static AnnouncesDestruction object;
        (void)object;
        fatal({"stop"});
      },
      testing::ExitedWithCode(1), STAMP "stop\n$");
  EXPECT_EXIT(
      {
        std::atexit(announceCleanup);
        fatalFormat("stop %v", {"now"});
      },
      testing::ExitedWithCode(1), STAMP "stop now\n$");
}

TEST(LogDeathTest, FatalGivesItsWrittenLineToTheLastWordsOnce) {
  // The last words see the line as written (masked, escaped), then a fatal exit inside them
  // ends the process without calling them again.
  EXPECT_EXIT(
      {
        platform::addLogSecret("hunter22");
        platform::setLastWords([](std::string_view line) {
          // A string_view need not end in a NUL, so the length is passed as the precision, which
          // printf takes as an int. The brackets show the exact extent of the line: it comes
          // without time stamp and line feed.
          std::fprintf(stderr, "last words: [%.*s]\n", static_cast<int>(line.size()), line.data());
          fatal({"again"});
        });
        fatal({"pass=hunter22", "tab\there"});
      },
      testing::ExitedWithCode(1),
      STAMP
      "pass=\\*\\*\\* tab\\\\there\nlast words: \\[pass=\\*\\*\\* "
      "tab\\\\there\\]\n[0-9/: ]+again\n$");
}

// The rank stands before the time stamp, so the pattern cannot open with STAMP. A line without a
// priority gets 6, a warning 4, an error 3, and a fatal line ranks as an error. The switch is set
// in the child process, so it does not reach the other tests.
TEST(LogDeathTest, JournalPrefixesRankEachLine) {
  EXPECT_EXIT(
      {
        platform::setJournalPrefixes(true);
        logLine({"info"});
        logLine(platform::LogPriority::Warning, {"refused"});
        logFormat(platform::LogPriority::Error, "failed %v", {"here"});
        fatal({"stop"});
      },
      testing::ExitedWithCode(1),
      "^<6>[0-9/: ]+info\n<4>[0-9/: ]+refused\n<3>[0-9/: ]+failed here\n<3>[0-9/: ]+stop\n$");
}

TEST(StderrIsJournalStream, MatchesTheDeviceAndInodeOfStderrOnly) {
  struct stat status {};
  ASSERT_EQ(::fstat(STDERR_FILENO, &status), 0);
  const std::string device = std::to_string(status.st_dev);
  const std::string inode = std::to_string(status.st_ino);
  // All cases derive from the real stderr of the test process, and each wrong one differs in a
  // single respect: a neighbouring inode or device, a trailing character, no colon, no device. The
  // last number is too large for 64 bits and must count as no match instead of wrapping round or
  // stopping at the largest value.
  const std::pair<std::string, bool> cases[] = {
      {device + ":" + inode, true},
      {device + ":" + std::to_string(status.st_ino + 1), false},
      {std::to_string(status.st_dev + 1) + ":" + inode, false},
      {device + ":" + inode + "x", false},
      {device + inode, false},
      {":" + inode, false},
      {"", false},
      {device + ":99999999999999999999999", false},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(platform::stderrIsJournalStream(value), expected) << value;
  }
}

}  // namespace
