// Tests of the .env reader: line rules, quoting, expansion, and merging into the environment.
#include "platform/dotenv.hpp"

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using platform::parseDotenv;

// One row of a parser table. The wanted entries are a vector and not a map, so their order counts
// in the comparison. An empty `want` means the text parses to no entries, which is a success and
// not a refusal.
struct ParseCase {
  const char* what;
  std::string text;
  Entries want;
};

// Compares the whole entry list of each row, so an extra, missing or reordered entry fails the
// row. It suits only texts that parse; refused texts need a loop of their own, since this one
// insists on ok().
void expectParses(const std::vector<ParseCase>& cases) {
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ": " + c.text);
    const platform::Result<platform::DotenvEntries> got = parseDotenv(c.text);
    // The value is dereferenced next, so a refusal has to stop here. ASSERT returns from this
    // helper alone: the later rows are skipped, but the calling test goes on.
    ASSERT_TRUE(got.ok()) << got.error;
    EXPECT_EQ(*got.value, c.want);
  }
}

// The separator is whichever of "=" and ":" comes first, and later ones belong to the value:
// "A:b=c" gives "b=c". "export" is taken off even with no blank after it, so "exporter=1" names
// "er". Trimming removes spaces but leaves tabs.
TEST(ParseDotenv, SplitsNameAndValue) {
  expectParses({
      {"equals", "A=1", {{"A", "1"}}},
      {"colon", "A:1", {{"A", "1"}}},
      {"equals before colon", "A=b:c", {{"A", "b:c"}}},
      {"colon before equals", "A:b=c", {{"A", "b=c"}}},
      {"later separators stay", "A==b", {{"A", "=b"}}},
      {"empty value", "A=", {{"A", ""}}},
      {"empty name kept for the caller", "=x", {{"", "x"}}},
      {"export prefix", "export A=1", {{"A", "1"}}},
      {"export prefix without blank", "exportA=1", {{"A", "1"}}},
      {"export as a prefix of a longer name", "exporter=1", {{"er", "1"}}},
      {"blanks around name and value", "  A  =  x y  ", {{"A", "x y"}}},
      {"tabs are not trimmed", "\tA=\tx\t", {{"\tA", "\tx\t"}}},
      {"lower case and dots in names", "my.name=v", {{"my.name", "v"}}},
  });
}

// Tabs count as blank when a whole line is judged, although they are not trimmed from names and
// values. Each line loses at most one carriage return, so "A=1\r\r\n" still ends in one.
TEST(ParseDotenv, SkipsBlankAndCommentLinesAndDropsCarriageReturns) {
  expectParses({
      {"empty file", "", {}},
      {"only blanks and comments", "\n   \n\t\n# A=1\n   # B=2\n\t#\n", {}},
      {"lines between comments", "# c\nA=1\n\n#B=2\nC=3", {{"A", "1"}, {"C", "3"}}},
      {"CRLF line ends", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"only one carriage return dropped", "A=1\r\r\n", {{"A", "1\r"}}},
      {"last line without line end", "A=1\nB=2", {{"A", "1"}, {"B", "2"}}},
  });
}

// A quote counts as open wherever it stands in the value, not just at the start. In "it's # c ' #
// d" the first hash lies between two apostrophes and stays, while the second comes after the
// closing one and cuts the line.
TEST(ParseDotenv, CutsCommentsUnlessAQuoteIsOpen) {
  expectParses({
      {"comment and the blanks before it", "A=x  # comment", {{"A", "x"}}},
      {"comment without blank", "A=x#y", {{"A", "x"}}},
      {"hash inside double quotes", "A=\"x#y\"", {{"A", "x#y"}}},
      {"hash in quotes, then a comment", "A=\"x # y\" # c", {{"A", "x # y"}}},
      {"quoted value then a comment", "A=\"x\" # c", {{"A", "x"}}},
      {"hash inside single quotes", "A='a#b'", {{"A", "a#b"}}},
      {"lone apostrophe keeps the comment", "A=it's # c", {{"A", "it's # c"}}},
      {"apostrophe closed later", "A=it's # c ' # d", {{"A", "it's # c '"}}},
      {"several hashes in quotes", "A=\"#1#2#\"", {{"A", "#1#2#"}}},
      {"empty pieces between hashes", "A=x##y", {{"A", "x"}}},
  });
}

// A pair of quotes is removed when the trimmed value begins and ends with the same quote and these
// are two separate characters, which is why a lone quote stays. Trimming comes first, so blanks
// inside the quotes survive. Quotes further in are left as they are.
TEST(ParseDotenv, UnquotesValues) {
  expectParses({
      {"double quotes", "A=\"x y\"", {{"A", "x y"}}},
      {"single quotes", "A='x y'", {{"A", "x y"}}},
      {"blanks outside the quotes", "A =  \"q\"  ", {{"A", "q"}}},
      {"blanks inside the quotes stay", "A=\" q \"", {{"A", " q "}}},
      {"empty double quotes", "A=\"\"", {{"A", ""}}},
      {"empty single quotes", "A=''", {{"A", ""}}},
      {"lone double quote", "A=\"", {{"A", "\""}}},
      {"lone single quote", "A='", {{"A", "'"}}},
      {"unclosed quote stays", "A=\"abc", {{"A", "\"abc"}}},
      {"mixed quotes stay", "A='abc\"", {{"A", "'abc\""}}},
      {"inner quote of a quoted value", "A=\"a\"b\"", {{"A", "a\"b"}}},
      {"quotes inside an unquoted value", "A=a\"b\"c", {{"A", "a\"b\"c"}}},
  });
}

// The raw strings show the text just as it stands in the file. Two backslashes are taken as a
// unit, so in "a\\nb" the n is not read as a newline escape. A backslash just before the final
// quote does not stop that quote from closing the value.
TEST(ParseDotenv, HandlesEscapesInDoubleQuotesOnly) {
  expectParses({
      {"newline", R"(A="a\nb")", {{"A", "a\nb"}}},
      {"carriage return", R"(A="a\rb")", {{"A", "a\rb"}}},
      {"escaped double quote", R"(A="say \"hi\"")", {{"A", "say \"hi\""}}},
      {"two backslashes give one", R"(A="a\\b")", {{"A", "a\\b"}}},
      {"escaped backslash before n", R"(A="a\\nb")", {{"A", "a\\nb"}}},
      {"other escapes lose the backslash", R"(A="\t\x")", {{"A", "tx"}}},
      {"trailing backslash stays", R"(A="a\")", {{"A", "a\\"}}},
      {"single quotes are literal", R"(A='a\nb\\')", {{"A", "a\\nb\\\\"}}},
      {"unquoted is literal", R"(A=a\nb\"c)", {{"A", "a\\nb\\\"c"}}},
  });
}

// A reference is a dollar, an optional "(", an optional "{", a name of capitals, digits and
// underscores, and an optional "}". The closing parenthesis is not part of it, so $(B) leaves ")"
// behind. The longest name wins: $BC looks up BC, finds nothing and gives empty text, not "1C".
TEST(ParseDotenv, ExpandsReferencesToEarlierLines) {
  expectParses({
      {"bare name", "B=1\nA=$B", {{"B", "1"}, {"A", "1"}}},
      {"braces", "B=1\nA=${B}x", {{"B", "1"}, {"A", "1x"}}},
      {"parenthesis is taken, closing one is not", "B=1\nA=$(B)", {{"B", "1"}, {"A", "1)"}}},
      {"parenthesis and braces", "B=1\nA=$({B})", {{"B", "1"}, {"A", "1)"}}},
      {"closing brace without opening one", "B=1\nA=$B}", {{"B", "1"}, {"A", "1"}}},
      {"opening brace without closing one", "B=1\nA=${B-", {{"B", "1"}, {"A", "1-"}}},
      {"small letter ends the name", "B=1\nA=$Bx", {{"B", "1"}, {"A", "1x"}}},
      {"longest name is taken", "B=1\nA=$BC", {{"B", "1"}, {"A", ""}}},
      {"digits and underscore in names", "B_2=z\nA=$B_2.", {{"B_2", "z"}, {"A", "z."}}},
      {"small letter after dollar stays", "b=1\nA=$b", {{"b", "1"}, {"A", "$b"}}},
      {"reference without name stays", "A=${}x $ $(", {{"A", "${}x $ $("}}},
      {"dollar before reference", "B=1\nA=$$B", {{"B", "1"}, {"A", "$1"}}},
      {"lone dollar", "A=$", {{"A", "$"}}},
      {"defined later expands to empty", "A=$B\nB=1", {{"A", ""}, {"B", "1"}}},
      {"undefined expands to empty", "A=x${NOPE}y", {{"A", "xy"}}},
      {"earlier value of the same name", "A=1\nA=$A-2", {{"A", "1-2"}}},
      {"processed value is used", "B=\"x y\" # c\nA=<$B>", {{"B", "x y"}, {"A", "<x y>"}}},
      {"double-quoted value expands", "B=1\nA=\"[$B]\"", {{"B", "1"}, {"A", "[1]"}}},
      {"single-quoted value does not", "B=1\nA='$B'", {{"B", "1"}, {"A", "$B"}}},
      {"name after export", "export B=1\nA=$B", {{"B", "1"}, {"A", "1"}}},
  });
}

// A backslash directly before a reference keeps it literal and is itself dropped. Unquoted, \\$B
// keeps its first backslash and loses the second. In double quotes the result is as if the two
// backslashes first became one, which then escapes the dollar: "x\\$B" gives x$B.
TEST(ParseDotenv, KeepsEscapedReferencesLiteral) {
  expectParses({
      {"unquoted",
       R"(B=1
A=\$B)",
       {{"B", "1"}, {"A", "$B"}}},
      {"unquoted, braces",
       R"(B=1
A=\${B})",
       {{"B", "1"}, {"A", "${B}"}}},
      {"double quoted",
       R"(B=1
A="\$B")",
       {{"B", "1"}, {"A", "$B"}}},
      {"escaped backslash still escapes",
       R"(B=1
A=\\$B)",
       {{"B", "1"}, {"A", "\\$B"}}},
      {"double quoted escaped backslash",
       R"(B=1
A="x\\$B")",
       {{"B", "1"}, {"A", "x$B"}}},
      {"backslash without reference", R"(A=\$x)", {{"A", "$x"}}},
  });
}

// A repeated name takes the new value but keeps its first place, so A stays ahead of B. Names are
// compared after the export prefix and the blanks are gone, which makes "export A : 2" a repeat of
// "A=1".
TEST(ParseDotenv, LaterLinesReplaceEarlierOnesInFirstOrder) {
  expectParses({
      {"repeat", "A=1\nB=2\nA=3", {{"A", "3"}, {"B", "2"}}},
      {"repeat through export and colon", "A=1\nexport A : 2", {{"A", "2"}}},
  });
}

// References are looked up among the earlier lines of the same text. The variable is set while the
// text is parsed, so a fallback to the environment would show as "[from-env]".
TEST(ParseDotenv, DoesNotReadTheProcessEnvironment) {
  test_support::ScopedEnv env("QM_DOTENV_ONLY_IN_ENV", "from-env");
  expectParses({{"environment only", "A=[$QM_DOTENV_ONLY_IN_ENV]", {{"A", "[]"}}}});
}

// One bad line discards the good ones before it as well: the result holds an error text and no
// value, never a partial list.
TEST(ParseDotenv, RefusesTheWholeFileOnAMalformedLine) {
  // "\r\r" has no newline, so it is a single line, and the carriage return left over is neither
  // blank nor a pair. A form feed is not blank either. In "not a pair # x=1" the separator
  // disappears with the comment.
  const std::vector<std::string> cases = {
      "A",         "A=1\nB=2\njust words\n", "A=1\nnot a pair # x=1\n",
      "A#=1",  // the separator is inside the comment
      "\r\r",  // only the last carriage return is dropped
      "A=1\n\f\n",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const platform::Result<platform::DotenvEntries> got = parseDotenv(text);
    EXPECT_FALSE(got.ok());
    EXPECT_FALSE(got.error.empty());
    EXPECT_FALSE(got.value.has_value());
  }
}

// The two bytes of "A=" and the line end count too. With "\r\n", 2 + 65532 + 2 = 65536 bytes fit
// and one more is refused. A last line without a line end may hold 65535 bytes, so a body of 65533
// passes and 65534 fails.
TEST(ParseDotenv, LimitsLinesTo65536BytesWithTheirLineEnd) {
  struct Case {
    size_t bodySize;  // bytes after "A=" on the long line
    const char* ending;
    bool ok;
  };
  // "A=" plus body: 65535 bytes fit with a line end of one byte, or alone as the last line.
  const std::vector<Case> cases = {
      {65533, "\n", true},   {65534, "\n", false},   {65533, "", true},     {65534, "", false},
      {65532, "\r\n", true}, {65533, "\r\n", false}, {200000, "\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.bodySize) + (c.ending[0] ? " with line end" : " last"));
    // The short first line makes the long one the second entry, read below as index 1. In the
    // refused cases it is also a good entry that has to vanish with the bad line.
    std::string text = "X=1\nA=" + std::string(c.bodySize, 'v') + c.ending;
    const platform::Result<platform::DotenvEntries> got = parseDotenv(text);
    EXPECT_EQ(got.ok(), c.ok) << got.error;
    if (c.ok) {
      ASSERT_EQ(got.value->size(), 2u);
      EXPECT_EQ((*got.value)[1].second.size(), c.bodySize);
    } else {
      EXPECT_FALSE(got.value.has_value());
    }
  }
}

// Names used by the file tests; each test starts with them unset and restores them.
class LoadDotenv : public testing::Test {
 protected:
  // Keeps an unset name (nullopt) apart from one set to empty text, a difference the tests below
  // depend on. The value is copied because a later change to the environment may invalidate the
  // pointer from getenv.
  static std::optional<std::string> env(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::optional<std::string>(v) : std::nullopt;
  }

  // The loader writes to the real process environment and leaves existing names alone. Without
  // these guards a value set by one test would still be there in the next and hide what its file
  // says.
  test_support::ScopedEnv a_{"QM_DOTENV_A", std::nullopt};
  test_support::ScopedEnv b_{"QM_DOTENV_B", std::nullopt};
  test_support::ScopedEnv c_{"QM_DOTENV_C", std::nullopt};
  test_support::TempDir dir_;
};

TEST_F(LoadDotenv, SetsNewNamesAndLeavesExistingOnesEvenWhenEmpty) {
  // These lie over the fixture's guards for the same names. As locals of the test body they are
  // destroyed before the fixture's members, so the inner state is undone first.
  test_support::ScopedEnv presetEmpty("QM_DOTENV_B", "");
  test_support::ScopedEnv presetValue("QM_DOTENV_C", "kept");
  std::string path = dir_.writeFile(".env",
                                    "# settings\n"
                                    "export QM_DOTENV_A = \"a # 1\"\n"
                                    "QM_DOTENV_B=from-file\n"
                                    "QM_DOTENV_C: from-file\n");
  ASSERT_EQ(platform::loadDotenv(path).value, platform::DotenvLoad::Loaded);
  EXPECT_EQ(env("QM_DOTENV_A"), "a # 1");
  // Being set is what protects a name, not having a value: the empty text stays and "from-file" is
  // not applied.
  EXPECT_EQ(env("QM_DOTENV_B"), "");
  EXPECT_EQ(env("QM_DOTENV_C"), "kept");
}

// The two good lines come before the broken one, so the file has to be parsed to its end before
// the first variable is set. The line number in the error counts from 1.
TEST_F(LoadDotenv, AppliesNothingWhenALineIsMalformed) {
  std::string path = dir_.writeFile(".env", "QM_DOTENV_A=1\nQM_DOTENV_B=2\nbroken line\n");
  const platform::Result<platform::DotenvLoad> loaded = platform::loadDotenv(path);
  EXPECT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error, "line 3: no \"=\" or \":\" between name and value");
  EXPECT_EQ(env("QM_DOTENV_A"), std::nullopt);
  EXPECT_EQ(env("QM_DOTENV_B"), std::nullopt);
}

TEST_F(LoadDotenv, AppliesNothingWhenALineIsTooLong) {
  std::string path =
      dir_.writeFile(".env", "QM_DOTENV_A=1\nQM_DOTENV_B=" + std::string(70000, 'x') + "\n");
  const platform::Result<platform::DotenvLoad> loaded = platform::loadDotenv(path);
  EXPECT_FALSE(loaded.ok());
  // The limit in the message leaves out the line end, hence 65535 and not 65536.
  EXPECT_EQ(loaded.error, "line 2: longer than 65535 bytes");
  EXPECT_EQ(env("QM_DOTENV_A"), std::nullopt);
}

// An absent file is no fault; one that exists but cannot be read is refused with the reason.
TEST_F(LoadDotenv, TellsAnAbsentFileFromOneThatCannotBeRead) {
  // Absence is reported as a value and not as an error. The directory exists but cannot be read as
  // a file, and the system's own text for that follows "cannot read: ".
  EXPECT_EQ(platform::loadDotenv(dir_.path() + "/absent.env").value, platform::DotenvLoad::Absent);
  const platform::Result<platform::DotenvLoad> directory = platform::loadDotenv(dir_.path());
  EXPECT_FALSE(directory.ok());
  EXPECT_EQ(directory.error, "cannot read: Is a directory");
}

// Loaded tells that the file was found and read, not that it set anything.
TEST_F(LoadDotenv, AcceptsAnEmptyFile) {
  EXPECT_EQ(platform::loadDotenv(dir_.writeFile(".env", "")).value, platform::DotenvLoad::Loaded);
  EXPECT_EQ(platform::loadDotenv(dir_.writeFile("comments.env", "# only\n\n")).value,
            platform::DotenvLoad::Loaded);
}

TEST_F(LoadDotenv, SkipsNamesTheEnvironmentRefuses) {
  // The parser hands on empty names, and setenv refuses them under POSIX. Both come before the
  // good line, so the loader has to pass over them and carry on rather than stop.
  std::string path = dir_.writeFile(".env", "=empty-name\n  : blank-name\nQM_DOTENV_A=ok\n");
  ASSERT_EQ(platform::loadDotenv(path).value, platform::DotenvLoad::Loaded);
  EXPECT_EQ(env("QM_DOTENV_A"), "ok");
  EXPECT_EQ(env(""), std::nullopt);
}

TEST_F(LoadDotenv, ReadsTheRelativeNameInTheWorkingDirectory) {
  dir_.writeFile(".env", "QM_DOTENV_A=here\n");
  test_support::ScopedCwd cwd(dir_.path());
  // If the change of directory failed, ".env" would name a file in the directory the tests were
  // started from, so the test must not go on.
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(platform::loadDotenv(".env").value, platform::DotenvLoad::Loaded);
  EXPECT_EQ(env("QM_DOTENV_A"), "here");
}

}  // namespace
