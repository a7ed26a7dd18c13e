/*
 * Checks the schema registry against real files: a test writes schema texts below base_, loads or
 * registers them, and compares versions, verdicts and error texts. The fixture makes a new
 * temporary folder for each test, so tests share nothing on disk. Loading picks files by their
 * place and suffix, whereas RegisterSchemaFromPath takes the path it is given.
 */
#include "schemas/registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/fs/fs.h"

namespace palimor::schemas {
namespace {

namespace fs = platform::fs;

// Title must be present and non-empty, and no other member is allowed, so one object can break two
// rules at once; ValidateMessages relies on that.
constexpr std::string_view kNotesSchema =
    R"({"version":"1.2.0","type":"object","required":["title"],)"
    R"("properties":{"title":{"type":"string","minLength":1}},"additionalProperties":false})";

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto dir = fs::MakeTempDir("", "schemas-test-");
    ASSERT_TRUE(dir.has_value());
    root_ = *dir;
    // base_ is only named here, not created; write or LoadRegistry makes it, which lets a test
    // start from a missing folder.
    base_ = fs::Join(root_, "schemas");
  }
  void TearDown() override { (void)fs::RemoveAll(root_); }

  void write(const std::string& rel, std::string_view text) {
    const std::string path = fs::Join(base_, rel);
    // Clean resolves the trailing "..", so base/notes/items.schema.json gives the folder
    // base/notes. A failed ASSERT ends only this helper, not the calling test.
    ASSERT_TRUE(fs::MkdirAll(fs::Clean(path + "/..")).has_value());
    ASSERT_TRUE(fs::WriteFile(path, text, fs::kFileMode).has_value());
  }

  static platform::json::Object obj(std::string_view text) {
    auto v = platform::json::Parse(text);
    EXPECT_TRUE(v.has_value() && v->is_object());
    return v->as_object();
  }

  std::string root_, base_;
};

TEST_F(RegistryTest, LoadsNamespaceCollectionFilesAndIgnoresOthers) {
  write("notes/items.schema.json", kNotesSchema);
  write("notes/tags.schema.json", R"({"version":3,"type":"object"})");
  write("notes/README.md", "not a schema");
  // Broken on purpose: a load that read this file would fail, so its success shows that a plain
  // .json suffix is skipped.
  write("notes/items.json", "{broken");
  write("todo/tasks.schema.json", R"({"type":"object"})");
  auto r = LoadRegistry(base_);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->Version("notes", "items"), "1.2.0");
  EXPECT_EQ((*r)->Version("notes", "tags"), "");  // a number is no version
  EXPECT_EQ((*r)->Version("todo", "tasks"), "");
  // An empty version could also mean that there is no entry; a passing validation shows that the
  // schema is registered.
  EXPECT_TRUE((*r)->Validate("todo", "tasks", obj("{}")).has_value());
  EXPECT_TRUE((*r)->Validate("notes", "items", obj(R"({"title":"x"})")).has_value());
}

TEST_F(RegistryTest, CreatesMissingDirectory) {
  // Neither base_ nor the folder a exists yet, so the load has to create several levels.
  const std::string nested = fs::Join(base_, "a/b");
  auto r = LoadRegistry(nested);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_TRUE(fs::IsDir(nested));
}

TEST_F(RegistryTest, LoadErrors) {
  struct Case {
    const char* name;
    const char* rel;
    const char* text;
    std::string want;  // full message; {path} stands for the file's path
  };
  // Exactly two levels, namespace and collection, are accepted, so a file one level deep and one
  // three levels deep both fail. Those messages carry the path relative to base_, while compile
  // and parse failures carry the full path.
  const Case cases[] = {
      {"file directly in the schemas dir", "items.schema.json", "{}", "unexpected schema path items.schema.json"},
      {"file below a namespace dir", "ns/sub/items.schema.json", "{}", "unexpected schema path ns/sub/items.schema.json"},
      {"compile failure", "ns/items.schema.json", R"({"properties":{"a":{"$ref":"other.json"}}})",
       "compile schema {path}: remote reference other.json is not allowed"},
      {"not an object", "ns/items.schema.json", "[1]", "parse schema {path}: expected a JSON object"},
  };
  // base_ is removed in each round, since a bad file left by the previous case could fail the load
  // first.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(base_);
    write(c.rel, c.text);
    auto r = LoadRegistry(base_);
    ASSERT_FALSE(r.has_value());
    std::string want = c.want;
    if (auto pos = want.find("{path}"); pos != std::string::npos) want.replace(pos, 6, fs::Join(base_, c.rel));
    EXPECT_EQ(r.error().Message(), want);
  }
}

TEST_F(RegistryTest, LoadErrorsForBadPathsAndText) {
  auto empty = LoadRegistry("");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().Message(), "base path is required");

  // A regular file where the directory should be.
  ASSERT_TRUE(fs::WriteFile(base_, "x", fs::kFileMode).has_value());
  auto blocked = LoadRegistry(base_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().Message().starts_with("create schema dir: ")) << blocked.error().Message();
  (void)fs::RemoveAll(base_);

  write("ns/items.schema.json", "{nope");
  auto bad = LoadRegistry(base_);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("parse schema " + fs::Join(base_, "ns/items.schema.json") + ": "))
      << bad.error().Message();
}

TEST_F(RegistryTest, ValidateMessages) {
  write("notes/items.schema.json", kNotesSchema);
  auto r = LoadRegistry(base_);
  ASSERT_TRUE(r.has_value());
  Registry& reg = **r;

  auto missing = reg.Validate("ns", "notes", obj("{}"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "schema for ns/notes not found");

  auto failed = reg.Validate("notes", "items", obj(R"({"title":"","extra":1})"));
  ASSERT_FALSE(failed.has_value());
  // The two failures are joined by a space, the one on the root before the one on title. Errors
  // keeps the same order, so index 1 is the title.
  EXPECT_EQ(failed.error().Message(),
            "schema validation failed: (root): Additional property extra is not allowed "
            "title: String length must be greater than or equal to 1");
  EXPECT_TRUE(failed.error().Is(Kind::Validation));
  auto details = failed.error().Find<ValidationResult>();
  ASSERT_NE(details, nullptr);
  ASSERT_EQ(details->Errors.size(), 2u);
  EXPECT_EQ(details->Errors[1].Field, "title");
  EXPECT_EQ(details->Errors[0].String(), "(root): Additional property extra is not allowed");

  auto required = reg.Validate("notes", "items", obj("{}"));
  ASSERT_FALSE(required.has_value());
  EXPECT_EQ(required.error().Message(), "schema validation failed: (root): title is required");
}

// Data nested beyond the validator's bound is the validator's own failure.
TEST_F(RegistryTest, ValidatorFailureIsWrapped) {
  // The reference "#" points back to the schema itself, so validation goes one level deeper with
  // each "next" in the data. Two rounds of the loop below would build {"next":{"next":{}}}; the
  // test builds 3000.
  write("ns/tree.schema.json", R"({"properties":{"next":{"$ref":"#"}}})");
  auto r = LoadRegistry(base_);
  ASSERT_TRUE(r.has_value());
  std::string deep;
  for (int i = 0; i < 3000; ++i) deep += R"({"next":)";
  deep += "{}";
  deep += std::string(3000, '}');
  auto res = (*r)->Validate("ns", "tree", obj(deep));
  ASSERT_FALSE(res.has_value());
  // The prefix says "error", not "failed": the validator could not reach a verdict, which differs
  // from data that breaks the schema.
  EXPECT_TRUE(res.error().Message().starts_with("schema validation error: ")) << res.error().Message();
}

TEST_F(RegistryTest, RegisterReplaceRemove) {
  auto r = LoadRegistry(base_);
  ASSERT_TRUE(r.has_value());
  Registry& reg = **r;
  // These files are written after the load, so only explicit registration brings them in. Their
  // names lack the .schema.json suffix, which matters to the folder walk but not to a path passed
  // directly.
  write("first.json", R"({"version":"1","required":["a"]})");
  write("second.json", R"({"version":"2","required":["b"]})");
  write("broken.json", R"({"minLength":-1})");

  ASSERT_TRUE(reg.RegisterSchemaFromPath("ns", "c", fs::Join(base_, "first.json")).has_value());
  ASSERT_TRUE(reg.RegisterSchemaFromPath("ns", "c", fs::Join(base_, "second.json")).has_value());
  EXPECT_EQ(reg.Version("ns", "c"), "2");
  EXPECT_TRUE(reg.Validate("ns", "c", obj(R"({"b":1})")).has_value());  // only the second counts

  // A bad schema leaves the earlier entry in place.
  auto bad = reg.RegisterSchemaFromPath("ns", "c", fs::Join(base_, "broken.json"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "compile schema " + fs::Join(base_, "broken.json") + ": minLength must be greater than or equal to 0");
  EXPECT_EQ(reg.Version("ns", "c"), "2");

  auto unreadable = reg.RegisterSchemaFromPath("ns", "d", fs::Join(base_, "absent.json"));
  ASSERT_FALSE(unreadable.has_value());
  // The kind of the file system error survives the added "read schema" prefix, so callers can
  // still test for it.
  EXPECT_TRUE(unreadable.error().Is(Kind::NotExist));
  EXPECT_TRUE(unreadable.error().Message().starts_with("read schema " + fs::Join(base_, "absent.json") + ": "));

  reg.RemoveSchema("ns", "never");  // no-op
  reg.RemoveSchema("ns", "c");
  EXPECT_EQ(reg.Version("ns", "c"), "");
  EXPECT_FALSE(reg.Validate("ns", "c", obj("{}")).has_value());
}

// Validation runs outside the lock while the installer swaps schemas.
TEST_F(RegistryTest, ConcurrentValidateAndRegister) {
  auto r = LoadRegistry(base_);
  ASSERT_TRUE(r.has_value());
  Registry& reg = **r;
  write("a.json", R"({"required":["a"]})");
  write("b.json", R"({"required":["b"]})");
  ASSERT_TRUE(reg.RegisterSchemaFromPath("ns", "c", fs::Join(base_, "a.json")).has_value());
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      // Holds both a and b and so satisfies either schema. The one failure a reader may see is the
      // missing entry between a removal and the next registration; anything else is counted.
      const auto data = obj(R"({"a":1,"b":1})");
      while (!stop.load()) {
        auto res = reg.Validate("ns", "c", data);
        if (!res && res.error().Message() != "schema for ns/c not found") ++unexpected;
      }
    });
  }
  // Even rounds register b.json and odd ones a.json. Rounds 0, 10 and so on up to 190 also remove
  // the entry, and the next round puts one back.
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(reg.RegisterSchemaFromPath("ns", "c", fs::Join(base_, i % 2 ? "a.json" : "b.json")).has_value());
    if (i % 10 == 0) reg.RemoveSchema("ns", "c");
  }
  // Must come before the joins, because the readers loop until they see it.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(unexpected.load(), 0);
}

}  // namespace
}  // namespace palimor::schemas
