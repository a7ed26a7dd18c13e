/*
 * Covers the manifest from its text patterns through validation to reading and writing real files,
 * and also checks the shape of app tokens. The validation tests start from a minimal valid
 * manifest and edit one aspect per case, so the expected error has a single cause. The file tests
 * share a temporary folder and a path to app.json that does not exist until a test writes it.
 */
#include "apps/manifest.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>

#include "apps/token.h"
#include "platform/fs/fs.h"

namespace palimor::apps {
namespace {

namespace fs = platform::fs;

// The least that passes Validate: a name and a version, with no collections and no frontend.
Manifest valid() {
  Manifest m;
  m.Name = "notes";
  m.AppVersion = "1.2.3";
  return m;
}

// Both functions must match the whole string, so many of the bad values are good ones with
// something added at either end.
TEST(Patterns, SemverAndNamespace) {
  for (const char* ok : {"1.2.3", "0.0.0", "01.2.3", "10.200.3000"}) EXPECT_TRUE(semverRegexp(ok)) << ok;
  // The last value begins with bytes outside ASCII, which must not count as a digit.
  for (const char* bad : {"v1.2.3", "1.2", "1.2.3.4", "1.2.3-rc.1", "1.2.3 ", " 1.2.3", "1.2.3\n", "1..3", "", "a.b.c",
                          "1.2.", "\xd9\xa1.2.3"}) {
    EXPECT_FALSE(semverRegexp(bad)) << bad;
  }
  for (const char* ok : {"my-app", "a1", "-", "system"}) EXPECT_TRUE(namespaceRegexp(ok)) << ok;
  for (const char* bad : {"My-App", "my_app", "my.app", "", "a/b", "a b", "notes\n"}) {
    EXPECT_FALSE(namespaceRegexp(bad)) << bad;
  }
}

// The message is compared in full, which fixes both the wording and which rule is reported.
TEST(ManifestValidate, FirstBrokenRule) {
  struct Case {
    const char* name;
    void (*edit)(Manifest&);
    const char* want;  // "" = valid
  };
  // Some cases record what validation deliberately leaves alone: a name of blanks, a schemaVersion
  // without collections, and the path of an unknown frontend type.
  const Case cases[] = {
      {"valid", [](Manifest&) {}, ""},
      {"blank name passes", [](Manifest& m) { m.Name = "  "; }, ""},
      {"no name", [](Manifest& m) { m.Name.clear(); }, "manifest name is required"},
      {"v prefix", [](Manifest& m) { m.AppVersion = "v1.2.3"; }, "manifest appVersion must be semver (x.y.z): v1.2.3"},
      {"trailing blank", [](Manifest& m) { m.AppVersion = "1.2.3 "; },
       "manifest appVersion must be semver (x.y.z): 1.2.3 "},
      {"any schemaVersion without collections", [](Manifest& m) { m.SchemaVersion = "whatever"; }, ""},
      {"collections need schemaVersion", [](Manifest& m) { m.Collections["items"] = "schemas/items.json"; },
       "schemaVersion is required when collections are present"},
      {"bad schemaVersion",
       [](Manifest& m) {
         m.Collections["items"] = "schemas/items.json";
         m.SchemaVersion = "1.0";
       },
       "manifest schemaVersion must be semver (x.y.z): 1.0"},
      {"empty schema path",
       [](Manifest& m) {
         m.SchemaVersion = "1.0.0";
         m.Collections["items"] = "";
       },
       "collection items must specify schema path"},
      {"empty collection name",
       [](Manifest& m) {
         // The empty name leaves two spaces in the message: "collection  must specify schema
         // path".
         m.SchemaVersion = "1.0.0";
         m.Collections[""] = "s.json";
       },
       "collection  must specify schema path"},
      {"frontend without path", [](Manifest& m) { m.Frontend = ManifestFrontend{"static", ""}; },
       "frontend path is required when frontend block is present"},
      {"frontend without type", [](Manifest& m) { m.Frontend = ManifestFrontend{"", "web"}; },
       "frontend type is required when frontend block is present"},
      {"unknown frontend type passes", [](Manifest& m) { m.Frontend = ManifestFrontend{"spa", "/abs/../x"}; }, ""},
      {"proxy frontend with url", [](Manifest& m) { m.Frontend = ManifestFrontend{"reverse-proxy", "http://127.0.0.1:5173"}; },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = valid();
    c.edit(m);
    auto r = m.Validate();
    // An empty want means the manifest has to pass.
    if (*c.want == '\0') {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
}

// Only refusal is checked here, not the wording of the error.
TEST(ManifestValidate, PathsThatWouldLeaveTheirFolders) {
  struct Case {
    const char* name;
    void (*edit)(Manifest&);
  };
  const Case cases[] = {
      {"collection '..'", [](Manifest& m) { m.Collections[".."] = "s.json"; }},
      {"collection '.'", [](Manifest& m) { m.Collections["."] = "s.json"; }},
      {"collection with slash", [](Manifest& m) { m.Collections["../../etc/x"] = "s.json"; }},
      {"collection with backslash", [](Manifest& m) { m.Collections["a\\b"] = "s.json"; }},
      {"absolute schema path", [](Manifest& m) { m.Collections["items"] = "/etc/passwd"; }},
      {"escaping schema path", [](Manifest& m) { m.Collections["items"] = "schemas/../../secret.json"; }},
      {"absolute static path", [](Manifest& m) { m.Frontend = ManifestFrontend{"Static", "/etc"}; }},
      {"escaping static path", [](Manifest& m) { m.Frontend = ManifestFrontend{"static", "web/../../.."}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Manifest m = valid();
    // Set before the edit, since otherwise the missing schemaVersion would refuse the collection
    // cases before their paths were looked at.
    m.SchemaVersion = "1.0.0";
    c.edit(m);
    EXPECT_FALSE(m.Validate());
  }
  // Dots alone are no reason to refuse a path: "./schemas/../schemas/items.json" cleans to
  // "schemas/items.json", which stays inside.
  Manifest inside = valid();
  inside.SchemaVersion = "1.0.0";
  inside.Collections["items"] = "./schemas/../schemas/items.json";
  inside.Frontend = ManifestFrontend{"static", "./web/"};
  EXPECT_TRUE(inside.Validate());
}

// Gives each test an empty folder of its own and removes it afterwards. SetUp only computes path_,
// which lets a test start with the file missing.
class ManifestFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("", "apps-manifest-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
    path_ = fs::Join(dir_, "app.json");
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  std::string dir_;
  std::string path_;
};

TEST_F(ManifestFileTest, SaveWritesFixedKeyOrder) {
  Manifest m;
  m.Name = "notes";
  m.AppVersion = "1.0.0";
  m.SchemaVersion = "2.0.0";
  m.DefaultNamespace = "my-notes";
  m.Namespace = "notes";
  // Listed with tasks first, yet expected with items first in the file, since the map sorts its
  // keys.
  m.Collections = {{"tasks", "schemas/tasks.json"}, {"items", "schemas/items.json"}};
  m.Frontend = ManifestFrontend{"static", "web"};
  ASSERT_TRUE(m.Save(path_));
  // The comparison is byte for byte, so it also fixes the indent and the absence of a final
  // newline.
  EXPECT_EQ(*fs::ReadFile(path_), R"({
  "name": "notes",
  "appVersion": "1.0.0",
  "schemaVersion": "2.0.0",
  "defaultNamespace": "my-notes",
  "namespace": "notes",
  "collections": {
    "items": "schemas/items.json",
    "tasks": "schemas/tasks.json"
  },
  "frontend": {
    "type": "static",
    "path": "web"
  }
})");
  struct stat st {};
  ::stat(path_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Saving a smaller manifest over the larger one shows that the old content is replaced whole and
  // that unset members are left out.
  ASSERT_TRUE(valid().Save(path_));
  EXPECT_EQ(*fs::ReadFile(path_), "{\n  \"name\": \"notes\",\n  \"appVersion\": \"1.2.3\"\n}");
}

// Loading and saving is not a lossless round trip: members that Manifest has no field for are gone
// afterwards.
TEST_F(ManifestFileTest, LoadIgnoresUnknownKeysAndSaveDropsThem) {
  ASSERT_TRUE(fs::WriteFile(path_, R"({"name":"notes","appVersion":"1.0.0","homepage":"x","NAMESPACE":"n",
    "frontend":null,"collections":{}})", 0644));
  auto m = LoadManifest(path_);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Namespace, "n");  // keys match without regard to case
  EXPECT_FALSE(m->Frontend);
  ASSERT_TRUE(m->Save(path_));
  EXPECT_EQ(fs::ReadFile(path_)->find("homepage"), std::string::npos);
}

// Members are combined in file order. In the first case b is "old" and then "b.json", so the later
// value wins, while a is kept from the first map.
TEST_F(ManifestFileTest, RepeatedCollectionsKeysMerge) {
  struct Case {
    const char* name;
    const char* collections;  // the members after name and version
    std::map<std::string, std::string> want;
  };
  const Case cases[] = {
      {"two maps", R"("collections":{"a":"a.json","b":"old"},"collections":{"b":"b.json"})",
       {{"a", "a.json"}, {"b", "b.json"}}},
      {"other case joins in", R"("collections":{"a":"a.json"},"Collections":{"c":"c.json"})",
       {{"a", "a.json"}, {"c", "c.json"}}},
      {"null clears what came before", R"("collections":{"a":"a.json"},"collections":null)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::WriteFile(path_, std::string(R"({"name":"notes","appVersion":"1.0.0","schemaVersion":"1.0.0",)") + c.collections + "}",
                              0644));
    auto m = LoadManifest(path_);
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->Collections, c.want);
  }
}

// Goes through the stages in turn: reading, decoding, validating, and then the two ways in which
// saving fails.
TEST_F(ManifestFileTest, LoadAndSaveFailures) {
  auto missing = LoadManifest(path_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("read manifest: ")) << missing.error().Message();
  // The kind must survive the added prefix, so that a caller can tell a missing file from a broken
  // one.
  EXPECT_TRUE(missing.error().Is(Kind::NotExist));

  // Broken syntax, a wrong top-level type, a wrong field type and a wrong type inside the map. The
  // last text has no name either, but decoding fails before validation can say so.
  for (const char* text : {"{", "[]", R"({"name":5})", R"({"collections":{"a":1}})"}) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(fs::WriteFile(path_, text, 0644));
    auto r = LoadManifest(path_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("decode manifest: ")) << r.error().Message();
  }

  ASSERT_TRUE(fs::WriteFile(path_, R"({"name":"notes","appVersion":"1.0"})", 0644));
  // A broken rule carries no "decode manifest" prefix, so the whole message can be compared.
  EXPECT_EQ(LoadManifest(path_).error().Message(), "manifest appVersion must be semver (x.y.z): 1.0");
  // null decodes to an empty manifest, which then fails its first rule.
  ASSERT_TRUE(fs::WriteFile(path_, " null ", 0644));
  EXPECT_EQ(LoadManifest(path_).error().Message(), "manifest name is required");

  // An invalid manifest writes nothing.
  ASSERT_TRUE(fs::WriteFile(path_, "old", 0644));
  Manifest bad = valid();
  bad.AppVersion = "1.2";
  EXPECT_EQ(bad.Save(path_).error().Message(), "manifest appVersion must be semver (x.y.z): 1.2");
  // The earlier content is still there because validation comes before the file is opened for
  // writing.
  EXPECT_EQ(*fs::ReadFile(path_), "old");

  // The manifest is valid, so this failure comes from the write: Save does not create missing
  // parent folders.
  auto unwritable = valid().Save(fs::Join(dir_, "no/such/dir/app.json"));
  ASSERT_FALSE(unwritable);
  EXPECT_TRUE(unwritable.error().Message().starts_with("write manifest: ")) << unwritable.error().Message();
}

// Capitals and blanks are accepted here although namespaceRegexp would refuse them; only emptiness
// is checked.
TEST(ManifestApplyNamespace, EmptyIsRefused) {
  Manifest m = valid();
  EXPECT_EQ(m.ApplyNamespace("").error().Message(), "namespace is required");
  ASSERT_TRUE(m.ApplyNamespace("Not Checked"));
  EXPECT_EQ(m.Namespace, "Not Checked");
}

// Draws 50 tokens and checks the form of each one; the set then shows whether any was repeated.
TEST(AppToken, ShapeAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = generateAppToken();
    ASSERT_TRUE(t);
    EXPECT_EQ(t->size(), 43u);
    // These are the characters of URL-safe base64 without "=" padding, so a token can stand in a
    // URL without escaping.
    EXPECT_EQ(t->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    seen.insert(*t);
  }
  // A repeated token would be stored once and leave fewer than 50.
  EXPECT_EQ(seen.size(), 50u);
}

}  // namespace
}  // namespace palimor::apps
