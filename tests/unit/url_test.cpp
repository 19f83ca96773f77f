// Tests of the URL helpers: parse checks, path-segment and form escaping, origins, targets on
// an origin and quoting.
#include "platform/url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

namespace platform {
namespace {

// One input with its expected text, shared by several tests below. What nullopt stands for depends
// on the test: in CheckUrl it means the URL is accepted, in the others that there is no result.
struct Case {
  std::string input;
  std::optional<std::string> expected;
};

TEST(CheckUrl, FindsControlCharactersAndBadEscapesOutsideTheQuery) {
  // Control characters are refused anywhere, the query included, while escapes are checked
  // everywhere but there, the host and the fragment included. The message quotes the bad escape
  // with at most two characters after "%", fewer at the end of the text. Structure is not judged:
  // an empty string and "not a url at all" both pass. The NUL case gives its length, 13, because a
  // plain C string would end before the NUL.
  const Case cases[] = {
      {"https://api.gandi.net/v5/domain/domains?per_page=1000", std::nullopt},
      {"http://127.0.0.1:9200/gandi-certs/_doc/a%2Fb%20c", std::nullopt},
      {"", std::nullopt},
      {"not a url at all", std::nullopt},
      // The query is sent as it stands, escapes and all.
      {"http://h/p?q=100%&r=%zz", std::nullopt},
      {"http://h/\n", R"(parse "http://h/\n": invalid control character in URL)"},
      {"http://h/x\x7f", R"(parse "http://h/x\x7f": invalid control character in URL)"},
      {std::string("http://h/?q=\0", 13),
       R"(parse "http://h/?q=\x00": invalid control character in URL)"},
      {"http://h/\x1b[31m", R"(parse "http://h/\x1b[31m": invalid control character in URL)"},
      {"http://h/%zz", R"(parse "http://h/%zz": invalid URL escape "%zz")"},
      {"http://h/%4g/x", R"(parse "http://h/%4g/x": invalid URL escape "%4g")"},
      {"http://h/100%", R"(parse "http://h/100%": invalid URL escape "%")"},
      {"http://h/a%4", R"(parse "http://h/a%4": invalid URL escape "%4")"},
      {"http://h%zz:80/", R"(parse "http://h%zz:80/": invalid URL escape "%zz")"},
      {"http://h/p#frag%z", R"(parse "http://h/p#frag%z": invalid URL escape "%z")"},
      {"http://h/\"%zz", R"(parse "http://h/\"%zz": invalid URL escape "%zz")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const Status checked = checkUrl(c.input);
    EXPECT_EQ(checked.ok(), !c.expected.has_value());
    // An accepted URL must also leave the error text empty.
    EXPECT_EQ(checked.error, c.expected.value_or(""));
  }
}

TEST(UrlScheme, IsALetterThenLettersDigitsOrPlusMinusDotBeforeTheFirstColon) {
  // Only the syntax is read, so "localhost:9200" has the scheme "localhost" and no "//" is needed
  // after the colon. An IP address with a port gives none, since a scheme cannot start with a
  // digit. The case of the letters is kept.
  const Case cases[] = {
      {"https://h/", "https"},
      {"x-y+z.1://h", "x-y+z.1"},
      {"HTTP:", "HTTP"},
      {"localhost:9200", "localhost"},
      {"https:/h", "https"},
      {"", std::nullopt},
      {"h/p", std::nullopt},
      {"1http://h/", std::nullopt},
      {"127.0.0.1:80/x", std::nullopt},
      {"ht tp://h", std::nullopt},
      {"://h", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    const std::optional<std::string_view> scheme = urlScheme(c.input);
    EXPECT_EQ(scheme ? std::optional<std::string>(*scheme) : std::nullopt, c.expected);
  }
}

TEST(UrlAuthority, EndsAtPathQueryOrFragmentAndSplitsAtTheLastAt) {
  // Takes the text after "//". hasUserinfo is separate from the userinfo because "@h" has one that
  // is empty, which the string alone could not tell from having none.
  const struct {
    std::string text;  // after "//"
    std::string userinfo;
    std::string hostPort;
    bool hasUserinfo;
  } cases[] = {
      {"h:1/p?q#f", "", "h:1", false},
      {"u:p@h/p", "u:p", "h", true},
      {"a@b@h?x=@", "a@b", "h", true},
      {"@h#", "", "h", true},
      {"[::1]:8080", "", "[::1]:8080", false},
      {"/path", "", "", false},
      {"", "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const UrlAuthority authority = urlAuthority(c.text);
    EXPECT_EQ(authority.userinfo, c.userinfo);
    EXPECT_EQ(authority.hostPort, c.hostPort);
    EXPECT_EQ(authority.hasUserinfo, c.hasUserinfo);
  }
}

TEST(UrlCredentials, GivesTheUserAndPasswordDecodedAndThePasswordAsWritten) {
  // The userinfo is cut at its first colon and only then decoded: "a%3Ab:c:d@e" gives the user
  // "a:b" and the password "c:d@e". An invalid escape such as "%zz" stays as written instead of
  // failing the call. An empty password after a colon still counts as credentials.
  const struct {
    std::string url;
    bool found;
    std::string user;
    std::string password;
    std::string written;
  } cases[] = {
      {"https://u:p%40ss%zz@h:9200/x", true, "u", "p@ss%zz", "p%40ss%zz"},
      {"http://a%3Ab:c:d@e@h/p?q=@", true, "a:b", "c:d@e", "c:d@e"},
      {"https://u:@h", true, "u", "", ""},
      {"https://token@h/x", false, "", "", ""},  // a user name alone holds no password
      {"https://h/p?u:p@x", false, "", "", ""},  // after the authority
      {"u:p@h", false, "", "", ""},              // no scheme
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const std::optional<UrlCredentials> credentials = urlCredentials(c.url);
    // Stops the test on a mismatch, so the reads below never touch an empty optional.
    ASSERT_EQ(credentials.has_value(), c.found);
    if (!c.found) continue;
    EXPECT_EQ(credentials->user, c.user);
    EXPECT_EQ(credentials->password, c.password);
    EXPECT_EQ(credentials->writtenPassword, c.written);
  }
}

TEST(EscapePathSegment, KeepsUnreservedAndSubDelimsAndEscapesTheRestInUpperCase) {
  // A "/" inside a value becomes %2F, which keeps the value within one segment. Comma, semicolon,
  // quotes and brackets are escaped too, while "$&+:=@" pass. Escaping works on bytes, so "é"
  // gives two escapes and the invalid byte 0xFF gives %FF. "." and ".." are escaped only when they
  // are the whole segment.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcXYZ019", "abcXYZ019"},
      {"-._~$&+:=@", "-._~$&+:=@"},
      {"SELECT Name, Id, ExternalId__c, Compte__c FROM Nom_de_domaine__c",
       "SELECT%20Name%2C%20Id%2C%20ExternalId__c%2C%20Compte__c%20FROM%20Nom_de_domaine__c"},
      {"a/b?c#d%e;f", "a%2Fb%3Fc%23d%25e%3Bf"},
      {"'\"<>!*()[]", "%27%22%3C%3E%21%2A%28%29%5B%5D"},
      {"é", "%C3%A9"},
      {std::string("\0\x1f\x7f\xff", 4), "%00%1F%7F%FF"},
      // Dot segments would be collapsed by the client; other dots stay as they are.
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {".a", ".a"},
      {"a..", "a.."},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(escapePathSegment(input), expected);
  }
}

TEST(EscapeFormValue, KeepsOnlyUnreservedBytes) {
  // Every byte a form decoder reads specially ("&", "=", "+", "%") must be escaped, or a
  // secret holding one would reach the server cut short or changed.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcXYZ019-._~", "abcXYZ019-._~"},
      {"a&b=c+d%e f", "a%26b%3Dc%2Bd%25e%20f"},
      {"$/:;,?#@!*'()[]", "%24%2F%3A%3B%2C%3F%23%40%21%2A%27%28%29%5B%5D"},
      {"é", "%C3%A9"},
      {std::string("\0\r\n\xff", 4), "%00%0D%0A%FF"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(escapeFormValue(input), expected);
  }
}

TEST(UrlOrigin, GivesSchemeAndAuthorityWithoutUserinfoOrPath) {
  const Case cases[] = {
      {"https://eu12.my.salesforce.com/services/Soap/u/51.0/00D000000000001",
       "https://eu12.my.salesforce.com"},
      {"HTTPS://Host.Example:8443/x", "https://Host.Example:8443"},
      {"http://user:secret@h:1/p", "http://h:1"},
      {"http://a@b@h/p", "http://h"},
      {"http://h?x=1", "http://h"},
      {"http://h#top", "http://h"},
      {"http://[::1]:8080/p", "http://[::1]:8080"},
      {"http://h", "http://h"},
      {"", std::nullopt},
      {"host.example/path", std::nullopt},
      {"/services/data", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://user@/path", std::nullopt},
      {"http://:80/", std::nullopt},
      {"1http://h/", std::nullopt},
      {"http://h/%zz", std::nullopt},
      {"http://h/\n", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(urlOrigin(c.input), c.expected);
  }
}

TEST(UrlOrigin, RefusesAHostOrPortCurlRefusesAndKeepsAnyScheme) {
  // In turn: a space and a "<" in the host, a port that is not a number, a port above 65535, and
  // an IPv6 bracket left open. An unknown scheme and an underscore in the host are accepted.
  const Case cases[] = {
      {"http://a b/", std::nullopt},
      {"http://a<b/", std::nullopt},
      {"http://h:abc/", std::nullopt},
      {"http://h:99999/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"foo://h/x", "foo://h"},
      {"http://h_x.example:8080/", "http://h_x.example:8080"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(urlOrigin(c.input), c.expected);
  }
}

TEST(UrlSchemeIs, ComparesTheSchemeWhateverItsCase) {
  // The whole scheme is compared, not a prefix, so "httpsx" does not match. The colon must end a
  // valid scheme at the start of the text: "//h/https:" has none.
  const std::pair<std::string, bool> cases[] = {
      {"https://h", true},   {"HTTPS://h", true},   {"hTtPs:", true}, {"http://h", false},
      {"httpsx://h", false}, {"ht tps://h", false}, {"", false},      {"//h/https:", false},
  };
  for (const auto& [url, expected] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(urlSchemeIs(url, "https"), expected);
  }
}

TEST(UrlOnOrigin, PutsThePathAndQueryOnTheOrigin) {
  // The target's path and query replace whatever follows the origin. A "?" with nothing after it
  // is dropped. An origin that does not parse, such as an error text in place of a URL, gives
  // nothing rather than a joined string.
  const struct {
    std::string origin;
    std::string target;
    std::optional<std::string> expected;
  } cases[] = {
      {"https://h:1", "/services/data/v51.0/query/01g-2000?x=1",
       "https://h:1/services/data/v51.0/query/01g-2000?x=1"},
      {"https://h", "/services/data/v51.0/query/01g", "https://h/services/data/v51.0/query/01g"},
      {"https://h", "/p?", "https://h/p"},
      {"Failed to parse URL input", "/p", std::nullopt},
      {"", "/p", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin + " " + c.target);
    EXPECT_EQ(urlOnOrigin(c.origin, c.target), c.expected);
  }
}

TEST(QuoteForLog, EscapesQuotesBackslashesAndControlCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"https://h/p?q=1", R"("https://h/p?q=1")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\n\t\r\a\b\f\v", R"("\n\t\r\a\b\f\v")"},
      {std::string("\x1b\x7f\0\x01", 4), R"("\x1b\x7f\x00\x01")"},
      {"café ✓", "\"café ✓\""},
      // Invalid UTF-8 and C1 controls would reach the log raw.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& [input, expected] : cases) {
    SCOPED_TRACE(input);
    EXPECT_EQ(quoteForLog(input), expected);
  }
}

TEST(UrlPath, GivesThePathAsCurlReadsIt) {
  // Dot segments are folded, so "/a/./b/../c" becomes "/a/c", but "%2F" is not decoded into a
  // separator. A URL without a path gives "/", even when a query follows the host directly. A text
  // without scheme and host gives nothing, and neither does a raw space.
  const Case cases[] = {
      {"https://h:443/workflows/w/triggers/manual/paths/invoke?api-version=1&sig=x",
       "/workflows/w/triggers/manual/paths/invoke"},
      {"https://h/a/./b/../c", "/a/c"},
      {"https://h/a%2Fb", "/a%2Fb"},
      {"https://h", "/"},
      {"https://h?q=/x/y", "/"},
      {"", std::nullopt},
      {"/only/a/path", std::nullopt},
      {"https://h/a b", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(urlPath(c.input), c.expected);
  }
}

TEST(HasDotSegment, FindsDotSegmentsRawOrEscapedInThePathOnly) {
  // Escapes are decoded once: "%2e%2e" is a dot segment, but "%252e%252e" decodes to the text
  // "%2e%2e" and is not. An incomplete escape such as "%2" is ordinary text. Three dots, or dots
  // beside other characters, make a normal name. The scan ends at "?" or "#". For parameters, what
  // comes before the ";" is what counts: "..;x=1" is a dot segment, while ";.." has an empty name.
  const struct {
    const char* path;
    bool dot;
  } cases[] = {
      {"/a/../b", true},
      {"/a/./b", true},
      {"/a/..", true},
      {"..", true},
      {"/a/%2e%2e/b", true},
      {"/a/%2E/b", true},
      {"/a/.%2e/b", true},
      {"/a/%2e./b?x", true},
      {"/a/b", false},
      {"/a/.../b", false},
      {"/a/%2e%2e%2e/b", false},
      {"/a/.b/b.", false},
      {"/a/%252e%252e/b", false},
      {"/a/%2/b", false},
      {"/a/b?q=../..", false},
      {"/a/b#/..", false},
      {"", false},
      // An escaped slash or backslash, or a raw backslash, ends a segment as "/" does: servers
      // that decode or fold them climb out just the same.
      {"/services/data/v51.0/%2e%2e%2f%2e%2e%2fsecret/x", true},
      {"/services/data/v51.0/%2e%2e%5c%2e%2e%5csecret/x", true},
      {"/a/%2E%2E%2Fb", true},
      {"/a/x%5C..%5Cb", true},
      {"/a/%2e%2f/b", true},
      {"/a\\..\\b", true},
      {"/a/b%2fc%5cd\\e", false},
      {"/a/.b%2f..c", false},
      // Path parameters after the dots: servers drop them and fold what is left.
      {"/a/..;x=1/b", true},
      {"/a/.;/b", true},
      {"/a/%2e%2e;jsessionid=1", true},
      {"/a/...;/b", false},
      {"/a/;../b", false},
      {"/a/x..;/b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(hasDotSegment(c.path), c.dot);
  }
}

TEST(MaskQueryParameter, MasksEachValueAsWrittenOrAsQuotedForLog) {
  // The text is the line to mask; the URL is where the values of the parameter are taken from.
  struct MaskCase {
    std::string text;
    std::string url;
    std::string expected;
  };
  // The longer value has to go first: replacing "sig=AB" first would turn "sig=ABC" into
  // "sig=***C" and leave its end showing. Names must match whole, so "xsig" and "sigma" are left
  // alone, and an empty value is not replaced. A "sig=" in the fragment is no query parameter and
  // stays. For the value A"B followed by byte 1, the line holds the escaped form, so that form is
  // searched for as well as the raw one.
  const MaskCase cases[] = {
      {"Post \"https://h/p?a=1&sig=ABC&b=2\": cause", "https://h/p?a=1&sig=ABC&b=2",
       "Post \"https://h/p?a=1&sig=***&b=2\": cause"},
      {"'https://h/p?sig=ABC#sig=frag'", "https://h/p?sig=ABC#sig=frag",
       "'https://h/p?sig=***#sig=frag'"},
      // Every occurrence, and every "sig" parameter, the longer value first.
      {"sig=AB sig=ABC sig=AB", "https://h/?sig=AB&sig=ABC", "sig=*** sig=*** sig=***"},
      // As quoteForLog prints a value holding a quote or a control character.
      {R"(Post "https://h/?sig=A\"B\x01": bad)", "https://h/?sig=A\"B\x01",
       R"(Post "https://h/?sig=***": bad)"},
      // Only that parameter, and only with a value.
      {"https://h/?xsig=1&sig=&sigma=2", "https://h/?xsig=1&sig=&sigma=2",
       "https://h/?xsig=1&sig=&sigma=2"},
      {"ABC alone is not the parameter", "https://h/?sig=ABC", "ABC alone is not the parameter"},
      {"https://h/p", "https://h/p", "https://h/p"},
      // The URL is read as text: curl would refuse this one, its signature is still masked.
      {"Post \"https://h/?sig=A B\": malformed", "https://h/?sig=A B",
       "Post \"https://h/?sig=***\": malformed"},
  };
  for (const MaskCase& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(maskQueryParameter(c.text, c.url, "sig"), c.expected);
  }
}

}  // namespace
}  // namespace platform
