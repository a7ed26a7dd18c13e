/*
 * Drives the registry against real files in a temporary directory and checks both what the object
 * returns and what reached the disk. The fixture makes a fresh home per test; load opens the
 * registry under test, and onDisk opens a second one on the same path, so a change that stayed in
 * memory shows up as a difference. Error texts and the file form are compared word for word, apart
 * from the tail of decode errors.
 */
#include "apps/registry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/fs/fs.h"

namespace palimor::apps {
namespace {

namespace fs = platform::fs;

// Builds an entry that Add accepts: for "notes" the path is apps/notes and the token tok-notes.
Metadata app(const std::string& ns, bool isDefault = false) {
  Metadata m;
  m.Name = ns;
  m.AppVersion = "1.0.0";
  m.Path = "apps/" + ns;
  m.Namespace = ns;
  m.Default = isDefault;
  m.AppToken = "tok-" + ns;
  return m;
}

// Folds order and default mark into one comparable list: b-app followed by the default notes gives
// "b-app", "notes*".
std::vector<std::string> namespaces(const std::vector<Metadata>& list) {
  std::vector<std::string> out;
  for (const auto& m : list) out.push_back(m.Namespace + (m.Default ? "*" : ""));
  return out;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("", "apps-registry-test-");
    ASSERT_TRUE(d);
    home_ = *d;
    // Named here but not created: LoadRegistry makes the folder, and tests that plant a file
    // before the first load call MkdirAll themselves.
    dir_ = fs::Join(home_, "apps");
    file_ = fs::Join(dir_, "apps.json");
  }
  void TearDown() override { (void)fs::RemoveAll(home_); }

  // A failed load is reported here and gives a null pointer, so callers assert on the result
  // before using it.
  std::unique_ptr<Registry> load() {
    auto r = LoadRegistry(dir_);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? std::move(*r) : nullptr;
  }
  std::string file() { return fs::ReadFile(file_).value_or("<missing>"); }
  // Namespaces in the file, default marked with "*", as a fresh load sees them.
  std::vector<std::string> onDisk() {
    auto r = LoadRegistry(dir_);
    return r ? namespaces((*r)->List()) : std::vector<std::string>{"<load failed>"};
  }

  std::string home_, dir_, file_;
};

TEST_F(RegistryTest, FreshHomeGetsEmptyFileWithOwnerOnlyMode) {
  auto reg = load();
  ASSERT_TRUE(reg);
  EXPECT_EQ(file(), "[]");
  struct stat st {};
  ::stat(file_.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A zero-length file takes the same path as a missing one and is rewritten as an empty array.
  ASSERT_TRUE(fs::WriteFile(file_, "", 0600));
  ASSERT_TRUE(load());
  EXPECT_EQ(file(), "[]");
  EXPECT_EQ(LoadRegistry("").error().Message(), "apps directory is required");
}

TEST_F(RegistryTest, LoadFailures) {
  ASSERT_TRUE(fs::MkdirAll(dir_));
  struct Case {
    const char* name;
    const char* content;
    const char* want;  // exact, or a prefix ending in ": "
  };
  const Case cases[] = {
      {"object", R"({"namespace":"a"})", "decode apps.json: "},
      {"bad json", "[", "decode apps.json: "},
      {"null element", "[null]", "apps.json entry missing namespace"},
      {"no namespace", R"([{"name":"x","appToken":"t"}])", "apps.json entry missing namespace"},
      {"two defaults, same namespace",
       R"([{"namespace":"a","default":true},{"namespace":"a","default":true}])", "multiple default apps configured"},
  };
  // The object parses but is not an array, and the lone bracket does not parse; both get the same
  // context prefix, and the detail after it is not compared. The two-defaults case repeats a
  // namespace to show that the later entry replacing the earlier does not hide the second default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::WriteFile(file_, c.content, 0600));
    auto r = LoadRegistry(dir_);
    ASSERT_FALSE(r);
    const std::string want = c.want;
    if (want.ends_with(": ")) {
      EXPECT_TRUE(r.error().Message().starts_with(want)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), want);
    }
  }
}

TEST_F(RegistryTest, NullFileIsAnEmptyRegistryLeftAsItIs) {
  ASSERT_TRUE(fs::MkdirAll(dir_));
  ASSERT_TRUE(fs::WriteFile(file_, "null", 0600));
  auto reg = load();
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->List().empty());
  // The text is not empty, so loading does not persist, and the file keeps null until a change
  // writes it.
  EXPECT_EQ(file(), "null");
}

TEST_F(RegistryTest, LoadKeepsLaterDuplicateAndAcceptsMissingToken) {
  ASSERT_TRUE(fs::MkdirAll(dir_));
  ASSERT_TRUE(fs::WriteFile(
      file_, R"([{"namespace":"notes","name":"first"},{"namespace":"notes","name":"second","default":true}])", 0600));
  auto reg = load();
  ASSERT_TRUE(reg);
  auto m = reg->Get("notes");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Name, "second");
  EXPECT_TRUE(m->Default);
  // Keys compare byte by byte, so letter case matters.
  EXPECT_FALSE(reg->Get("Notes"));

  // The same token-less entry is refused by ReplaceAll, which changes nothing.
  auto r = reg->ReplaceAll(std::vector<Metadata>{app("a-app"), *m});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "app notes missing app token");
  // a-app was valid and came first in the list, yet it is not added, because ReplaceAll installs
  // nothing until the whole list has passed.
  EXPECT_EQ(namespaces(reg->List()), std::vector<std::string>{"notes*"});
}

TEST_F(RegistryTest, DefaultRules) {
  auto reg = load();
  ASSERT_TRUE(reg);
  ASSERT_TRUE(reg->Add(app("notes", true)));
  ASSERT_TRUE(reg->Add(app("b-app")));  // not default: the mark stays on notes
  EXPECT_EQ(namespaces(reg->List()), (std::vector<std::string>{"b-app", "notes*"}));
  ASSERT_TRUE(reg->Add(app("a-app", true)));  // the mark moves
  EXPECT_EQ(namespaces(reg->List()), (std::vector<std::string>{"a-app*", "b-app", "notes"}));
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"a-app*", "b-app", "notes"}));
  // Equal positions would also fit a file with no such key; the starred entry read back just above
  // rules that out.
  EXPECT_EQ(file().find("\"default\""), file().rfind("\"default\""));  // exactly one default key

  Metadata a = app("a-app", false);
  ASSERT_TRUE(reg->Update(a));  // the default with its flag false: no default at all
  EXPECT_FALSE(reg->Default());
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"a-app", "b-app", "notes"}));

  ASSERT_TRUE(reg->SetDefault("b-app"));
  EXPECT_EQ(reg->Default()->Namespace, "b-app");
  // b-app is the default at this point, so its removal also clears the default.
  auto removed = reg->Remove("b-app");
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->Namespace, "b-app");
  EXPECT_FALSE(reg->Default());  // nobody is promoted
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"a-app", "notes"}));
}

TEST_F(RegistryTest, ArgumentAndExistenceErrors) {
  auto reg = load();
  ASSERT_TRUE(reg);
  ASSERT_TRUE(reg->Add(app("notes")));
  Metadata noNs = app("x");
  noNs.Namespace.clear();
  Metadata noToken = app("x");
  noToken.AppToken.clear();
  EXPECT_EQ(reg->Add(noNs).error().Message(), "namespace is required");
  EXPECT_EQ(reg->Add(noToken).error().Message(), "app token is required");
  // Namespace x is not installed either, so this shows the argument check running before the
  // lookup.
  EXPECT_EQ(reg->Update(noToken).error().Message(), "app token is required");
  EXPECT_EQ(reg->Add(app("notes")).error().Message(), "app with namespace notes already installed");
  EXPECT_EQ(reg->Update(app("tasks")).error().Message(), "app tasks not found");
  EXPECT_EQ(reg->Remove("Notes").error().Message(), "app Notes not found");
  EXPECT_EQ(reg->SetDefault("").error().Message(), "namespace is required");
  EXPECT_EQ(reg->SetDefault("tasks").error().Message(), "app tasks not found");

  // The empty element in the middle is skipped, and the second "a" triggers the error.
  const std::vector<std::optional<Metadata>> dup = {app("a"), std::nullopt, app("a")};
  EXPECT_EQ(reg->ReplaceAll(dup).error().Message(), "duplicate app namespace a");
  EXPECT_EQ(reg->ReplaceAll(std::vector<Metadata>{app("a", true), app("b", true)}).error().Message(),
            "multiple default apps configured");
  EXPECT_EQ(namespaces(reg->List()), std::vector<std::string>{"notes"});

  const std::vector<std::optional<Metadata>> next = {std::nullopt, app("z", true), app("c")};
  ASSERT_TRUE(reg->ReplaceAll(next));
  // notes is gone since the new list replaces the old, and c comes before z because the map orders
  // by key.
  EXPECT_EQ(onDisk(), (std::vector<std::string>{"c", "z*"}));
}

TEST_F(RegistryTest, CopiesAreIsolatedAndFileFormIsExact) {
  auto reg = load();
  ASSERT_TRUE(reg);
  Metadata m = app("notes", true);
  m.SchemaVersion = "1.0.0";
  m.Collections = {"items", "tasks"};
  m.HasFrontend = true;
  m.Frontend = FrontendRecord{"Static", "web"};
  m.Source = InstallSource{"remote", "https://h/latest.json", ""};
  ASSERT_TRUE(reg->Add(m));
  // Add stored its own copy, so this change to the caller's object must not show up in the reads
  // below.
  m.AppToken = "changed after add";
  auto got = reg->Get("notes");
  ASSERT_TRUE(got);
  got->AppToken.clear();
  got->Collections.clear();
  EXPECT_EQ(reg->Get("notes")->AppToken, "tok-notes");
  EXPECT_EQ(reg->Get("notes")->Collections.size(), 2u);
  // The source has an empty Path, so no path key appears in it. The text also pins key order and
  // indentation.
  EXPECT_EQ(file(), R"([
  {
    "name": "notes",
    "appVersion": "1.0.0",
    "schemaVersion": "1.0.0",
    "path": "apps/notes",
    "namespace": "notes",
    "default": true,
    "collections": [
      "items",
      "tasks"
    ],
    "hasFrontend": true,
    "frontend": {
      "type": "Static",
      "path": "web"
    },
    "source": {
      "type": "remote",
      "url": "https://h/latest.json"
    },
    "appToken": "tok-notes"
  }
])");
  // A reload reads back what was written.
  auto again = LoadRegistry(dir_);
  ASSERT_TRUE(again);
  // Metadata declares no equality operator, so the encoded texts are compared instead.
  EXPECT_EQ(EncodeMetadata(*(*again)->Get("notes")), EncodeMetadata(*reg->Get("notes")));
}

}  // namespace
}  // namespace palimor::apps
