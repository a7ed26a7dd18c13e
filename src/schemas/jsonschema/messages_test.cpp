// The golden message cases, each compared byte for byte.

#include <gtest/gtest.h>

#include <string>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "schemas/jsonschema/schema.h"

namespace palimor::schemas::jsonschema {
namespace {

// Both tests read the same file through this helper, one taking its validation list and the other
// its compile list.
boost::json::value loadGolden() {
  auto text = platform::fs::ReadFile(std::string(PALIMOR_TEST_DATA_DIR) + "/jsonschema-messages.json");
  EXPECT_TRUE(text.has_value());
  // A failed read is recorded without stopping, and {} takes the place of the text; the at()
  // lookups in the tests then throw, which fails them too.
  auto doc = platform::json::Parse(text.value_or("{}"));
  EXPECT_TRUE(doc.has_value());
  return doc.value_or(boost::json::object());
}

std::string caseName(const boost::json::object& c) {
  return platform::json::Marshal(c.at("schema")) +
         (c.contains("data") ? " with " + platform::json::Marshal(c.at("data")) : std::string());
}

TEST(GoldenMessages, Validation) {
  const auto doc = loadGolden();
  const auto& cases = doc.at("validation").as_array();
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(cases.empty());
  for (const auto& v : cases) {
    const auto& c = v.as_object();
    SCOPED_TRACE(caseName(c));
    auto schema = Compile(c.at("schema"));
    // Must be fatal, because the next line dereferences the result; it ends the whole test, so
    // later cases do not run.
    ASSERT_TRUE(schema.has_value()) << schema.error().Message();
    auto errors = (*schema)->Validate(c.at("data"));
    ASSERT_TRUE(errors.has_value()) << errors.error().Message();
    // FailureMessage sees only non-empty lists; a case with valid data must carry VALID as its
    // golden message.
    const std::string got = errors->empty() ? "VALID" : FailureMessage(*errors);
    EXPECT_EQ(got, std::string(c.at("message").as_string()));
  }
}

TEST(GoldenMessages, CompileErrors) {
  const auto doc = loadGolden();
  const auto& cases = doc.at("compile").as_array();
  ASSERT_FALSE(cases.empty());
  for (const auto& v : cases) {
    const auto& c = v.as_object();
    SCOPED_TRACE(caseName(c));
    auto schema = Compile(c.at("schema"));
    ASSERT_FALSE(schema.has_value());
    EXPECT_EQ(schema.error().Message(), std::string(c.at("compile_error").as_string()));
    EXPECT_TRUE(schema.error().Is(Kind::Invalid));
  }
}

}  // namespace
}  // namespace palimor::schemas::jsonschema
