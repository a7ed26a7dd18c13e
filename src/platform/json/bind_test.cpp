/*
 * Checks the binding readers against small JSON texts: the wording of type errors, how keys select
 * fields, and what absent, null and wrongly typed values do to the target. Most tests are tables
 * whose target starts with a known non-default value, so a field that was kept can be told from
 * one that was set or emptied. Parse supplies the input, so the readers see values as the real
 * decoder makes them.
 */
#include "platform/json/bind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace palimor::platform::json {
namespace {

// Text that does not parse fails the test but still yields an empty object, so the caller runs on
// without reading an error result. A value that parses but is no object also comes back empty,
// without a failure.
Object obj(std::string_view text) {
  auto v = Parse(text);
  EXPECT_TRUE(v) << v.error().Message();
  return v && v->is_object() ? v->get_object() : Object();
}

// Each row goes through both TypeError and RawTypeError, which must agree word for word. The null
// row calls them directly, since the readers settle null before they would report a type.
TEST(BindTypeErrors, Wording) {
  struct Case {
    const char* name;
    const char* value;
    const char* field;
    const char* want;
    const char* message;
  } cases[] = {
      {"number into string field", "5", "username", "string",
       "cannot unmarshal number into field username of type string"},
      {"whole value", "[1]", "", "auth.User", "cannot unmarshal array into value of type auth.User"},
      {"string", "\"x\"", "f", "bool", "cannot unmarshal string into field f of type bool"},
      {"bool", "true", "f", "string", "cannot unmarshal bool into field f of type string"},
      {"object", "{}", "f", "[]string", "cannot unmarshal object into field f of type []string"},
      {"null", "null", "f", "T", "cannot unmarshal null into field f of type T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto v = Parse(c.value);
    ASSERT_TRUE(v);
    Error e = TypeError(*v, c.field, c.want);
    EXPECT_EQ(e.Message(), c.message);
    EXPECT_TRUE(e.Is(Kind::Invalid));
    // The raw form names the same type from the text alone.
    EXPECT_EQ(RawTypeError(std::string(" ") + c.value, c.field, c.want).Message(), c.message);
  }
  EXPECT_EQ(RawTypeName("-1.5e3"), "number");
  EXPECT_EQ(RawTypeName("false"), "bool");
  // Signed and unsigned integers are separate kinds in the decoded value, but both must be named
  // "number".
  EXPECT_EQ(TypeName(Value(std::uint64_t{7})), "number");
  EXPECT_EQ(TypeName(Value(std::int64_t{-7})), "number");
}

TEST(BindAsObject, NullObjectOther) {
  auto n = AsObject(Value(nullptr), "T");
  // The result is a success even for null; the pointer inside it is what says there is no object.
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, nullptr);
  Value o = Parse(R"({"a":1})").value();
  auto got = AsObject(o, "T");
  ASSERT_TRUE(got);
  // Compares addresses, not contents: AsObject must return the object inside o and not a copy.
  // That is also why o is a named variable here.
  EXPECT_EQ(*got, &o.get_object());
  auto bad = AsObject(Value("x"), "T");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "cannot unmarshal string into value of type T");
}

// Every scalar reader shares the key rule and the null rule.
TEST(BindReadString, KeysNullsAndTypes) {
  struct Case {
    const char* name;
    const char* body;
    std::string want;  // starting from "old"
    bool ok;
  } cases[] = {
      {"exact key", R"({"userName":"a"})", "a", true},
      {"case-insensitive key", R"({"USERNAME":"b"})", "b", true},
      {"long s folds to s", "{\"u\xC5\xBF" "ername\":\"c\"}", "c", true},
      {"last selecting key wins", R"({"username":"a","UserName":"b"})", "b", true},
      {"absent keeps", R"({"other":"x"})", "old", true},
      {"null keeps", R"({"username":null})", "old", true},
      {"empty string sets", R"({"username":""})", "", true},
      {"escapes decoded", R"({"username":"a\u00e9\n"})", "a\u00e9\n", true},
      {"number fails", R"({"username":5})", "old", false},
      {"object fails", R"({"username":{}})", "old", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out = "old";
    // The parsed object is a temporary that ends with this statement, which works because
    // ReadString copies the text into out.
    auto r = ReadString(obj(c.body), "userName", out);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_TRUE(r.error().Is(Kind::Invalid));
      // Only the two ends are compared, as the type between them differs by row: "number" for 5
      // and "object" for {}. The error names the field as the caller spelled it, not as the body
      // did.
      EXPECT_TRUE(r.error().Message().starts_with("cannot unmarshal ")) << r.error().Message();
      EXPECT_TRUE(r.error().Message().ends_with(" into field userName of type string")) << r.error().Message();
    }
    // Checked for failing rows too: a type error must leave "old" in place.
    EXPECT_EQ(out, c.want);
  }
}

// Runs both bool readers on the same object. They agree on every row but null, where ReadBool
// keeps true and ReadOptionalBool ends with no value. The string "true" and the number 1 are
// refused, not converted.
TEST(BindReadBool, Forms) {
  struct Case {
    const char* name;
    const char* body;
    bool want;
    std::optional<bool> wantOptional;
    bool ok;
  } cases[] = {
      {"true", R"({"Default":true})", true, true, true},
      {"false", R"({"default":false})", false, false, true},
      {"absent", R"({})", true, true, true},
      {"null", R"({"default":null})", true, std::nullopt, true},
      {"string fails", R"({"default":"true"})", true, true, false},
      {"number fails", R"({"default":1})", true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Object o = obj(c.body);
    // Both targets start at true, so the row with false shows a real write and the absent row
    // shows that nothing was written.
    bool b = true;
    std::optional<bool> ob = true;
    auto r1 = ReadBool(o, "default", b);
    auto r2 = ReadOptionalBool(o, "default", ob);
    EXPECT_EQ(r1.has_value(), c.ok);
    EXPECT_EQ(r2.has_value(), c.ok);
    EXPECT_EQ(b, c.want);
    EXPECT_EQ(ob, c.wantOptional);
  }
}

TEST(BindReadNested, ObjectAndArray) {
  // This object has to stay alive through the whole test, because the readers hand back pointers
  // into it.
  Object o = obj(R"({"frontend":{"type":"static"},"apps":[1],"nul":null,"str":"x"})");
  // The upper-case key still selects "frontend", so nested readers follow the same key rule as the
  // scalar ones.
  auto fo = ReadObject(o, "FRONTEND", "frontend");
  ASSERT_TRUE(fo);
  ASSERT_NE(*fo, nullptr);
  EXPECT_TRUE((*fo)->contains("type"));
  auto arr = ReadArray(o, "apps", "[]apps.Metadata");
  ASSERT_TRUE(arr);
  ASSERT_NE(*arr, nullptr);
  EXPECT_EQ((*arr)->size(), 1u);
  // A null member and a missing one must give the same answer: success with a null pointer.
  for (const char* key : {"nul", "missing"}) {
    SCOPED_TRACE(key);
    auto a = ReadObject(o, key, "T");
    auto b = ReadArray(o, key, "T");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, nullptr);
    EXPECT_EQ(*b, nullptr);
  }
  // The message repeats the want text given by the caller, so "frontend" here is the name of a
  // type, not of the field.
  auto badObj = ReadObject(o, "apps", "frontend");
  ASSERT_FALSE(badObj);
  EXPECT_EQ(badObj.error().Message(), "cannot unmarshal array into field apps of type frontend");
  auto badArr = ReadArray(o, "str", "[]T");
  ASSERT_FALSE(badArr);
  EXPECT_EQ(badArr.error().Message(), "cannot unmarshal string into field str of type []T");
}

// The failing rows expect the old list back. In the bad element row "a" is read before 1 fails, so
// a reader that appended to out directly would not pass.
TEST(BindReadStringList, NullEmptiesAndErrorsKeepOld) {
  const std::vector<std::string> old{"keep"};
  struct Case {
    const char* name;
    const char* body;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {"replaced", R"({"c":["a","b"]})", {"a", "b"}, true},
      {"null element reads empty", R"({"c":["a",null]})", {"a", ""}, true},
      {"empty list", R"({"c":[]})", {}, true},
      {"null empties", R"({"c":null})", {}, true},
      {"absent keeps", R"({})", old, true},
      {"not a list", R"({"c":"a"})", old, false},
      {"bad element", R"({"c":["a",1]})", old, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each row, so one row's result cannot leak into the next.
    std::vector<std::string> out = old;
    auto r = ReadStringList(obj(c.body), "c", out);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(out, c.want);
  }
}

// Unlike a list, a map is merged: z is in none of the bodies, yet it survives each row except the
// one where null empties the map.
TEST(BindReadStringMap, MergesAndNulls) {
  using Map = std::map<std::string, std::string>;
  const Map old{{"a", "1"}, {"z", "9"}};
  struct Case {
    const char* name;
    const char* body;
    Map want;
    bool ok;
  } cases[] = {
      {"merged, later wins", R"({"m":{"a":"2","b":"3"}})", {{"a", "2"}, {"b", "3"}, {"z", "9"}}, true},
      {"null member reads empty", R"({"m":{"b":null}})", {{"a", "1"}, {"b", ""}, {"z", "9"}}, true},
      {"null empties", R"({"m":null})", {}, true},
      {"absent keeps", R"({})", old, true},
      {"not an object", R"({"m":["a"]})", old, false},
      {"bad member", R"({"m":{"b":true}})", old, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Map out = old;
    auto r = ReadStringMap(obj(c.body), "m", out);
    EXPECT_EQ(r.has_value(), c.ok);
    EXPECT_EQ(out, c.want);
  }
}

TEST(BindDecodeList, NullAbsentElementsAndFirstError) {
  // Decodes one element to its name. For a null element AsObject gives a null pointer, the read is
  // skipped, and the result is an empty string.
  auto decodeOne = [](const Value& v) -> Result<std::string> {
    std::string s;
    ASSIGN_OR_RETURN_RAW(const Object* o, AsObject(v, "item"));
    if (o != nullptr) RETURN_IF_ERROR_RAW(ReadString(*o, "name", s));
    return s;
  };
  // A null pointer stands for what FindField returns when the key is absent.
  auto absent = DecodeList<std::string>(nullptr, "items", "[]item", decodeOne);
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->empty());
  Value null(nullptr);
  auto fromNull = DecodeList<std::string>(&null, "items", "[]item", decodeOne);
  ASSERT_TRUE(fromNull);
  EXPECT_TRUE(fromNull->empty());

  Value list = Parse(R"([{"name":"a"},null,{"NAME":"c"}])").value();
  auto got = DecodeList<std::string>(&list, "items", "[]item", decodeOne);
  ASSERT_TRUE(got);
  // The null element keeps its place as "", so positions in the output match those in the input,
  // and "NAME" selects the name field.
  EXPECT_EQ(*got, (std::vector<std::string>{"a", "", "c"}));

  Value notList = Parse(R"({"name":"a"})").value();
  auto bad = DecodeList<std::string>(&notList, "items", "[]item", decodeOne);
  ASSERT_FALSE(bad);
  // DecodeList makes this error itself and so names the field; an error from an element is passed
  // on as decodeOne worded it.
  EXPECT_EQ(bad.error().Message(), "cannot unmarshal object into field items of type []item");

  // Two elements are bad: "x" is no object, and the last one has a number as its name. The message
  // expected below belongs to "x", which shows that the first error is the one returned; the last
  // element would have said "cannot unmarshal number into field name of type string".
  Value badElem = Parse(R"([{"name":"a"},"x",{"name":5}])").value();
  auto first = DecodeList<std::string>(&badElem, "items", "[]item", decodeOne);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().Message(), "cannot unmarshal string into value of type item");
}

}  // namespace
}  // namespace palimor::platform::json
