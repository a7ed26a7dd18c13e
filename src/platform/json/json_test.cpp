/*
 * Checks the JSON reader, writer and text helpers against exact expected output, so a change of
 * even one byte in number form, escaping or error wording fails a test. Most tests walk a table of
 * cases with SCOPED_TRACE naming the failing row. The write helpers append to a fresh string,
 * while roundTrip sends text through Parse and Marshal. Later tests cover nesting limits, raw
 * slices of the input, and field lookup with duplicate or differently cased keys. The tests share
 * no state and can run in any order.
 */
#include "platform/json/json.h"

#include <gtest/gtest.h>

#include <charconv>
#include <functional>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>

namespace palimor::platform::json {
namespace {

// AppendDouble appends to its argument, so starting from an empty string leaves just the number's
// text to compare.
std::string writeDouble(double d) {
  std::string out;
  AppendDouble(out, d);
  return out;
}

// The result includes the surrounding quotes, because AppendString writes them; the expected texts
// carry them too.
std::string writeString(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// Parse then write back compact: the round trip a free-form value takes.
std::string roundTrip(std::string_view text) {
  auto v = Parse(text);
  // A failed parse comes back as ordinary text, so the comparison in the caller fails and prints
  // the parser's message instead of dereferencing an empty result.
  if (!v) return "ERROR: " + v.error().Message();
  return Marshal(*v);
}

// Pins where the notation changes: 1e20 is written out in full but 1e21 takes an exponent, and
// 0.000001 is positional while 1e-7 is not. Exponents carry a plus sign when positive and no zero
// padding.
TEST(JsonNumbers, ShortestForm) {
  struct Case {
    double value;
    const char* want;
  };
  // The neighbours of each switch matter most: 999999999999999900000 stays positional just below
  // 1e21, and 9.99e-7 takes the exponent form just below 1e-6. The sum 0.1 + 0.2 needs 17 digits,
  // since 0.3 would read back as a different double.
  const Case cases[] = {
      {1.0, "1"},
      {100, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {2.5, "2.5"},
      {1e16, "10000000000000000"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e21, "1.5e+21"},
      {1e100, "1e+100"},
      {1.2345678901234569e23, "1.2345678901234569e+23"},
      {1e-5, "0.00001"},
      {1e-6, "0.000001"},
      {1.23e-6, "0.00000123"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {-1e-7, "-1e-7"},
      {1e-10, "1e-10"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {-0.0, "-0"},
      {0.0, "0"},
      {-2.5, "-2.5"},
      {123456.789, "123456.789"},
      {999999999999999900000.0, "999999999999999900000"},
      {9.99e-7, "9.99e-7"},
      {-1234.5e30, "-1.2345e+33"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(writeDouble(c.value), c.want);
  }
  // JSON has no spelling for NaN or infinity, so null keeps the output parseable.
  EXPECT_EQ(writeDouble(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(writeDouble(std::numeric_limits<double>::infinity()), "null");
}

// Numbers lose their input spelling on this path, in contrast to Compact, which keeps it.
// Underflow is accepted and becomes a zero with its sign kept, while overflow is an error.
TEST(JsonNumbers, InputReadAsDoubleAndWrittenShortest) {
  struct Case {
    const char* in;
    const char* want;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two doubles, and rounds to the even one,
  // 9007199254740992. For 12345678901234567890 the shortest digits that identify the double are
  // 12345678901234567, and zeros fill the remaining places.
  const Case cases[] = {
      {"9007199254740993", "9007199254740992"},
      {"12345678901234567890", "12345678901234567000"},
      {"1.0", "1"},
      {"1.000", "1"},
      {"1e0", "1"},
      {"10e-1", "1"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"0.1e1", "1"},
      {"1E+2", "100"},
      // Correctly rounded: a 17-digit value Boost's own parser misreads.
      {"0.30000000000000004", "0.30000000000000004"},
      {"2.2250738585072014e-308", "2.2250738585072014e-308"},
      {"123456789012345", "123456789012345"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(roundTrip(c.in), c.want);
  }
}

TEST(JsonNumbers, RandomDoublesReadBackExactly) {
  // The fixed seed makes a failure repeatable with the same sequence of numbers.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t bits = rng();
    double d;
    // Random bits rather than random values reach the whole exponent range, subnormals included.
    // Copying the bytes avoids an aliasing cast.
    std::memcpy(&d, &bits, sizeof d);
    // NaN and infinities are written as null, so they cannot read back as numbers.
    if (!std::isfinite(d)) continue;
    std::string text = writeDouble(d);
    auto v = Parse(text);
    ASSERT_TRUE(v) << text;
    // Text without a fraction or exponent, such as 100, must also be stored as a double, not as an
    // integer kind; get_double below relies on that.
    ASSERT_TRUE(v->is_double()) << text;
    double back = v->get_double();
    // Comparing bytes rather than values also tells -0 from 0, which compare equal with ==.
    ASSERT_EQ(std::memcmp(&back, &d, sizeof d), 0) << text;
  }
}

TEST(JsonNumbers, OverflowIsAnErrorNamingTheNumber) {
  // The range error must surface for a bare number, a negative one and one buried inside
  // containers.
  for (const char* in : {"1e400", "-1e400", "[1, {\"a\": 1e400}]"}) {
    SCOPED_TRACE(in);
    auto v = Parse(in);
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().Is(Kind::Invalid));
    EXPECT_NE(v.error().Message().find("number "), std::string::npos);
  }
  // A long run of plain digits overflows without any exponent: 400 nines is about 1e400, while the
  // largest double is about 1.8e308.
  std::string big(400, '9');
  auto v = Parse(big);
  ASSERT_FALSE(v);
  EXPECT_NE(v.error().Message().find("number 999"), std::string::npos);
  // A syntax error later in the input wins over the range error.
  auto s = Parse("[1e400, }");
  // By grammar 1e400 is a valid number, so the syntax check passes over it and stops at the brace;
  // range is looked at only once the whole text is known to be well formed.
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "invalid character '}' looking for beginning of value");

  // The lenient form reads such a number as 0 and still checks the syntax.
  auto lenient = ParseLenientNumbers(R"({"a":"x","b":[1e400,-1e999]})");
  ASSERT_TRUE(lenient) << lenient.error().Message();
  EXPECT_EQ(lenient->at("a").as_string(), "x");
  // to_number converts from whichever numeric kind holds the zero, so this check does not depend
  // on how the replacement is stored.
  EXPECT_EQ(lenient->at("b").as_array().at(0).to_number<double>(), 0.0);
  auto bad = ParseLenientNumbers("[1e400, }");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid character '}' looking for beginning of value");
}

TEST(JsonStrings, WriterEscapes) {
  struct Case {
    const char* name;
    // Held as std::string because one input contains a NUL byte, which would end a C string early.
    std::string in;
    const char* want;
  };
  // Each byte of a malformed sequence is replaced on its own: the truncated E2 82 gives two
  // escapes and the encoded surrogate ED A0 80 gives three. A U+FFFD already in the input is valid
  // text and stays as raw bytes, so it can be told from a replaced byte. Literals such as "a\xFF"
  // "b" are split because a hex escape would otherwise swallow the b.
  const Case cases[] = {
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"html", "<b>Tom & Jerry</b>", R"("\u003cb\u003eTom \u0026 Jerry\u003c/b\u003e")"},
      {"utf8 as is", "caf\xC3\xA9", "\"caf\xC3\xA9\""},
      {"line separator", "\xE2\x80\xA8", R"("\u2028")"},
      {"paragraph separator", "x\xE2\x80\xA9y", R"("x\u2029y")"},
      {"invalid byte", "a\xFF" "b", R"("a\ufffdb")"},
      {"truncated sequence", "\xE2\x82", R"("\ufffd\ufffd")"},
      {"encoded surrogate", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"overlong", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"raw replacement kept", "\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},
      {"four-byte", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"esc", "\x1b", R"("\u001b")"},
      {"short escapes", "\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {"nul and 1f", std::string("\0\x1f", 2), R"("\u0000\u001f")"},
      {"del slash quote", "\x7f/'", "\"\x7f/'\""},
      {"empty", "", R"("")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(writeString(c.in), c.want);
  }
}

// Covers comma placement after scalars, after empty containers and after a spliced raw text. Keys
// appear in call order, z before a, unlike the sorted order used for free-form values.
TEST(JsonWriter, StructuresInCallOrderAndCommas) {
  Writer w;
  w.BeginObject();
  w.Key("z");
  w.Int(-3);
  w.Key("a");
  w.BeginArray();
  // The largest 64-bit unsigned value fits neither Int nor a double exactly, so it shows that Uint
  // writes integers directly.
  w.Uint(18446744073709551615ULL);
  w.Bool(true);
  w.Null();
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.String("<");
  w.EndArray();
  w.Key("d");
  w.Double(1.5);
  w.Key("raw");
  // Raw drops the white space but keeps 1.0, 1e2 and the order of b before a; going through Parse
  // and Marshal would change all three.
  w.Raw(" { \"b\" : 1.0 , \"a\" : [ 1e2 ] } ");
  w.Key("none");
  // An empty raw text must still produce a value, or the key would be left with nothing after its
  // colon.
  w.Raw("");
  w.EndObject();
  EXPECT_EQ(w.str(),
            R"({"z":-3,"a":[18446744073709551615,true,null,{},[],"\u003c"],"d":1.5,"raw":{"b":1.0,"a":[1e2]},"none":null})");
}

TEST(JsonWriter, ValueSortsKeysByBytesRecursively) {
  // Byte order puts the empty key first, then B (0x42) before a (0x61), and é last because its
  // first byte 0xC3 is above z (0x7A). The object inside the array shows that sorting reaches
  // through arrays.
  auto v = Parse(R"({"b":{"z":1,"a":[{"y":2,"x":3}]},"B":null,"a":"<","é":1,"z":true,"":0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(Marshal(*v),
            "{\"\":0,\"B\":null,\"a\":\"\\u003c\",\"b\":{\"a\":[{\"x\":3,\"y\":2}],\"z\":1},\"z\":true,"
            "\"\xC3\xA9\":1}");
  EXPECT_EQ(MarshalReply(*v).back(), '\n');
  EXPECT_EQ(MarshalReply(Value(nullptr)), "null\n");

  // Values built in code may hold integers.
  Object o;
  // Parse yields doubles only, so the integer kinds of a value are reached just by building one in
  // code.
  o["n"] = std::int64_t{-7};
  o["u"] = std::uint64_t{7};
  Writer w;
  w.BeginArray();
  w.Value(o);
  w.Value(Value(Array{}));
  w.EndArray();
  EXPECT_EQ(w.str(), R"([{"n":-7,"u":7},[]])");
}

TEST(JsonWriter, IndentForFiles) {
  std::string compact = R"({"a":{},"b":[],"c":[1,{"d":"x\u003cy"}],"e":null})";
  EXPECT_EQ(Indent(compact),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [],\n"
            "  \"c\": [\n"
            "    1,\n"
            "    {\n"
            "      \"d\": \"x\\u003cy\"\n"
            "    }\n"
            "  ],\n"
            "  \"e\": null\n"
            "}");
  // Brackets, commas and colons inside strings are text.
  EXPECT_EQ(Indent(R"(["{,:}[]","a\"]"])"), "[\n  \"{,:}[]\",\n  \"a\\\"]\"\n]");
  EXPECT_EQ(Indent("{}"), "{}");
  EXPECT_EQ(Indent("5"), "5");

  // Past kMaxIndentDepth levels the rest is compact, so that a file grows
  // with its value's size, not with the square of its depth; it reads back.
  std::string deep = "{\"k\":" + std::string(kMaxNesting, '[') + "1,{\"a\":2}" + std::string(kMaxNesting, ']') + "}";
  std::string file = Indent(deep);
  // Sixteen indented levels add 545 bytes here: 288 for the opening lines, 256 for the closing
  // ones and one space after the colon. Indenting all levels would add about 200 million.
  EXPECT_LT(file.size(), deep.size() + 1000);
  std::string levels = "{\n  \"k\": ";
  // The outer object is level 1 and is already in the text, so the loop adds array levels 2 to 16,
  // with the content of level d indented by 2 * d spaces.
  for (int d = 2; d <= kMaxIndentDepth; ++d) levels += "[\n" + std::string(2 * d, ' ');
  // Three brackets in a row after the last indentation show that line breaks stop exactly at the
  // limit.
  EXPECT_TRUE(file.starts_with(levels + "[[[")) << file.substr(0, 400);
  EXPECT_NE(file.find("[1,{\"a\":2}]"), std::string::npos);
  auto back = Parse(file);
  ASSERT_TRUE(back) << back.error().Message();
  // Equality with the original text proves that indentation changed white space and nothing else.
  EXPECT_EQ(Marshal(*back), deep);
}

TEST(JsonWriter, CompactKeepsNumbersAndEscapes) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Spaces inside strings survive while those between tokens go. Raw < & > and broken bytes in
  // strings still get the writer's escapes.
  const Case cases[] = {
      {" { \"a\" : 1.0 ,\n\t\"b\" : [ 1e2 , -0 ] }\r\n", R"({"a":1.0,"b":[1e2,-0]})"},
      {R"("<a & b>")", R"("\u003ca \u0026 b\u003e")"},
      {R"("\u00e9 \/ \" \\")", R"("\u00e9 \/ \" \\")"},
      {"\"with space\"", "\"with space\""},
      {"\"\xE2\x80\xA8\"", R"("\u2028")"},
      {"\"\xFF\"", R"("\ufffd")"},
      {"[true, false, null]", "[true,false,null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Compact(c.in), c.want);
  }
}

// The full message is compared, so rewording an error or reporting a different byte fails here.
TEST(JsonReader, SyntaxErrorTexts) {
  struct Case {
    std::string in;
    const char* want;
  };
  // Input that stops while it could still become valid, such as nul or 1e+, reports the end of
  // input; a wrong byte is named with its context. In 01 the 0 is already a complete number, so
  // the 1 is reported as following a value. A byte above 0x7F is shown as the code point of the
  // same number: EF, the start of a byte order mark, appears as U+00EF.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"{\"a\":", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"\"abc", "unexpected end of JSON input"},
      {"1.", "unexpected end of JSON input"},
      {"-", "unexpected end of JSON input"},
      {"1e+", "unexpected end of JSON input"},
      {"\"\\u12", "unexpected end of JSON input"},
      {"{\"a\":1,}", "invalid character '}' looking for beginning of object key string"},
      {"{,}", "invalid character ',' looking for beginning of object key string"},
      {"{'a':1}", "invalid character '\\'' looking for beginning of object key string"},
      {"{\"a\" 1}", "invalid character '1' after object key"},
      {"{\"a\":1 \"b\":2}", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"[1,]", "invalid character ']' looking for beginning of value"},
      {"{} x", "invalid character 'x' after top-level value"},
      {"1 2", "invalid character '2' after top-level value"},
      {"01", "invalid character '1' after top-level value"},
      {"[01]", "invalid character '1' after array element"},
      {"-01", "invalid character '1' after top-level value"},
      {".5", "invalid character '.' looking for beginning of value"},
      {"+1", "invalid character '+' looking for beginning of value"},
      {"1.x", "invalid character 'x' after decimal point in numeric literal"},
      {"1ex", "invalid character 'x' in exponent of numeric literal"},
      {"-x", "invalid character 'x' in numeric literal"},
      {"NaN", "invalid character 'N' looking for beginning of value"},
      {"Infinity", "invalid character 'I' looking for beginning of value"},
      {"tru", "unexpected end of JSON input"},
      {"trUe", "invalid character 'U' in literal true (expecting 'u')"},
      {"fals3", "invalid character '3' in literal false (expecting 'e')"},
      {"nil", "invalid character 'i' in literal null (expecting 'u')"},
      {"nulL", "invalid character 'L' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {std::string("\"a\0\"", 4), "invalid character '\\x00' in string literal"},
      {"\"\\x\"", "invalid character 'x' in string escape code"},
      {"\"\\'\"", "invalid character '\\'' in string escape code"},
      {"\"\\u12g4\"", "invalid character 'g' in \\u hexadecimal character escape"},
      {"/* c */ 1", "invalid character '/' looking for beginning of value"},
      {"\xEF\xBB\xBF{}", "invalid character '\xC3\xAF' looking for beginning of value"},
      {"\x80", "invalid character '\\u0080' looking for beginning of value"},
      {"\x7f", "invalid character '\\x7f' looking for beginning of value"},
      {"\"a\"\"b\"", "invalid character '\"' after top-level value"},
      {"[1]\f", "invalid character '\\f' after top-level value"},
      {"[1]\v", "invalid character '\\v' after top-level value"},
      {"\\", "invalid character '\\\\' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Message(), c.want);
    EXPECT_TRUE(v.error().Is(Kind::Invalid));
  }
}

TEST(JsonReader, AcceptsValidInput) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {" \t\r\n{ \"a\" : [ 1 , 2 ] } \t\r\n", R"({"a":[1,2]})"},
      {"\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"", R"("\"\\/\b\f\n\r\t")"},
      {"[true,false,null,\"\",{},[]]", R"([true,false,null,"",{},[]])"},
      {R"("\u00e9\u0041")", "\"\xC3\xA9" "A\""},
      {R"("\ud83d\ude00")", "\"\xF0\x9F\x98\x80\""},
      {R"("\ud83d")", "\"\xEF\xBF\xBD\""},
      {R"("\ude00x")", "\"\xEF\xBF\xBDx\""},
      {R"("\ud83d\u0041")", "\"\xEF\xBF\xBD" "A\""},
      {R"("\ud83d\ud83d\ude00")", "\"\xEF\xBF\xBD\xF0\x9F\x98\x80\""},
      {R"("\u0000")", R"("\u0000")"},
      {"\"a\xFF" "b\"", "\"a\xEF\xBF\xBD" "b\""},
      {"\"\xE2\x82\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"-0.0e-0", "-0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(roundTrip(c.in), c.want);
  }
  // Invalid input bytes become the real replacement character in the value.
  auto v = Parse("\"\xC0\"");
  ASSERT_TRUE(v);
  EXPECT_EQ(std::string(v->get_string()), "\xEF\xBF\xBD");
  auto nul = Parse(R"("a\u0000b")");
  ASSERT_TRUE(nul);
  // An escaped NUL is a character of the string, not its end: a, NUL and b make three.
  EXPECT_EQ(nul->get_string().size(), 3u);
}

// Long strings are scanned a word at a time: a special byte must be found
// wherever it falls within or across the words.
TEST(JsonReader, SpecialBytesAtEveryPositionOfALongString) {
  struct Case {
    const char* name;
    std::string raw;      // as written inside the quotes
    // One field serves both outcomes; the error flag decides whether it is compared with the value
    // or with the message.
    std::string decoded;  // what the value holds, or the error text
    bool error;
  };
  // The plain rows guard the edges of the special range: 0x1F is refused while the space, 0x20,
  // passes, and DEL is accepted although it is a control character.
  const Case cases[] = {
      {"escape", "\\n", "\n", false},
      {"escaped quote", "\\\"", "\"", false},
      {"two-byte character", "\xC3\xA9", "\xC3\xA9", false},
      {"invalid byte", "\xFF", "\xEF\xBF\xBD", false},
      {"DEL is plain", "\x7F", "\x7F", false},
      {"space is plain", " ", " ", false},
      {"raw line feed", "\n", "invalid character '\\n' in string literal", true},
      {"raw unit separator", "\x1F", "invalid character '\\x1f' in string literal", true},
  };
  for (const Case& c : cases) {
    // The 19 filler bytes move the special byte through more than two eight-byte words. At
    // position 7 the two-byte character occupies content bytes 7 and 8, across a word boundary
    // counted from the start of the content.
    for (std::size_t pos = 0; pos < 20; ++pos) {
      SCOPED_TRACE(std::string(c.name) + " at " + std::to_string(pos));
      const std::string head(pos, 'a');
      const std::string tail(19 - pos, 'b');
      auto v = Parse("\"" + head + c.raw + tail + "\"");
      if (c.error) {
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().Message(), c.decoded);
      } else {
        ASSERT_TRUE(v) << v.error().Message();
        EXPECT_EQ(std::string(v->get_string()), head + c.decoded + tail);
      }
    }
  }
  // An unterminated long string still ends in the end-of-input error.
  auto open = Parse("\"" + std::string(40, 'x'));
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "unexpected end of JSON input");
}

// Drops the value and keeps the error, so readers with different result types fit the one function
// signature in the nesting table.
template <class T>
Result<void> asVoid(const Result<T>& r) {
  if (!r) return Fail(r.error());
  return {};
}

TEST(JsonReader, NestingLimit) {
  // nested(3) gives [[[]]], so the count of brackets is the depth.
  auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Input is held to kMaxNesting; readers of stored text take the margin
  // above it, so that a value accepted at the limit and wrapped reads back.
  struct Case {
    const char* name;
    std::function<Result<void>(const std::string&)> read;
    std::size_t limit;
  };
  const Case cases[] = {
      {"Parse for input", [](const std::string& t) { return asVoid(Parse(t, kMaxNesting)); }, kMaxNesting},
      {"CheckNesting for input", [](const std::string& t) { return CheckNesting(t, kMaxNesting); }, kMaxNesting},
      {"Parse of stored text", [](const std::string& t) { return asVoid(Parse(t)); }, kMaxStoredNesting},
      {"raw members of stored text", [](const std::string& t) { return asVoid(ObjectMembersRaw(t)); },
       kMaxStoredNesting},
  };
  // Both sides of each limit are tried: exactly the limit must pass and one level more must fail
  // with that limit in the message.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The outer object counts as a level, so wrap(3) is {"a":[[]]}. An object is needed on the
    // outside because ObjectMembersRaw refuses a top-level array.
    auto wrap = [&](std::size_t depth) { return "{\"a\":" + nested(depth - 1) + "}"; };
    EXPECT_TRUE(c.read(wrap(c.limit)));
    auto tooDeep = c.read(wrap(c.limit + 1));
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error().Message(), "nesting depth exceeds " + std::to_string(c.limit));
    EXPECT_TRUE(tooDeep.error().Is(Kind::Invalid));
  }
  static_assert(kMaxStoredNesting > kMaxNesting + 4, "an event line and its reply list around a record");
  // Far deeper input is rejected without exhausting the stack.
  EXPECT_FALSE(Parse(std::string(1000000, '[')));
  std::string objects;
  // The inclusive bound opens kMaxStoredNesting + 1 objects, one too many. They are all closed
  // below, so depth is the only thing wrong with the text.
  for (std::size_t i = 0; i <= kMaxStoredNesting; ++i) objects += "{\"a\":";
  EXPECT_FALSE(Parse(objects + "1" + std::string(kMaxStoredNesting + 1, '}')));

  // The writer walks deep values without recursion too.
  auto deep = Parse(nested(10000));
  ASSERT_TRUE(deep);
  // Writing must cope with whatever depth the reader accepts, so the same deep value goes back
  // out.
  EXPECT_EQ(Marshal(*deep), nested(10000));
}

TEST(JsonReader, RawMembersAndElements) {
  auto m = ObjectMembersRaw(" { \"op\" : { \"x\" : 1.0 } , \"a\\u0062\":[1, 2] ,\"op\":null } ");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 3u);
  EXPECT_EQ((*m)[0].first, "op");
  EXPECT_EQ((*m)[0].second, "{ \"x\" : 1.0 }");
  EXPECT_EQ((*m)[1].first, "ab");
  EXPECT_EQ((*m)[1].second, "[1, 2]");
  EXPECT_EQ((*m)[2].first, "op");
  EXPECT_EQ((*m)[2].second, "null");

  auto a = ArrayElementsRaw("[ {\"a\":[]} ,\"s\", 1e5,[[]]]");
  ASSERT_TRUE(a);
  ASSERT_EQ(a->size(), 4u);
  // Elements are split at the commas of the outer array only; brackets, quotes and number spelling
  // come through untouched.
  EXPECT_EQ((*a)[0], "{\"a\":[]}");
  EXPECT_EQ((*a)[1], "\"s\"");
  EXPECT_EQ((*a)[2], "1e5");
  EXPECT_EQ((*a)[3], "[[]]");

  auto empty = ArrayElementsRaw("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  auto null = ObjectMembersRaw("null");
  ASSERT_TRUE(null);
  EXPECT_TRUE(null->empty());

  // The text is valid JSON of the wrong type, so this error comes from the type check and not from
  // the syntax check.
  auto wrongType = ObjectMembersRaw("[1]");
  ASSERT_FALSE(wrongType);
  EXPECT_TRUE(wrongType.error().Is(Kind::Invalid));
  auto bad = ArrayElementsRaw("[1,]");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "invalid character ']' looking for beginning of value");
}

TEST(JsonFields, CaseInsensitiveLastMatchWins) {
  auto v = Parse(R"({"DATA":1,"other":2})");
  ASSERT_TRUE(v);
  // The result points into the parsed object, so v has to stay alive while f is used.
  const Value* f = FindField(v->get_object(), "data");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->get_double(), 1);
  EXPECT_EQ(FindField(v->get_object(), "missing"), nullptr);
  // A key must match in full; a prefix of it does not count.
  EXPECT_EQ(FindField(v->get_object(), "dat"), nullptr);

  auto both = Parse(R"({"data":1,"Data":2})");
  ASSERT_TRUE(both);
  // data and Data are distinct keys to the parser and both stay in the object. Both select the
  // field, and the later one wins even though the earlier one matches exactly.
  EXPECT_EQ(FindField(both->get_object(), "data")->get_double(), 2);

  EXPECT_TRUE(KeyMatches("ID", "id"));
  // The literals here are split because the e that follows is a hex digit and would be read as
  // part of the escape.
  EXPECT_TRUE(KeyMatches("\xC5\xBF" "ession", "session"));  // long s
  EXPECT_TRUE(KeyMatches("\xE2\x84\xAA" "ey", "key"));       // Kelvin sign
  // Folding covers case only, so an accented letter does not match its base letter.
  EXPECT_FALSE(KeyMatches("\xC3\xA9", "e"));
  EXPECT_FALSE(KeyMatches("ids", "id"));
}

TEST(JsonFields, MapFieldMergesDuplicates) {
  struct Case {
    const char* in;
    const char* want;  // "absent" when no map results
  };
  // A null clears what was merged so far, but a later object starts a new map: {"a":1}, null,
  // {"c":3} ends as {"c":3}, without a. An empty object is a present but empty map, distinct from
  // an absent field.
  const Case cases[] = {
      {R"({"data":{"a":1},"data":{"b":2}})", R"({"a":1,"b":2})"},
      {R"({"data":{"a":1,"b":1},"DATA":{"b":2}})", R"({"a":1,"b":2})"},
      {R"({"data":{"a":1},"data":null})", "absent"},
      {R"({"data":{"a":1},"data":null,"data":{"c":3}})", R"({"c":3})"},
      {R"({"other":{}})", "absent"},
      {R"({"data":{}})", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Parse would keep just the last of two equal keys, so the merge needs this form, which keeps
    // duplicates in a list.
    auto members = ParseTopLevelMembers(c.in);
    ASSERT_TRUE(members);
    auto merged = MergedObjectField(*members, "data");
    ASSERT_TRUE(merged);
    // Two layers are unwrapped: the first star passes the Result, and the optional inside it is
    // empty when the field is absent.
    EXPECT_EQ(*merged ? Marshal(**merged) : "absent", c.want);
  }
  auto members = ParseTopLevelMembers(R"({"data":"x"})");
  ASSERT_TRUE(members);
  auto bad = MergedObjectField(*members, "data");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Is(Kind::Invalid));

  // Member values follow the strict number rule of Parse, so one number out of range fails the
  // whole list.
  auto overflow = ParseTopLevelMembers(R"({"a":1e400})");
  ASSERT_FALSE(overflow);
  EXPECT_TRUE(overflow.error().Is(Kind::Invalid));
}

}  // namespace
}  // namespace palimor::platform::json
