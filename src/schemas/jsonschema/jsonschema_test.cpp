// Validator behaviour beyond the golden file: the remaining compile messages,
// number and value renderings, format checks, branch choice and the bounds
// that keep hostile schemas and data from exhausting the stack.

#include <gtest/gtest.h>

#include <string>

#include "platform/json/json.h"
#include "schemas/jsonschema/internal.h"
#include "schemas/jsonschema/schema.h"

namespace palimor::schemas::jsonschema {
namespace {

// Feeds schema and data text to the compiler and validator and compares the exact message that
// comes back. Most tests are tables walked by a loop, which names the current row with
// SCOPED_TRACE and goes on after a mismatch. Three outcomes are kept apart: Compile can refuse a
// schema, Validate can itself return an error, and otherwise Validate returns a list of failures
// that is empty for valid data. The parse and run helpers fold this into one string; a few tests
// call the detail functions directly.
boost::json::value parse(std::string_view text) {
  auto v = platform::json::Parse(text);
  // EXPECT rather than ASSERT, since ASSERT returns without a value and so works only in void
  // functions. The test is marked as failed and goes on with JSON null.
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(nullptr);
}

// "VALID", the failure message, or "compile: <error>".
std::string run(std::string_view schema, std::string_view data) {
  auto s = Compile(parse(schema));
  if (!s) return "compile: " + s.error().Message();
  auto errors = (*s)->Validate(parse(data));
  // An error here means the validator gave up, for example at its depth bound; data that breaks
  // the schema takes the next line instead.
  if (!errors) return "validate: " + errors.error().Message();
  return errors->empty() ? "VALID" : FailureMessage(*errors);
}

// One table row. The compile tests leave data empty and do not parse it; DraftSelection puts a
// $schema URI into the schema field.
struct Case {
  const char* schema;
  const char* data;
  const char* want;
};

// Rows fix the complete text of an error, so rewording a message breaks them. The VALID rows
// record what is tolerated: minItems above maxItems passes although the same clash in
// minProperties is refused, and a keyword the draft lacks is ignored even with a wrong type, such
// as if under draft 6. A $ref hides the minLength beside it, yet definitions beside it are still
// checked.
TEST(Compile, StructuralErrors) {
  // In pointers ~1 stands for a slash and ~0 for a tilde, so #/a~1b~0c finds the key a/b~c. Index
  // +00 selects item 0. Enum items that differ only in key order are duplicates, but 0 and -0 are
  // not. The pattern a{1001} fails because RE2 allows at most 1000 repetitions.
  const Case cases[] = {
      {R"({"id":5})", "", "Invalid type. Expected: string, given: id"},
      {R"({"$id":true})", "", "Invalid type. Expected: string, given: $id"},
      {R"({"$schema":"http://json-schema.org/draft-06/schema#","id":5})", "", "VALID"},
      {R"({"title":1})", "", "Invalid type. Expected: string, given: title"},
      {R"({"description":[]})", "", "Invalid type. Expected: string, given: description"},
      {R"({"$ref":1})", "", "Invalid type. Expected: string, given: $ref"},
      {R"({"type":5})", "", "Invalid type. Expected: string/array of strings, given: type"},
      {R"({"type":["string",1]})", "", "Invalid type. Expected: string/array of strings, given: type"},
      {R"({"properties":[]})", "", "properties must be of type object"},
      {R"({"additionalProperties":1})", "", "Invalid type. Expected: boolean/valid schema, given: additionalProperties"},
      {R"({"patternProperties":[]})", "", "Invalid type. Expected: valid schema, given: patternProperties"},
      {R"({"dependencies":[]})", "", "dependencies must be of type object"},
      {R"({"dependencies":{"a":[1]}})", "", "dependency must be of type schema or array of strings"},
      {R"({"dependencies":{"a":5}})", "", "dependency must be of type schema or array of strings"},
      {R"({"items":5})", "", "Invalid type. Expected: valid schema/array of schemas, given: items"},
      {R"({"items":[5]})", "", "Expected: valid schema, given: Invalid JSON"},
      {R"({"additionalItems":"x"})", "", "Invalid type. Expected: boolean/valid schema, given: additionalItems"},
      {R"({"multipleOf":"2"})", "", "Invalid type. Expected: number, given: multipleOf"},
      {R"({"multipleOf":-1})", "", "multipleOf must be strictly greater than 0"},
      {R"({"minimum":"0"})", "", "minimum must be of a number"},
      {R"({"maximum":null})", "", "maximum must be of a number"},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","exclusiveMinimum":1,"minimum":0})", "",
       "Invalid type. Expected: boolean, given: exclusiveMinimum"},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","exclusiveMaximum":false})", "",
       "exclusiveMaximum cannot be used without maximum"},
      {R"({"exclusiveMaximum":"1"})", "", "Invalid type. Expected: boolean/number, given: exclusiveMaximum"},
      {R"({"$schema":"http://json-schema.org/draft-06/schema","exclusiveMinimum":true,"minimum":1})", "",
       "Invalid type. Expected: number, given: exclusiveMinimum"},
      {R"({"maxItems":"1"})", "", "maxItems must be of an integer"},
      {R"({"minProperties":-2})", "", "minProperties must be greater than or equal to 0"},
      {R"({"minProperties":3,"maxProperties":2})", "", "minProperties cannot be greater than maxProperties"},
      {R"({"minItems":3,"maxItems":2})", "", "VALID"},
      {R"({"pattern":5})", "", "pattern must be of a string"},
      {R"({"pattern":"a{1001}"})", "", "pattern must be a valid regex"},
      {R"({"format":5})", "", "format must be of type string"},
      {R"({"required":"a"})", "", "required must be of an array"},
      {R"({"required":[1]})", "", "required items must be string"},
      {R"({"uniqueItems":1})", "", "uniqueItems must be of a boolean"},
      {R"({"contains":5})", "", "Expected: valid schema, given: Invalid JSON"},
      {R"({"enum":{}})", "", "enum must be of an array"},
      {R"({"enum":[{"a":1,"b":2},{"b":2,"a":1}]})", "", "enum items must be unique"},
      {R"({"enum":[0,-0]})", "", "VALID"},
      {R"({"oneOf":{}})", "", "oneOf must be of an array"},
      {R"({"anyOf":5})", "", "anyOf must be of an array"},
      {R"({"allOf":[5]})", "", "Expected: valid schema, given: Invalid JSON"},
      {R"({"not":5})", "", "not must be of an object"},
      {R"({"if":5})", "", "if must be of an object"},
      {R"({"then":[]})", "", "then must be of an object"},
      {R"({"else":"x"})", "", "else must be of an object"},
      {R"({"definitions":{"a":5}})", "", "Invalid type. Expected: array of schemas, given: definitions"},
      {R"({"definitions":{"a":{"$ref":"b.json"}}})", "", "remote reference b.json is not allowed"},
      {R"({"$ref":"#/definitions/a","definitions":{"a":5}})", "",
       "Invalid type. Expected: array of schemas, given: definitions"},
      {R"({"$ref":"#/items/-1","items":[{}]})", "", "Out of bound array[0,1] index '-1'"},
      {R"({"$ref":"#/items/+00","items":[{"type":"string"}]})", "", "VALID"},
      {R"({"$ref":"#/a~1b~0c","a/b~c":{"type":"string"}})", "", "VALID"},
      // A later keyword is not checked when an earlier one fails.
      {R"({"minLength":-1,"pattern":"("})", "", "minLength must be greater than or equal to 0"},
      {R"({"$ref":"#/definitions/s","minLength":-1,"definitions":{"s":{}}})", "", "VALID"},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","propertyNames":5,"contains":5,"const":1,"if":5})", "",
       "VALID"},
      {R"({"$schema":"http://json-schema.org/draft-06/schema#","if":5})", "", "VALID"},
      {"true", "", "VALID"},
      {R"("x")", "", "schema is invalid"},
      {R"({"$schema":"http://json-schema.org/draft-04/schema#","not":true})", "",
       "Expected: valid schema, given: Invalid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto s = Compile(parse(c.schema));
    EXPECT_EQ(s ? std::string("VALID") : s.error().Message(), c.want);
  }
}

// A boolean exclusiveMinimum is the probe for the chosen draft: drafts 6 and 7 refuse it because
// they want a number. A trailing # in the URI makes no difference, and unknown text is not an
// error. Draft 4 and the mixture give the same result here.
TEST(Compile, DraftSelection) {
  // Boolean exclusiveMinimum is accepted by draft 4 and the mixture only.
  const Case cases[] = {
      {"http://json-schema.org/draft-04/schema#", "", "VALID"},
      {"http://json-schema.org/draft-04/schema", "", "VALID"},
      {"https://json-schema.org/draft-04/schema#", "", "VALID"},  // the mixture
      {"http://json-schema.org/draft-07/schema#", "", "Invalid type. Expected: number, given: exclusiveMinimum"},
      {"http://json-schema.org/draft-06/schema", "", "Invalid type. Expected: number, given: exclusiveMinimum"},
      {"http://json-schema.org/schema#", "", "VALID"},
      {"not a uri at all", "", "VALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    boost::json::object o;
    o["$schema"] = c.schema;
    o["minimum"] = 1.0;
    o["exclusiveMinimum"] = true;
    auto s = Compile(o);
    EXPECT_EQ(s ? std::string("VALID") : s.error().Message(), c.want);
  }
  // Shows that the boolean changes the meaning of minimum and is not just accepted: 1 equals the
  // bound and fails, because the bound is now exclusive.
  EXPECT_EQ(run(R"({"$schema":"http://json-schema.org/draft-04/schema#","minimum":1,"exclusiveMinimum":true})", "1"),
            "schema validation failed: (root): Must be greater than 1");
}

// Two renderings are covered, and they differ. Bounds follow the %g style: 123456 stays plain,
// 1000000 becomes 1e+06, and negative zero loses its sign. Values use the canonical JSON layout,
// where 1e-7 has a one-digit exponent, 0.000001 stays plain and -0 keeps its sign.
TEST(Render, NumbersInBoundsAndValues) {
  const std::pair<double, const char*> bounds[] = {
      {10, "10"},       {100, "100"},    {123456, "123456"}, {1000000, "1e+06"}, {1234567, "1.234567e+06"},
      {2.5, "2.5"},     {-0.5, "-0.5"},  {0.01, "0.01"},     {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1e21, "1e+21"},  {-0.0, "0"},     {1.5e-300, "1.5e-300"},
  };
  for (const auto& [d, want] : bounds) EXPECT_EQ(detail::FormatBound(d), want) << d;

  // The value 2 matches no enum item, which brings the whole list into the message. A double
  // cannot hold 123456789012345678901 exactly, so it comes back as its shortest digits,
  // 12345678901234568, padded with zeros.
  EXPECT_EQ(run(R"({"enum":[1e-7,1.5e-10,1e21,0.000001,123456789012345678901,-0,0.5]})", "2"),
            "schema validation failed: (root): (root) must be one of the following: "
            "1e-7, 1.5e-10, 1e+21, 0.000001, 123456789012345680000, -0, 0.5");
  // Quote, backslash, newline and tab are escaped again in the message and U+2028 appears as an
  // escape, but U+007F is written as the raw byte, hence the \x7f in the expected text.
  EXPECT_EQ(run(R"({"const":"a\"b\\c\nd\te\u2028\u007f"})", "1"),
            "schema validation failed: (root): (root) does not match: \"a\\\"b\\\\c\\nd\\te\\u2028\x7f\"");
}

// Equality goes by canonical text: key order is ignored and 1 equals 1.0, but 0 and -0 differ, so
// const 0 rejects -0. Repeats are reported as neighbouring pairs: three equal items give 0,1 and
// 1,2 but no 0,2. An empty enum or type list restricts nothing.
TEST(Validate, EqualityAndUniqueness) {
  // Multiples are decided in decimal: 0.3 and 0.1 are 3 and 1 at the same power of ten, where
  // dividing the doubles gives 2.9999999999999996. The emoji is one code point but four UTF-8
  // bytes, so minLength 2 fails only when code points are counted.
  const Case cases[] = {
      {R"({"uniqueItems":true})", "[1,1,1]",
       "schema validation failed: (root): array items[0,1] must be unique (root): array items[1,2] must be unique"},
      {R"({"uniqueItems":true})", "[0,-0]", "VALID"},
      {R"({"uniqueItems":true})", R"([{"a":1,"b":[1]},{"b":[1.0],"a":1}])",
       "schema validation failed: (root): array items[0,1] must be unique"},
      {R"({"const":0})", "-0", "schema validation failed: (root): (root) does not match: 0"},
      {R"({"enum":[]})", "5", "VALID"},
      {R"({"type":"integer"})", "1e300", "VALID"},
      {R"({"type":[]})", "null", "VALID"},
      {R"({"multipleOf":0.1})", "0.3", "VALID"},
      {R"({"multipleOf":3})", "1e300", "schema validation failed: (root): Must be a multiple of 3"},
      {R"({"multipleOf":1e-300})", "1e-310", "schema validation failed: (root): Must be a multiple of 1e-300"},
      {R"({"minLength":2})", R"("😀")", "schema validation failed: (root): String length must be greater than or equal to 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + c.data);
    EXPECT_EQ(run(c.schema, c.data), c.want);
  }
}

// After the summary message of oneOf or contains come the failures of one chosen attempt. With a
// equal to 1 the first branch fails on the type and the second on the minimum, and the second is
// shown; contains shows item 0. Without an if, then has no effect.
TEST(Validate, BestBranchAndPaths) {
  // Paths join names and indexes with dots: 1.1 is the second item of the second array. A property
  // named (root) prints the same as the document root; its literals need the j delimiter because a
  // parenthesis followed by a quote would end a plain raw string.
  const Case cases[] = {
      // A type error ends the visit early, so the second branch scores higher.
      {R"({"oneOf":[{"properties":{"a":{"type":"string"}}},{"properties":{"a":{"type":"integer","minimum":5}}}]})",
       R"({"a":1})",
       "schema validation failed: (root): Must validate one and only one schema (oneOf) a: Must be greater than or equal to 5"},
      {R"({"contains":{"minimum":5}})", "[1,2]",
       "schema validation failed: (root): At least one of the items must match 0: Must be greater than or equal to 5"},
      {R"({"if":{"required":["a"]},"then":{"required":["b"]},"else":{"required":["c"]}})", R"({"b":1})",
       "schema validation failed: (root): Must validate \"else\" as \"if\" was not valid (root): c is required"},
      {R"({"then":{"required":["b"]}})", "{}", "VALID"},
      {R"j({"properties":{"(root)":{"type":"string"}}})j", R"j({"(root)":1})j",
       "schema validation failed: (root): Invalid type. Expected: string, given: integer"},
      {R"({"items":{"items":{"type":"string"}}})", "[[\"a\"],[\"b\",1]]",
       "schema validation failed: 1.1: Invalid type. Expected: string, given: integer"},
      {R"({"dependencies":{"a":{"properties":{"b":{"type":"string"}}}}})", R"({"a":1,"b":2})",
       "schema validation failed: b: Invalid type. Expected: string, given: integer"},
      {R"({"not":{"type":"string"}})", R"("x")", "schema validation failed: (root): Must not validate the schema (not)"},
      {R"({"type":"object","properties":{"x":false}})", "[1]",
       "schema validation failed: (root): Invalid type. Expected: object, given: array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.schema) + " " + c.data);
    EXPECT_EQ(run(c.schema, c.data), c.want);
  }
}

// Both overloads must give the same messages in the same order: the missing required key first,
// then the failure inside b.
TEST(Validate, ObjectOverloadMatchesValue) {
  auto s = Compile(parse(R"({"required":["a"],"properties":{"b":{"enum":[{"x":1}]}}})"));
  ASSERT_TRUE(s.has_value());
  const auto data = parse(R"({"b":{"x":2}})");
  auto fromObject = (*s)->Validate(data.as_object());
  auto fromValue = (*s)->Validate(data);
  ASSERT_TRUE(fromObject && fromValue);
  EXPECT_EQ(FailureMessage(*fromObject), FailureMessage(*fromValue));
  EXPECT_EQ(FailureMessage(*fromObject),
            "schema validation failed: (root): a is required b: b must be one of the following: {\"x\":1}");
  // The root object itself checked against const/enum.
  auto c = Compile(parse(R"({"const":{"k":[1]}})"));
  ASSERT_TRUE(c.has_value());
  // The object overload must also apply a const on the root itself; [1.0] matches [1] because both
  // have the same canonical text.
  auto r = (*c)->Validate(parse(R"({"k":[1.0]})").as_object());
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

struct FormatCase {
  const char* format;
  const char* value;
  bool valid;
};

TEST(Formats, Examples) {
  // Percent signs are judged by place: mailto:a b%zz passes, while %zz in a fragment fails; in a
  // host %C3%A9 is accepted and %41 is not. The names idn-hostname and custom are not in the name
  // table, so their rows pass.
  const FormatCase cases[] = {
      {"date", "2020-02-29", true},          {"date", "0000-02-29", true},         {"date", "2019-02-29", false},
      {"date", "1900-02-29", false},         {"date", "2020-04-31", false},        {"date", "2020-1-02", false},
      {"date", "99999-01-01", false},        {"time", "10:00:00", true},           {"time", "9:30:00", true},
      {"time", "10:00:00,5+01:00", true},    {"time", "23:59:59-24:00", true},     {"time", "10:00:00.123456789012Z", true},
      {"time", "10:00", false},              {"time", "10:00:00z", false},         {"time", "10:00:00+0100", false},
      {"time", "10:00:00.", false},          {"time", "10:00:60", false},          {"time", "24:00:00", false},
      {"time", " 10:00:00", false},          {"time", "10:00:00+00:61", false},    {"time", "10:00:00+-0:+0", false},
      {"date-time", "2020-01-02T1:00:00Z", true},                                  {"date-time", "1990-12-31T10:00:00+10:60", true},
      {"date-time", "10:00:00", true},       {"date-time", "2020-01-02T10:00:00", false},
      {"date-time", "2020-01-02t10:00:00Z", false},                                {"date-time", "2020-01-02 10:00:00Z", false},
      {"email", "joe@example.com", true},    {"email", "\"a\\\"b\"@example.com", true},
      {"email", " joe@example.com ", true},  {"email", "joe@ example.com", true},   {"email", "joe@example.com (a) (b)", true},
      {"email", "< joe@example.com>", true}, {"email", "Joe<a@b>", true},          {"email", "Doe, John <j@x.y>", true},
      {"email", "\"\" <j@x.y>", true},       {"email", "G: Joe <joe@x.com>;", true}, {"email", "G: joe@x.com; (c)", true},
      {"email", "Joe (x) <joe@example.com>", true},                                {"email", "jöe@exämple.com", true},
      {"email", "joe @example.com", false},  {"email", "a@b@c", false},            {"email", "joe..x@example.com", false},
      {"email", "joe@[127.0.0.1]", false},   {"email", "\"\"@example.com", false}, {"email", "(c) joe@example.com", false},
      {"email", "<joe@example.com >", false}, {"email", "<a@b>x", false},          {"email", "Friends:;", false},
      {"email", "G: joe@x.com", false},      {"email", "Jo:e <joe@example.com>", false},
      {"email", "joe@example.com (unclosed", false},                               {"email", "joe@example.com\n", false},
      {"email", "Friends: a@b.c, d@e.f;", false},
      {"hostname", "1.2.3.4", true},         {"hostname", "-a.com", false},        {"hostname", "a_b.com", false},
      {"ipv4", "0.0.0.0", true},             {"ipv4", "1:2:3:4:5:6:1.2.3.4", true}, {"ipv4", "01.2.3.4", false},
      {"ipv4", "1.2.3.4 ", false},           {"ipv4", "::1", false},
      {"ipv6", "::", true},                  {"ipv6", "1:2:3:4:5:6:7::", true},    {"ipv6", "::0:1.2.3.4", true},
      {"ipv6", "1:2:3:4::5:6:7:8", false},   {"ipv6", "1:2:3:4:5:6::1.2.3.4", false}, {"ipv6", "::1.2.3.4:5", false},
      {"ipv6", "fe80::1%eth0", false},       {"ipv6", "1.2.3.4", false},           {"ipv6", "12345::", false},
      {"uri", "http://example.com/a b", true}, {"uri", "http://[fe80::1%25en0]/", true}, {"uri", "http://a%C3%A9/", true},
      {"uri", "mailto:a b%zz", true},        {"uri", "http://a:b:80/", true},      {"uri", "HTTP://X", true},
      {"uri", "http://ex ample.com/", false}, {"uri", "http://a%41/", false},      {"uri", "http://[fe80::1%en0]/", false},
      {"uri", "http://ü@example.com/", false}, {"uri", "http://example.com/#%zz", false}, {"uri", "1:2", false},
      {"uri", "x_y:z", false},               {"uri", "http://example.com/\\", false}, {"uri", "/a:b", false},
      {"uri-reference", "/a:b", true},       {"uri-reference", "", true},          {"uri-reference", "a/b:c", true},
      {"uri-reference", "a:b/c", true},      {"uri-reference", "\\", false},
      {"uri-template", "http://example.com/{term}/x", true},                        {"uri-template", "{#x}", false},
      {"uri-template", "http://e.com/{a", false},
      {"uuid", "abcdef00-0000-4000-8000-000000000000", true},                      {"uuid", "{abcdef00-0000-4000-8000-000000000000}", false},
      {"regex", "(?i)abc", true},            {"regex", "\\p{Greek}", true},        {"regex", "\\p{Letter}", false},
      {"json-pointer", "/a~0b/~1", true},    {"json-pointer", "/a~2", false},      {"json-pointer", "a", false},
      {"relative-json-pointer", "0#", true}, {"relative-json-pointer", "1/a", true}, {"relative-json-pointer", "01", false},
      {"idn-hostname", "--", true},          {"custom", "anything", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.format) + " " + c.value);
    // Goes through the name lookup too. A name missing from the table would accept everything, so
    // only the rows expecting false can reveal it.
    EXPECT_EQ(detail::CheckFormat(detail::FormatFromName(c.format), c.value), c.valid);
  }
}

// A reference must lead into the document or to a built-in meta-schema; anything else is refused
// at compile time. The last two refs resemble meta-schema URIs but are refused as well: one uses
// https, the other names draft 3.
TEST(Safety, ExternalReferencesNeverResolve) {
  for (const char* ref : {"other.json", "http://example.com/s.json", "file:///etc/passwd", "//host/x",
                          "https://json-schema.org/draft-07/schema#", "http://json-schema.org/draft-03/schema#"}) {
    SCOPED_TRACE(ref);
    boost::json::object o;
    o["$ref"] = ref;
    auto s = Compile(o);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().Message(), std::string("remote reference ") + ref + " is not allowed");
  }
  // Identifiers declared inside the document resolve without a fetch.
  EXPECT_EQ(run(R"({"$id":"urn:example:root","properties":{"a":{"$ref":"#/definitions/s"}},)"
                R"("definitions":{"s":{"type":"string"}}})",
                R"({"a":1})"),
            "schema validation failed: a: Invalid type. Expected: string, given: integer");
}

// What counts is whether the same value would be checked again. The keywords anyOf, not,
// dependencies, if and else apply to the value at hand, so a reference back through them could
// repeat without end. items, additionalProperties and contains step into a child, so the depth of
// the data ends the recursion.
TEST(Safety, CyclesWithoutDataAreCompileErrors) {
  const Case cases[] = {
      {R"({"anyOf":[{"$ref":"#"}]})", "", "Reference # forms a cycle that never descends into the data"},
      {R"({"not":{"$ref":"#"}})", "", "Reference # forms a cycle that never descends into the data"},
      {R"({"dependencies":{"a":{"$ref":"#"}}})", "", "Reference # forms a cycle that never descends into the data"},
      {R"({"if":{"$ref":"#/definitions/x"},"definitions":{"x":{"else":{"$ref":"#"}}}})", "",
       "Reference #/definitions/x forms a cycle that never descends into the data"},
      {R"({"items":{"$ref":"#"},"additionalProperties":{"$ref":"#"},"contains":{"$ref":"#"}})", "", "VALID"},
      {R"({"$ref":"http://json-schema.org/draft-04/schema#"})", "", "VALID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.schema);
    auto s = Compile(parse(c.schema));
    EXPECT_EQ(s ? std::string("VALID") : s.error().Message(), c.want);
  }
}

// Repeats open and close depth times around leaf: depth 2 with {"not": and {} gives
// {"not":{"not":{}}}. Depth 0 returns the leaf alone.
std::string nested(int depth, std::string_view open, std::string_view leaf, std::string_view close) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  s += leaf;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

// The 5000 levels used here lie far above both bounds, kMaxSchemaDepth at 500 and
// kMaxValidationDepth at 1000. Going too deep must end in an error value, not in a list of
// failures.
TEST(Safety, DeepDocumentsAreBounded) {
  // A schema nested far beyond the bound fails to compile instead of overflowing.
  auto deepSchema = Compile(parse(nested(5000, R"({"not":)", "{}", "}")));
  ASSERT_FALSE(deepSchema.has_value());
  EXPECT_EQ(deepSchema.error().Message(), "schema is nested too deeply");

  // A long acyclic chain of references, each compiled shallowly (names sort
  // in chain order), is refused by the validation bound rather than the stack.
  auto name = [](int i) {
    std::string n = std::to_string(i);
    // Pads to five digits, so 7 becomes d00007 and byte order equals numeric order; unpadded, d10
    // would sort before d2. The unsigned subtraction would wrap for six digits, which 5000 does
    // not reach.
    return "d" + std::string(5 - n.size(), '0') + n;
  };
  std::string defs = R"({"$ref":"#/definitions/)" + name(5000) + R"(","definitions":{")" + name(0) +
                     R"(":{"type":"string"})";
  for (int i = 1; i <= 5000; ++i) {
    // Each link points to the one before it, forming a line from d05000 down to d00000, the only
    // one that states a type.
    defs += ",\"" + name(i) + "\":{\"$ref\":\"#/definitions/" + name(i - 1) + "\"}";
  }
  defs += "}}";
  auto chain = Compile(parse(defs));
  ASSERT_TRUE(chain.has_value()) << chain.error().Message();
  auto r = (*chain)->Validate(parse("1"));
  ASSERT_FALSE(r.has_value());
  // Compares only the start, so the number in the message, and with it the bound, can change
  // without breaking the test.
  EXPECT_TRUE(r.error().Message().starts_with("validation nests deeper than")) << r.error().Message();

  // Recursive schema, deeply nested data: a validator failure, not a crash.
  auto list = Compile(parse(R"({"properties":{"next":{"$ref":"#"}}})"));
  ASSERT_TRUE(list.has_value());
  auto deepData = (*list)->Validate(parse(nested(5000, R"({"next":)", "{}", "}")));
  ASSERT_FALSE(deepData.has_value());
  // The counterpart: 100 levels of the same shape stay below the bound and validate, so recursion
  // itself is not refused.
  auto shallow = (*list)->Validate(parse(nested(100, R"({"next":)", "{}", "}")));
  ASSERT_TRUE(shallow.has_value());
  EXPECT_TRUE(shallow->empty());
}

TEST(Safety, HostilePatternsStayLinear) {
  // Catastrophic for a backtracking engine; RE2 answers at once.
  std::string data = "\"" + std::string(50000, 'a') + "!\"";
  EXPECT_EQ(run(R"({"pattern":"^(a+)+$"})", data), "schema validation failed: (root): Does not match pattern '^(a+)+$'");
  // JSON decoding turns the doubled backslash into one, leaving the back-reference \1, which RE2
  // does not support; the schema is refused at compilation.
  EXPECT_EQ(run(R"({"pattern":"(a)\\1"})", "\"aa\""), "compile: pattern must be a valid regex");
  // Deeply nested comments in an email are counted, not recursed.
  std::string email = "\"joe@example.com " + std::string(100000, '(') + "\"";
  // The address itself is accepted first; the parentheses after it never close, so the comment
  // scan reaches the end of the text and the format fails.
  EXPECT_EQ(run(R"({"format":"email"})", email), "schema validation failed: (root): Does not match format 'email'");
}

}  // namespace
}  // namespace palimor::schemas::jsonschema
