// Tests of the JSON string escaping, the value writer and the table-driven record codec.
#include "platform/json.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

namespace {

using platform::TextList;
using platform::Time;

// A record shaped like a registrar domain, with every member kind; keys the registrar sends
// but this record lacks ("tld", "owner", ...) exercise the skipping of unknown keys.
struct TestDates {
  // A Time left unset is written as "0001-01-01T00:00:00Z", neither null nor left out, so even an
  // empty record shows four dates.
  Time CreatedAt;
  Time RegistryCreatedAt;
  Time RegistryEndsAt;
  Time UpdatedAt;
};

// The parameter carries only a type, so a table can be chosen without building a record.
// Argument-dependent lookup also searches the namespace of the template argument, which makes this
// overload reachable from a template outside the unnamed namespace.
constexpr auto jsonFields(std::type_identity<TestDates>) {
  // std::array deduces its size from the list and needs one common element type, so field() has to
  // return the same type whatever member it is given. A member added to the record but not here
  // stays unknown to the codec.
  return std::array{
      platform::field<&TestDates::CreatedAt>("created_at"),
      platform::field<&TestDates::RegistryCreatedAt>("registry_created_at"),
      platform::field<&TestDates::RegistryEndsAt>("registry_ends_at"),
      platform::field<&TestDates::UpdatedAt>("updated_at"),
  };
}

struct TestNameserver {
  std::string Current;
};

constexpr auto jsonFields(std::type_identity<TestNameserver>) {
  return std::array{platform::field<&TestNameserver::Current>("current")};
}

// The member order here has no effect on the JSON: names and order come from the table below. The
// members have to start out as zero values, because TestDomain{} is compared with kZeroDomain.
struct TestDomain {
  std::string SfID;
  // A list has three states that the tests keep apart: no value, written as null; a value with no
  // elements, written as []; and a filled list.
  TextList Status;
  TestDates Dates;
  TextList Tags;
  std::string Fqdn;
  std::string ID;
  bool Autorenew = false;
  std::int64_t Software = 0;
  std::string Kind;
  TestNameserver Nameserver;
  std::string Href;
};

// The order of the entries is the order in which keys are written, so moving one changes the exact
// texts expected below. Decoding accepts keys in another order or case, but error messages use the
// spelling given here: a bad "FQDN" is reported as "fqdn".
constexpr auto jsonFields(std::type_identity<TestDomain>) {
  return std::array{
      platform::field<&TestDomain::SfID>("sf_id"),
      platform::field<&TestDomain::Status>("status"),
      platform::field<&TestDomain::Dates>("dates"),
      platform::field<&TestDomain::Tags>("tags"),
      platform::field<&TestDomain::Fqdn>("fqdn"),
      platform::field<&TestDomain::ID>("id"),
      platform::field<&TestDomain::Autorenew>("autorenew"),
      platform::field<&TestDomain::Software>("software"),
      platform::field<&TestDomain::Kind>("kind"),
      platform::field<&TestDomain::Nameserver>("nameserver"),
      platform::field<&TestDomain::Href>("href"),
  };
}

// Two keys equal but for case: an exact match must win over the earlier case-folded one.
struct TwoNames {
  std::string Upper;
  std::string Lower;
};

constexpr auto jsonFields(std::type_identity<TwoNames>) {
  return std::array{platform::field<&TwoNames::Upper>("Name"),
                    platform::field<&TwoNames::Lower>("name")};
}

// The encoding of a record with nothing set, in the table's order. The same text is expected from
// TestDomain{}, from a null element and from a record whose members are all null, so a new member
// in the table needs its zero form here too.
constexpr std::string_view kZeroDomain =
    R"({"sf_id":"","status":null,"dates":{"created_at":"0001-01-01T00:00:00Z",)"
    R"("registry_created_at":"0001-01-01T00:00:00Z","registry_ends_at":"0001-01-01T00:00:00Z",)"
    R"("updated_at":"0001-01-01T00:00:00Z"},"tags":null,"fqdn":"","id":"","autorenew":false,)"
    R"("software":0,"kind":"","nameserver":{"current":""},"href":""})";

std::string readFixture(const std::string& name) {
  // Going up twice from this source file's folder entry, tests/unit/json_test.cpp, gives tests,
  // where fixtures lies. The path comes from the compiler's __FILE__, so the sources have to be in
  // place when the tests run, but the working directory plays no part when that path is absolute.
  const auto path = std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / name;
  // Binary mode keeps the line endings as stored; the prefix test counts bytes and looks for the
  // final line feed.
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in.good()) << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Decodes a body expected to hold exactly one record.
TestDomain decodeOne(std::string_view body) {
  std::vector<TestDomain> records;
  const platform::Status decoded = platform::decodeJsonList(body, records);
  // EXPECT is used because ASSERT returns without a value and so does not compile in a function
  // that returns one. The test goes on after a failure, which is why the last line falls back to
  // an empty record instead of calling front() on an empty vector.
  EXPECT_TRUE(decoded.ok()) << decoded.error;
  EXPECT_EQ(records.size(), 1u);
  return records.empty() ? TestDomain{} : records.front();
}

// Decodes a body expected to fail and returns the message. The output starts with one record, so
// finding it empty proves that a failed decode clears it. Should the decode succeed, the message
// does not hold the text the caller looks for, and the caller's check fails as well.
std::string decodeError(std::string_view body) {
  std::vector<TestDomain> records{TestDomain{}};
  const platform::Status decoded = platform::decodeJsonList(body, records);
  EXPECT_TRUE(records.empty());
  return decoded.error;
}

std::string escaped(std::string_view text) {
  std::string out;
  platform::appendJsonString(out, text);
  return out;
}

TEST(AppendJsonString, EscapesAsTheIndexExpects) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // The input with a zero byte needs an explicit length of 5, or the view would end at once.
  // Literals are split after some hex escapes because a following hex digit, such as the "a" of
  // "ation", would be read as part of the escape. The malformed cases cover a stray continuation
  // byte, cut sequences, overlong forms (C0 AF), a surrogate (ED A0 80) and a value above U+10FFFF
  // (F4 90 80 80).
  const Case cases[] = {
      {"", R"("")"},
      {"plain text / slash", R"("plain text / slash")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<a href=x>&amp;", R"("\u003ca href=x\u003e\u0026amp;")"},
      {"Cr\xC3\xA9"
       "ation \xE2\x82\xAC \xF0\x9F\x98\x80",
       "\"Cr\xC3\xA9"
       "ation \xE2\x82\xAC \xF0\x9F\x98\x80\""},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"\xE2\x80\xAA", "\"\xE2\x80\xAA\""},
      // Each byte that is not part of well-formed UTF-8 gives one replacement.
      {"\xff", R"("\ufffd")"},
      {"\x80x", R"("\ufffdx")"},
      {"a\xC3", R"("a\ufffd")"},
      {"\xE2\x82x", R"("\ufffd\ufffdx")"},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},
      {"\xE0\x80\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xF0\x9F\x98", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const Case& c : cases) {
    // PrintToString shows control and malformed bytes as escapes, so a failing case can be
    // recognised in the log.
    SCOPED_TRACE(testing::PrintToString(std::string(c.input)));
    EXPECT_EQ(escaped(c.input), c.expected);
  }

  // The buffer already holds a bracket, so a version that cleared or overwrote its output would
  // fail here, though the cases above, which start from an empty string, would pass.
  std::string out = "[";
  platform::appendJsonString(out, "<");
  EXPECT_EQ(out, R"(["\u003c")") << "appends to what is there";
}

// Texts are scanned eight bytes at a time: a byte that needs care must be found wherever it
// falls in a word, in encoding, in checking and in decoding.
TEST(JsonStrings, SpecialBytesAreFoundAtEveryOffset) {
  struct Special {
    std::string raw;      // in the text
    std::string written;  // as appendJsonString writes it
    std::string decoded;  // as the decoder gives it back
  };
  const Special specials[] = {
      {"\"", "\\\"", "\""},
      {"\\", "\\\\", "\\"},
      {"<", "\\u003c", "<"},
      {"&", "\\u0026", "&"},
      {"\x01", "\\u0001", "\x01"},
      {"\x7F", "\x7F", "\x7F"},
      {"\xC3\xA9", "\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\\ufffd", "\xEF\xBF\xBD"},
      {"\xE2\x80\xA8", "\\u2028", "\xE2\x80\xA8"},
  };
  for (const Special& special : specials) {
    // Prefixes of 0 to 17 bytes move the special byte through each position of two whole
    // eight-byte words and into a third. The opening quote shifts it by one more when the encoded
    // text is read: with 7 bytes before it, it sits at index 7 of the input but at index 8 of the
    // JSON.
    for (std::size_t before = 0; before <= 17; ++before) {
      // The tail length decides whether the special byte lies in a full word or among the last few
      // bytes: 0 puts it at the very end, 7 and 8 fall on either side of a full word, and 9 goes
      // just past one.
      for (const std::size_t after : {0u, 1u, 7u, 8u, 9u}) {
        SCOPED_TRACE(testing::PrintToString(special.raw) + " after " + std::to_string(before) +
                     " bytes, before " + std::to_string(after));
        const std::string head(before, 'a');
        const std::string tail(after, 'z');
        const std::string encoded = escaped(head + special.raw + tail);
        ASSERT_EQ(encoded, "\"" + head + special.written + tail + "\"");

        // The body is checked before a cursor is put on it, the order kept throughout these tests.
        // The ASSERT stops the test before a cursor would walk text that failed the check.
        ASSERT_TRUE(platform::checkJson(encoded).ok());
        platform::JsonCursor cursor(encoded);
        std::string decoded;
        cursor.readText(decoded);
        EXPECT_EQ(decoded, head + special.decoded + tail);
        // Nothing may remain: readText has to consume the closing quote as well as the characters.
        EXPECT_EQ(cursor.rest(), "");

        // A raw control in a string is refused wherever it falls.
        const std::string raw = "\"" + head + "\n" + tail + "\"";
        EXPECT_FALSE(platform::checkJson(raw).ok());
      }
    }
  }
}

// A value copied out of a checked body: compact, strings rewritten with our escapes, numbers
// and literals as written, and the cursor left on what follows the value.
TEST(CopyCompact, CopiesOneValueAndStopsAfterIt) {
  struct Case {
    std::string_view body;  // the value, then ",1"
    std::string_view expected;
  };
  const Case cases[] = {
      {"null ,1", "null"},
      {"true,1", "true"},
      {"-0.50e+02 ,1", "-0.50e+02"},
      {"18446744073709551616,1", "18446744073709551616"},
      {R"("a\/b\u00e9\ud83d\ude00" ,1)", "\"a/b\xC3\xA9\xF0\x9F\x98\x80\""},
      {"\"<&>\xFF\" ,1", "\"\\u003c\\u0026\\u003e\xEF\xBF\xBD\""},
      {"\"caf\xC3\xA9 d\" ,1", "\"caf\xC3\xA9 d\""},
      {"\"a\xE2\x80\xA8\" ,1", R"("a\u2028")"},
      {"\"\xED\xA0\x80\" ,1", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {"[ ] ,1", "[]"},
      {"{ } ,1", "{}"},
      {"[ 1 , \"a\" , null , [ true ] ] ,1", R"([1,"a",null,[true]])"},
      {"{ \"b\" : 1 , \"a\\u0026\" : { \"c\" : [ ] } , \"b\" : 2 } ,1",
       R"({"b":1,"a\u0026":{"c":[]},"b":2})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    // With the brackets, each case becomes an array of two elements, such as [null ,1], so there
    // is something after the copied value for the cursor to stop at.
    const std::string body = "[" + std::string(c.body) + "]";
    ASSERT_TRUE(platform::checkJson(body).ok());
    platform::JsonCursor cursor(body);
    // The text already in the output has to survive, which shows that copyCompact appends.
    std::string out = "kept:";
    std::string scratch;
    // The first element copied, then the walk stopped where the copy left the cursor.
    EXPECT_FALSE(cursor.forEachElement([&] {
      cursor.copyCompact(out, scratch);
      return false;
    }));
    EXPECT_EQ(out, "kept:" + std::string(c.expected));
    // The blank before the comma in a case such as "null ,1" is gone from the rest, so the cursor
    // moves past white space after the value, up to the comma.
    EXPECT_EQ(cursor.rest(), ",1]");
  }
}

TEST(CopyCompact, DeepNestingCostsNoStack) {
  // A copy that called itself for each level would need 100000 stack frames here. The blank
  // between the two halves checks that compacting still works at the innermost level.
  const std::size_t depth = 100000;
  const std::string body = std::string(depth, '[') + " " + std::string(depth, ']');
  ASSERT_TRUE(platform::checkJson(body).ok());
  platform::JsonCursor cursor(body);
  std::string out;
  std::string scratch;
  cursor.copyCompact(out, scratch);
  EXPECT_EQ(out, std::string(depth, '[') + std::string(depth, ']'));
  EXPECT_EQ(cursor.rest(), "");
}

TEST(JsonCodec, FixtureRoundTripIsByteExact) {
  const std::string body = readFixture("domain-domains.list.docs-example.json");
  std::vector<TestDomain> records;
  const platform::Status decoded = platform::decodeJsonList(body, records);
  ASSERT_TRUE(decoded.ok()) << decoded.error;
  ASSERT_EQ(records.size(), 2u);

  // The whole text is compared, so a change in key order, spacing, escaping or time format fails
  // here. The empty tags are written as [], which shows that an empty list stays distinct from
  // null.
  EXPECT_EQ(platform::encodeJsonRecord(records[0]),
            R"({"sf_id":"","status":["clientTransferProhibited"],"dates":{"created_at":)"
            R"("2019-02-13T11:04:18Z","registry_created_at":"2019-02-13T10:04:18Z",)"
            R"("registry_ends_at":"2021-02-13T10:04:18Z","updated_at":"2019-02-25T16:20:49Z"},)"
            R"("tags":[],"fqdn":"example.net","id":"ba1167be-2f76-11e9-9dfb-00163ec4cb00",)"
            R"("autorenew":false,"software":0,"kind":"","nameserver":{"current":"livedns"},)"
            R"("href":"https://api.test/v5/domain/domains/example.net"})");
  EXPECT_EQ(platform::encodeJsonRecord(records[1]),
            R"({"sf_id":"","status":[],"dates":{"created_at":"2019-01-15T14:19:59Z",)"
            R"("registry_created_at":"2019-01-15T13:19:58Z","registry_ends_at":)"
            R"("2020-01-15T13:19:58Z","updated_at":"2019-01-15T13:30:42Z"},"tags":[],)"
            R"("fqdn":"example.com","id":"42927d64-18c8-11e9-b9b5-00163ec4cb00","autorenew":false,)"
            R"("software":0,"kind":"","nameserver":{"current":"livedns"},)"
            R"("href":"https://api.test/v5/domain/domains/example.com"})");
}

// The loop ends at size - 2. For a body of 10 bytes the longest prefix tried has 8, which lacks
// the final line feed and the last character before it; the prefix of 9 bytes is complete and is
// left out. Length 0 is tried too, since an empty body is an error and not an empty list.
TEST(JsonCodec, EveryProperPrefixOfTheFixtureIsRefused) {
  const std::string body = readFixture("domain-domains.list.docs-example.json");
  ASSERT_EQ(body.back(), '\n');
  // Without its final line feed the body is still whole; anything shorter is cut.
  for (std::size_t n = 0; n + 1 < body.size(); ++n) {
    std::vector<TestDomain> records;
    const platform::Status decoded =
        platform::decodeJsonList(std::string_view(body).substr(0, n), records);
    ASSERT_FALSE(decoded.ok()) << "prefix of " << n << " bytes";
    EXPECT_TRUE(records.empty());
  }
}

TEST(JsonCodec, EncodesEveryKindInTableOrder) {
  TestDomain d;
  d.SfID = "a0X<1>&2";
  d.Status = std::vector<std::string>{"ok", "line\nbreak"};
  // parseRfc3339 gives an optional, dereferenced directly because these literals are valid times.
  // The fraction .500 is written back as .5 and the offset +00:00 as Z, while +02:00 is kept and
  // not converted to UTC.
  d.Dates.CreatedAt = *platform::parseRfc3339("2021-03-01T09:05:03.500+02:00");
  d.Dates.UpdatedAt = *platform::parseRfc3339("2021-03-01T09:05:03+00:00");
  // An assigned empty list has to be written as [], unlike an unset one, which gives null.
  d.Tags = std::vector<std::string>{};
  d.Fqdn = "\xC3\xA9t\xC3\xA9.fr";
  d.Autorenew = true;
  // The smallest value has no positive counterpart in 64 bits, so an encoder that negated it
  // before writing the digits would overflow.
  d.Software = std::numeric_limits<std::int64_t>::min();
  d.Nameserver.Current = "\"quoted\"\\";
  d.Href = "bad\xff";
  EXPECT_EQ(platform::encodeJsonRecord(d),
            R"({"sf_id":"a0X\u003c1\u003e\u00262","status":["ok","line\nbreak"],)"
            R"("dates":{"created_at":"2021-03-01T09:05:03.5+02:00",)"
            R"("registry_created_at":"0001-01-01T00:00:00Z",)"
            R"("registry_ends_at":"0001-01-01T00:00:00Z","updated_at":"2021-03-01T09:05:03Z"},)"
            R"("tags":[],"fqdn":")"
            "\xC3\xA9t\xC3\xA9.fr"
            R"(","id":"","autorenew":true,"software":-9223372036854775808,"kind":"",)"
            R"("nameserver":{"current":"\"quoted\"\\"},"href":"bad\ufffd"})");

  EXPECT_EQ(platform::encodeJsonRecord(TestDomain{}), kZeroDomain);

  // appendJsonRecord adds to the end of its buffer, and a nested type with its own table can be
  // encoded alone.
  std::string out = "x";
  platform::appendJsonRecord(out, TestNameserver{"ns"});
  EXPECT_EQ(out, R"(x{"current":"ns"})");
}

TEST(JsonCodec, TopLevelMustBeOneArrayOrNull) {
  struct Case {
    std::string_view body;
    std::size_t records;  // when accepted
    bool accepted;
  };
  // A null element still counts as a record, so [{},null,{}] gives three, while a top-level null
  // gives none. White space around the value is accepted, a byte order mark or a second value is
  // not. In [{},1] the first element is good, yet the whole body is refused and no record is kept.
  const Case cases[] = {
      {"null", 0, true},       {" \t\r\nnull\n ", 0, true},
      {"[]", 0, true},         {" [ \n ] ", 0, true},
      {"[null]", 1, true},     {"[{},null,{}]", 3, true},
      {"", 0, false},          {"   ", 0, false},
      {"{}", 0, false},        {R"({"fqdn":"a"})", 0, false},
      {R"("text")", 0, false}, {"1", 0, false},
      {"true", 0, false},      {"[] x", 0, false},
      {"[][]", 0, false},      {"null null", 0, false},
      {"[{}],", 0, false},     {"\xEF\xBB\xBF[]", 0, false},
      {"nul", 0, false},       {"Null", 0, false},
      {"[1]", 0, false},       {R"(["a"])", 0, false},
      {"[[]]", 0, false},      {"[true]", 0, false},
      {"[{},1]", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.body)));
    // One record is placed in the output beforehand, so the expected count of 0 shows that it was
    // cleared, for refused bodies as well as for null and [].
    std::vector<TestDomain> records{TestDomain{}};
    const platform::Status decoded = platform::decodeJsonList(c.body, records);
    EXPECT_EQ(decoded.ok(), c.accepted) << decoded.error;
    EXPECT_EQ(records.size(), c.records);
  }
}

TEST(JsonCodec, SyntaxErrorsAnywhereAreRefused) {
  // Many of the errors sit under "x", a key the record lacks. Skipping an unknown value must
  // therefore not skip its syntax check: 01, 1. and \x are refused even though nothing would be
  // stored.
  const std::string_view cases[] = {
      "[{}",
      R"([{"fqdn":"a)",
      R"([{"fqdn" "a"}])",
      R"([{"fqdn":}])",
      R"([{"fqdn":"a",}])",
      R"([{,}])",
      "[{'fqdn':'a'}]",
      "[{fqdn:1}]",
      R"([{"x":01}])",
      R"([{"x":1.}])",
      R"([{"x":.5}])",
      R"([{"x":-}])",
      R"([{"x":+1}])",
      R"([{"x":1e}])",
      R"([{"x":1e+}])",
      R"([{"x":NaN}])",
      R"([{"x":tru}])",
      R"([{"x":nulls}])",
      R"([{"x":"\x"}])",
      R"([{"x":"\u12G4"}])",
      R"([{"x":"\u12"}])",
      "[{\"x\":\"a\tb\"}]",
      "[{\"x\":\"a\nb\"}]",
      R"([{"x":[1,]}])",
      R"([{"x":[1 2]}])",
      R"([{"x":{"a":1]}])",
      R"([{"x":[1}}])",
      "[{}]]",
      "[{}}",
      "]",
  };
  for (const std::string_view body : cases) {
    SCOPED_TRACE(body);
    const std::string error = decodeError(body);
    EXPECT_NE(error.find("json: "), std::string::npos) << error;
  }
}

TEST(JsonCodec, SyntaxErrorWinsOverKindError) {
  // The wrong kind comes first in the body, in element 0, yet the error reported is the stray x
  // further on. Syntax is judged over the whole body before a kind error is given, so the message
  // must not mention fqdn.
  const std::string error = decodeError(R"([{"fqdn":1}, x])");
  EXPECT_NE(error.find("invalid character 'x'"), std::string::npos) << error;
  EXPECT_EQ(error.find("fqdn"), std::string::npos) << error;

  EXPECT_EQ(decodeError(R"([{"fqdn":1}, {"a":)"), "json: unexpected end of input");
}

TEST(JsonCodec, KeysMatchExactlyThenIgnoringCase) {
  struct Case {
    std::string_view body;
    std::string_view fqdn;
    std::string_view kind;
    std::string_view sfId;
  };
  const Case cases[] = {
      {R"([{"fqdn":"a"}])", "a", "", ""},
      {R"([{"FQDN":"a"}])", "a", "", ""},
      {R"([{"Fqdn":"a"}])", "a", "", ""},
      {R"([{"f\u0071dn":"a"}])", "a", "", ""},
      {R"([{"F\u0051DN":"a"}])", "a", "", ""},
      {R"([{"\u212Aind":"k"}])", "", "k", ""},
      {"[{\"\xE2\x84\xAAIND\":\"k\"}]", "", "k", ""},
      {"[{\"\xC5\xBF"
       "f_id\":\"s\"}]",
       "", "", "s"},
      {R"([{"\u017FF_ID":"s"}])", "", "", "s"},
      // Near misses stay unknown.
      {R"([{"fqdn ":"a"}])", "", "", ""},
      {R"([{"fqd":"a"}])", "", "", ""},
      {R"([{"fqdnn":"a"}])", "", "", ""},
      {"[{\"\xEF\xBD\x86qdn\":\"a\"}]", "", "", ""},
      {R"([{"sf-id":"a"}])", "", "", ""},
      {R"([{"SF_\u0131D":"a"}])", "", "", ""},
      {"[{\"f\xffqdn\":\"a\"}]", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const TestDomain d = decodeOne(c.body);
    EXPECT_EQ(d.Fqdn, c.fqdn);
    EXPECT_EQ(d.Kind, c.kind);
    EXPECT_EQ(d.SfID, c.sfId);
  }

  // The key "name" goes to Lower although Upper comes first in the table, because an exact match
  // is preferred. "NAME" matches neither entry exactly, so the first one that matches without
  // case, Upper, takes it.
  std::vector<TwoNames> names;
  ASSERT_TRUE(platform::decodeJsonList(R"([{"name":"exact"},{"NAME":"folded"}])", names).ok());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0].Upper, "");
  EXPECT_EQ(names[0].Lower, "exact");
  EXPECT_EQ(names[1].Upper, "folded");
  EXPECT_EQ(names[1].Lower, "");
}

TEST(JsonCodec, UnknownKeysAreSkippedWithTheirWholeValue) {
  // The deep value lies under an unknown key, so it has to be skipped without recursion and leave
  // the decoder exactly at the comma before fqdn.
  std::string deep = "[{\"x\":";
  deep.append(100000, '[');
  deep.append(100000, ']');
  deep += R"(,"fqdn":"after deep"}])";
  EXPECT_EQ(decodeOne(deep).Fqdn, "after deep");

  // The string "]}\"{[" holds brackets and an escaped quote, which a skip that only counted
  // brackets would take for structure. The value "\"\\" ends in an escaped backslash, so the quote
  // after it does close the string.
  const TestDomain d =
      decodeOne(R"([{"tld":"fr","owner":{"a":[1,{"b":"]}\"{["}],"c":null},"orga_owner":[[],{}],)"
                R"("n":-1.5e+3,"t":true,"f":false,"z":null,"s":"\"\\","fqdn":"kept"}])");
  EXPECT_EQ(d.Fqdn, "kept");
  EXPECT_EQ(platform::encodeJsonRecord(d).find("tld"), std::string::npos);
}

TEST(JsonCodec, RepeatedKeysAreDecodedAgain) {
  // What a repeat does depends on the kind. For text, null leaves the value alone, so fqdn goes
  // first, second, second. A list is replaced, not extended, so tags ends as d alone, and null
  // takes its value away. A nested record is merged, and a later null leaves it as it was.
  const TestDomain d = decodeOne(R"([{"fqdn":"first","FQDN":"second","fqdn":null,)"
                                 R"("tags":["a","b","c"],"tags":["d"],)"
                                 R"("status":["x"],"status":null,)"
                                 R"("software":1,"software":2,)"
                                 R"("dates":{"created_at":"2021-01-01T00:00:00Z"},)"
                                 R"("dates":{"updated_at":"2022-01-01T00:00:00Z"},)"
                                 R"("dates":null}])");
  EXPECT_EQ(d.Fqdn, "second");
  EXPECT_EQ(d.Tags, (std::vector<std::string>{"d"}));
  EXPECT_FALSE(d.Status.has_value());
  EXPECT_EQ(d.Software, 2);
  // A nested record given twice keeps what the first gave and the second did not replace.
  EXPECT_EQ(platform::formatIndexTime(d.Dates.CreatedAt), "2021-01-01T00:00:00Z");
  EXPECT_EQ(platform::formatIndexTime(d.Dates.UpdatedAt), "2022-01-01T00:00:00Z");
}

TEST(JsonCodec, NullsAndAbsentListsAndEmptyLists) {
  std::vector<TestDomain> records;
  ASSERT_TRUE(
      platform::decodeJsonList(
          R"([null,)"
          R"({"sf_id":null,"status":null,"dates":null,"tags":null,"fqdn":null,"id":null,)"
          R"("autorenew":null,"software":null,"kind":null,"nameserver":null,"href":null},)"
          R"({"dates":{"created_at":null,"updated_at":null},"nameserver":{"current":null}},)"
          R"({"status":[],"tags":[null,"",null]}])",
          records)
          .ok());
  ASSERT_EQ(records.size(), 4u);
  // Three inputs have to end as the same empty record: a null element, an object with each member
  // null, and nested objects holding nulls. The fourth element is left out because its lists have
  // values.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(platform::encodeJsonRecord(records[i]), kZeroDomain);
  }
  ASSERT_TRUE(records[3].Status.has_value());
  EXPECT_TRUE(records[3].Status->empty());
  // A null inside a list of text becomes an empty text and keeps its place, so the list still has
  // three elements.
  EXPECT_EQ(records[3].Tags, (std::vector<std::string>{"", "", ""}));
  EXPECT_FALSE(records[0].Tags.has_value());
  const std::string doc = platform::encodeJsonRecord(records[3]);
  EXPECT_NE(doc.find(R"("status":[],)"), std::string::npos) << doc;
  EXPECT_NE(doc.find(R"("tags":["","",""],)"), std::string::npos) << doc;
}

TEST(JsonCodec, ValueOfTheWrongKindNamesKeyAndKind) {
  struct Case {
    std::string_view body;
    std::string_view key;
    std::string_view kind;
  };
  // An integer is judged by how it is written: 1.0, 1e3 and -0.0 are refused although their values
  // are whole. 9223372036854775808 is one above the largest 64-bit value and -9223372036854775809
  // one below the smallest. Times need an offset and capital T and Z.
  const Case cases[] = {
      {R"([{"fqdn":1}])", "fqdn", "text"},
      {R"([{"fqdn":true}])", "fqdn", "text"},
      {R"([{"fqdn":["a"]}])", "fqdn", "text"},
      {R"([{"FQDN":{}}])", "fqdn", "text"},
      {R"([{"autorenew":"true"}])", "autorenew", "boolean"},
      {R"([{"autorenew":0}])", "autorenew", "boolean"},
      {R"([{"software":1.5}])", "software", "integer"},
      {R"([{"software":1.0}])", "software", "integer"},
      {R"([{"software":1e3}])", "software", "integer"},
      {R"([{"software":1E3}])", "software", "integer"},
      {R"([{"software":-0.0}])", "software", "integer"},
      {R"([{"software":"1"}])", "software", "integer"},
      {R"([{"software":false}])", "software", "integer"},
      {R"([{"software":9223372036854775808}])", "software", "integer"},
      {R"([{"software":-9223372036854775809}])", "software", "integer"},
      {R"([{"software":99999999999999999999999}])", "software", "integer"},
      {R"([{"status":{}}])", "status", "list of text"},
      {R"([{"status":"ok"}])", "status", "list of text"},
      {R"([{"tags":[1]}])", "tags", "list of text"},
      {R"([{"tags":["a",["b"]]}])", "tags", "list of text"},
      {R"([{"tags":[{}]}])", "tags", "list of text"},
      {R"([{"tags":[true]}])", "tags", "list of text"},
      {R"([{"dates":"2021-01-01T00:00:00Z"}])", "dates", "object"},
      {R"([{"dates":[]}])", "dates", "object"},
      {R"([{"dates":{"created_at":"2021"}}])", "dates.created_at", "RFC 3339 time"},
      {R"([{"dates":{"created_at":5}}])", "dates.created_at", "RFC 3339 time"},
      {R"([{"dates":{"UPDATED_AT":"2021-03-01T09:05:03"}}])", "dates.updated_at", "RFC 3339 time"},
      {R"([{"dates":{"registry_ends_at":"2021-03-01t09:05:03z"}}])", "dates.registry_ends_at",
       "RFC 3339 time"},
      {R"([{"nameserver":{"current":1}}])", "nameserver.current", "text"},
      {R"([{"nameserver":"ns"}])", "nameserver", "object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string error = decodeError(c.body);
    // The quotes around the key make the match exact: "dates" is not found in "dates.created_at".
    // The comma after the kind does the same for the end of its name.
    EXPECT_NE(error.find("\"" + std::string(c.key) + "\""), std::string::npos) << error;
    EXPECT_NE(error.find("expected " + std::string(c.kind) + ","), std::string::npos) << error;
  }

  // Elements are counted from 0 and a null one counts too, so the third element is number 2. The
  // key is given as a path through the nested record.
  EXPECT_EQ(decodeError(R"([{"fqdn":"ok"},null,{"dates":{"created_at":"2021"}}])"),
            R"(json: element 2, key "dates.created_at": expected RFC 3339 time, got text "2021")");
  EXPECT_EQ(decodeError(R"([{},{"software":1.5}])"),
            R"(json: element 1, key "software": expected integer, got number with a fraction )"
            R"(or exponent)");
}

TEST(JsonCodec, IntegersCoverTheWholeInt64Range) {
  struct Case {
    std::string_view text;
    std::int64_t expected;
  };
  // Both ends of the range are accepted, and -0 gives plain 0 because it has neither fraction nor
  // exponent.
  const Case accepted[] = {
      {"0", 0},
      {"-0", 0},
      {"7", 7},
      {"-7", -7},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
  };
  for (const Case& c : accepted) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decodeOne("[{\"software\":" + std::string(c.text) + "}]").Software, c.expected);
  }
  const std::string_view refused[] = {
      "9223372036854775808",   "-9223372036854775809", "18446744073709551615",
      "18446744073709551616",  // wraps a 64-bit unsigned accumulator to 0
      "-18446744073709551617",
  };
  for (const std::string_view text : refused) {
    SCOPED_TRACE(text);
    // The message has to tell a number that is too large from one with a fraction. The last case,
    // -(2^64 + 1), would wrap to 1 in a 64-bit accumulator and look like a valid -1, so overflow
    // has to be noticed while the digits are read.
    EXPECT_NE(decodeError("[{\"software\":" + std::string(text) + "}]")
                  .find("got number out of the 64-bit range"),
              std::string::npos);
  }
}

TEST(JsonCodec, TextsAreDecodedWithReplacementForBadUnicode) {
  struct Case {
    std::string_view json;  // the JSON string, quotes included
    std::string_view text;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("")", ""},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string_view("\0", 1)},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\uD83D\uDE00x")", "\xF0\x9F\x98\x80x"},
      {R"("\ud83d")", "\xEF\xBF\xBD"},
      {R"("\ude00")", "\xEF\xBF\xBD"},
      {R"("\ud83dx")", "\xEF\xBF\xBDx"},
      {R"("\ud83d\u0041")",
       "\xEF\xBF\xBD"
       "A"},
      {R"("\ud83d\ud83d\ude00")", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {R"("\ude00\ud83d")", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {R"("\u2028")", "\xE2\x80\xA8"},
      {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
      {"\"a\xffz\"", "a\xEF\xBF\xBDz"},
      {"\"a\xC3\"", "a\xEF\xBF\xBD"},
      {"\"\xE2\x82z\"", "\xEF\xBF\xBD\xEF\xBF\xBDz"},
      {"\"\xC0\xAF\"", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xED\xA0\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\"\xF4\x90\x80\x80\"", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(std::string(c.json)));
    // The same string is decoded once as plain text and twice as a list element, so the two paths
    // have to agree and leftovers of an earlier text in a reused buffer would show.
    const std::string body = "[{\"fqdn\":" + std::string(c.json) + ",\"tags\":[" +
                             std::string(c.json) + "," + std::string(c.json) + "]}]";
    const TestDomain d = decodeOne(body);
    EXPECT_EQ(d.Fqdn, c.text);
    EXPECT_EQ(d.Tags, (std::vector<std::string>{std::string(c.text), std::string(c.text)}));
  }
}

TEST(JsonCodec, TimesKeepTheirOffsetThroughDecodeAndEncode) {
  struct Case {
    std::string_view given;
    std::string_view written;
  };
  // Trailing zeros of a fraction are dropped, and with .000 the point goes as well. A comma is
  // accepted before the fraction and written as a point.
  const Case cases[] = {
      {"2019-02-13T11:04:18Z", "2019-02-13T11:04:18Z"},
      {"2019-02-13T11:04:18.000Z", "2019-02-13T11:04:18Z"},
      {"2019-02-13T11:04:18.500Z", "2019-02-13T11:04:18.5Z"},
      {"2019-02-13T11:04:18+00:00", "2019-02-13T11:04:18Z"},
      {"2019-02-13T11:04:18+02:00", "2019-02-13T11:04:18+02:00"},
      {"2019-02-13T11:04:18,25-03:30", "2019-02-13T11:04:18.25-03:30"},
      // Escapes are resolved before the text is read as a time.
      {"2019-02-13T11:04:18\\u002B01:00", "2019-02-13T11:04:18+01:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const TestDomain d =
        decodeOne("[{\"dates\":{\"created_at\":\"" + std::string(c.given) + "\"}}]");
    const std::string doc = platform::encodeJsonRecord(d);
    // created_at is the first key of dates, so the brace before it and the comma after the closing
    // quote pin the whole value; an extra digit or offset would break the match.
    EXPECT_NE(doc.find("{\"created_at\":\"" + std::string(c.written) + "\","), std::string::npos)
        << doc;
  }
}

TEST(JsonCodec, DeepNestingGivesAnErrorWithoutCrashing) {
  constexpr std::size_t kDepth = 100000;
  std::string open(kDepth, '[');
  std::string balanced = open + std::string(kDepth, ']');
  std::string objects;
  for (std::size_t i = 0; i < kDepth; ++i) objects += "{\"a\":";
  std::string closedObjects = objects + "1" + std::string(kDepth, '}');
  std::string inRecord = "[{\"tags\":" + balanced + "}]";

  // The five bodies are refused for different reasons: open and objects end too early,
  // closedObjects is well-formed but not an array, balanced holds an array where a record is due,
  // and inRecord nests arrays in a list of text.
  for (const std::string* body : {&open, &balanced, &objects, &closedObjects, &inRecord}) {
    std::vector<TestDomain> records;
    const platform::Status decoded = platform::decodeJsonList(*body, records);
    EXPECT_FALSE(decoded.ok());
    EXPECT_TRUE(records.empty());
  }
  EXPECT_EQ(decodeError(open), "json: unexpected end of input");
  EXPECT_EQ(decodeError(closedObjects),
            "json: expected an array or null at the top level, got object");
  // The message names the kind of the offending element without printing its content, so its
  // length does not grow with the nesting.
  EXPECT_EQ(
      decodeError(inRecord),
      R"(json: element 0, key "tags": expected list of text, got array with a non-text element (array))");
}

TEST(JsonCodec, DecodingClearsTheOutputFirst) {
  // Three records go in and one comes out. The empty Fqdn shows that the first record was built
  // anew and not filled over the stale one.
  std::vector<TestDomain> records(3);
  records[0].Fqdn = "stale";
  ASSERT_TRUE(platform::decodeJsonList(R"([{"id":"new"}])", records).ok());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].ID, "new");
  EXPECT_EQ(records[0].Fqdn, "");
}

TEST(CanonicalJson, EqualValuesShareOneFormAndOthersDoNot) {
  // sameJsonValue must agree with the canonical forms, which it only skips for equal texts.
  const auto same = [](std::string_view a, std::string_view b) {
    // The canonical forms serve as the reference: their equality decides the result, and
    // sameJsonValue is checked against it for each pair given below.
    const bool byForms = platform::canonicalJson(a) == platform::canonicalJson(b);
    EXPECT_EQ(platform::sameJsonValue(a, b), byForms) << a << " / " << b;
    return byForms;
  };
  // Member order, white space and the spelling of a number do not count: 1, 1.0 and 1e0 are one
  // value. Array order does count, and a member that is null differs from one that is absent, as
  // the pairs below show.
  EXPECT_TRUE(same(R"({"a":1,"b":{"c":[1,"x"],"d":null}})",
                   R"( { "b" : { "d" : null, "c" : [ 1.0 , "x" ] }, "a" : 1e0 } )"));
  EXPECT_TRUE(same(R"({"t":"\u00e9\/"})", R"({"t":"é/"})"));
  EXPECT_FALSE(same(R"({"c":[1,2]})", R"({"c":[2,1]})"));
  EXPECT_FALSE(same(R"({"a":1})", R"({"a":"1"})"));
  EXPECT_FALSE(same(R"({"a":true})", R"({"a":false})"));
  EXPECT_FALSE(same(R"({"a":null})", R"({})"));
  EXPECT_FALSE(same(R"({"a":1})", R"({"a":1,"b":1})"));
  // Members are sorted by key, so b moves behind a, and -0.0 is written as 0.
  EXPECT_EQ(platform::canonicalJson(R"({"b":-0.0,"a":[true,null,"s"]})"),
            R"({"a":[true,null,"s"],"b":0})");
  // Too deep for a document of ours: never the same as anything.
  EXPECT_EQ(platform::canonicalJson(std::string(65, '[') + std::string(65, ']')), std::nullopt);
  // 64 levels is the deepest nesting that still has a canonical form; one more gives no value at
  // all.
  EXPECT_NE(platform::canonicalJson(std::string(64, '[') + std::string(64, ']')), std::nullopt);
}

}  // namespace

// The tree nlohmann/json would build, rebuilt from what the cursor reads: kinds, texts,
// booleans, members and elements in order, numbers as the cursor copies them.
nlohmann::json readWithCursor(platform::JsonCursor& c) {
  using platform::JsonKind;
  // Each branch consumes one whole value, which is what lets the function call itself for elements
  // and members and leave the cursor ready for the next one.
  switch (c.kind()) {
    case JsonKind::Null:
      c.skip();
      return nullptr;
    case JsonKind::Boolean:
      return c.readBoolean();
    case JsonKind::Text: {
      std::string text;
      c.readText(text);
      return text;
    }
    case JsonKind::Number: {
      std::string number;
      std::string scratch;
      // The number is copied as written and handed to the library's parser, so its choice between
      // signed, unsigned and floating point is the library's own. The comparison thus tests
      // whether the cursor found the right digits, not how they are converted.
      c.copyCompact(number, scratch);
      return nlohmann::json::parse(number);
    }
    case JsonKind::Array: {
      nlohmann::json array = nlohmann::json::array();
      // This recurses once per level, so it suits shallow bodies only. The callback returns
      // nothing, and the walk then runs to the end of the array.
      c.forEachElement([&] { array.push_back(readWithCursor(c)); });
      return array;
    }
    case JsonKind::Object: {
      nlohmann::json object = nlohmann::json::object();
      std::string scratch;
      c.forEachMember(scratch, [&](std::string_view key) {
        // The key is copied before the recursive call, and each level has a scratch buffer of its
        // own, so a walk over a nested object cannot change the name being assigned.
        const std::string name(key);
        object[name] = readWithCursor(c);
      });
      return object;
    }
  }
  return nullptr;
}

// Well-formed bodies read as nlohmann/json's own parser reads them.
TEST(JsonCursor, ReadsWhatTheLibraryReadsOnValidBodies) {
  // The numbers lie around the points where the library changes type: 9223372036854775808 no
  // longer fits a signed integer and 18446744073709551616 no longer an unsigned one. 1e-400 is too
  // small for a double and rounds to zero, which the range check accepts, unlike a number that is
  // too large.
  const std::vector<std::string> bodies = {
      "null",
      " true ",
      "false",
      "\"text\"",
      "0",
      "-0",
      "42",
      "-9223372036854775808",
      "9223372036854775807",
      "9223372036854775808",
      "18446744073709551615",
      "18446744073709551616",
      "1.5",
      "-2.5e-3",
      "1E+2",
      "1e-400",
      "-2.5e-320",
      "[]",
      "{}",
      "[1,[2,[3,[]]],{}]",
      R"({"b":1,"a":[true,null,"x"],"c":{"d":{"e":-1.25}}})",
      R"({"attributes":{"type":"Nom_de_domaine__c","url":"/services/data/v51.0/sobjects/x/a0B"},)"
      R"("Id":"a0B","Name":"D-0001","ExternalId__c":"e\u00e9\ud83d\ude00\n"})",
      "\t[ 1 ,\n 2 ]\r\n",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const platform::Result<std::size_t> checked = platform::checkJson(body);
    ASSERT_TRUE(checked.ok()) << checked.error;
    const nlohmann::json library = nlohmann::json::parse(body);
    // On success checkJson gives the number of top-level elements or members, or 0 for a plain
    // value: [1,[2,[3,[]]],{}] counts 3, whatever is nested inside.
    EXPECT_EQ(*checked.value, library.is_structured() ? library.size() : 0u);
    EXPECT_TRUE(platform::checkJsonNumberRange(body).ok());
    platform::JsonCursor c(body);
    const nlohmann::json ours = readWithCursor(c);
    EXPECT_EQ(ours, library);
    // The library treats 1 and 1.0 as equal, so the types of the two values are compared
    // separately.
    EXPECT_EQ(ours.type(), library.type());
  }
}

TEST(JsonCursor, MemberWalkSeesEveryMemberInOrderAndSkipsWhatItLeaves) {
  const std::string body = R"({"a":{"x":[1,{"y":"}"}]},"b\u0032":2,"a":[3],"c":"z"})";
  ASSERT_TRUE(platform::checkJson(body).ok());
  platform::JsonCursor c(body);
  std::string scratch;
  std::vector<std::string> keys;
  std::string c_value;
  EXPECT_TRUE(c.forEachMember(scratch, [&](std::string_view key) {
    keys.emplace_back(key);
    if (key == "c") c.readText(c_value);
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "b2", "a", "c"}));
  EXPECT_EQ(c_value, "z");

  // A walk told to stop stops at once.
  platform::JsonCursor again(body);
  std::size_t seen = 0;
  // The callback returns true for the first member and false for the second, so exactly two are
  // seen, and the walk reports the early stop.
  EXPECT_FALSE(again.forEachMember(scratch, [&](std::string_view) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2u);
}

TEST(JsonCursor, BadUnicodeBecomesTheReplacementCharacter) {
  const std::string body =
      "[\"a\xFF"
      "b\",\"\\ud800\",\"\\udc00x\",\"\\ud83d\\u0041\"]";
  ASSERT_TRUE(platform::checkJson(body).ok());
  platform::JsonCursor c(body);
  std::vector<std::string> texts;
  // emplace_back adds an empty string and returns a reference to it, so each text is read straight
  // into its place in the vector.
  c.forEachElement([&] { c.readText(texts.emplace_back()); });
  EXPECT_EQ(texts, (std::vector<std::string>{"a\xEF\xBF\xBD"
                                             "b",
                                             "\xEF\xBF\xBD", "\xEF\xBF\xBDx",
                                             "\xEF\xBF\xBD"
                                             "A"}));
}

TEST(JsonCursor, RefusedBodiesGiveAnError) {
  const std::vector<std::string> bodies = {
      "",    "   ", "{",  "[1,]",   "{\"a\":1,}", "{\"a\" 1}",     "[1] [2]",
      "nul", "01",  "1.", "\"open", "{'a':1}",    "<html></html>",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const platform::Result<std::size_t> checked = platform::checkJson(body);
    EXPECT_FALSE(checked.ok());
    // rfind from position 0 can match only at the start, so this checks that the message begins
    // with the prefix.
    EXPECT_EQ(checked.error.rfind("json: ", 0), 0u) << checked.error;
    EXPECT_FALSE(checked.value.has_value());
  }
  // Numbers a double cannot hold are well-formed, and refused by the range check only.
  const std::pair<std::string, std::string> huge[] = {
      {"1e400", "number 1e400 is out of range"},
      {"[1,\"1e400\",{\"a\":-1e400}]", "number -1e400 is out of range"},
      {"[" + std::string(400, '9') + "]", "number " + std::string(400, '9') + " is out of range"},
  };
  // The quoted "1e400" is text and must not be reported; the number found is the nested -1e400. It
  // is quoted in the message as written, even at 400 digits.
  for (const auto& [body, error] : huge) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(platform::checkJson(body).ok());
    EXPECT_EQ(platform::checkJsonNumberRange(body).error, error);
  }
}

TEST(JsonCursor, DeepNestingUsesNoStack) {
  const std::size_t depth = 100000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  const std::string body = "{\"deep\" : " + deep + " , \"after\" : \"x\"}";
  ASSERT_TRUE(platform::checkJson(body).ok());
  platform::JsonCursor c(body);
  std::string scratch;
  std::string copied;
  std::string after;
  c.forEachMember(scratch, [&](std::string_view key) {
    if (key == "deep") c.copyCompact(copied, scratch);
    if (key == "after") c.readText(after);
  });
  // The copy equals the value without the blanks around it, and the walk then goes on to "after",
  // so copying left the cursor in the right place.
  EXPECT_EQ(copied, deep);
  EXPECT_EQ(after, "x");

  // Skipped whole, the same value leaves the cursor on what follows.
  platform::JsonCursor skipping(body);
  // Without this, the "x" from the first walk would satisfy the last check even if the second walk
  // had not reached the member.
  after.clear();
  skipping.forEachMember(scratch, [&](std::string_view key) {
    if (key == "after") skipping.readText(after);
  });
  EXPECT_EQ(after, "x");
}
