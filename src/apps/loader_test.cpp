/*
 * Installs real apps through the installer, damages their files or registry entries, and checks
 * what the loader then reports. Each test gets its own temporary home from the fixture, and
 * install builds a source folder that passes every check, so a later failure comes from the damage
 * alone. The last test follows the registry's unavailable mark through list replacement, uninstall
 * and update.
 */
#include "apps/loader.h"

#include <gtest/gtest.h>

#include "apps/installer_testing.h"

namespace palimor::apps {
namespace {

namespace fs = platform::fs;

using testing::manifestJSON;
using testing::schemaJSON;

// Adds to the installer fixture a ready-made app with one collection and a frontend, and a
// shortcut for running the check.
class VerifyTest : public testing::InstallerFixture {
 protected:
  // The frontend text is pasted into the manifest object after other members, so it has to begin
  // with a comma. A failed install is recorded as a test failure and yields an empty Metadata,
  // which lets the caller run on.
  Metadata install(const std::string& ns, const std::string& frontend = R"(,"frontend":{"type":"static","path":"web"})") {
    const std::string src = localSource(
        ns, {{"app.json", manifestJSON(ns, "1.0.0", R"(,"schemaVersion":"1.0.0","collections":{"items":"s/items.json"})" +
                                                        frontend)},
             {"s/items.json", schemaJSON("1")},
             {"web/index.html", "hi"}});
    auto r = installer_->Install(localRequest(src));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : Metadata{};
  }
  // A new Loader on each call reads the registry as it stands at that moment.
  Result<void> verify() { return Loader(registry_.get()).Verify(); }
};

// The proxy app shows that its upstream URL is neither requested nor looked up as a folder.
TEST_F(VerifyTest, EmptyAndHealthyRegistriesPass) {
  EXPECT_TRUE(verify());
  install("notes");
  install("proxy", R"(,"frontend":{"type":"reverse-proxy","path":"http://127.0.0.1:1"})");  // upstream down
  auto r = verify();
  EXPECT_TRUE(r) << r.error().Message();
}

// Each case breaks one thing in a healthy app and expects the message for exactly that problem.
TEST_F(VerifyTest, FailureMessages) {
  struct Case {
    const char* name;
    std::function<void(const Metadata&)> breakIt;
    std::function<std::string(const Metadata&)> want;  // exact, or a prefix when it ends in ": "
  };
  const std::vector<Case> cases = {
      {"manifest deleted", [](const Metadata& m) { (void)fs::RemoveAll(fs::Join(m.Path, "app.json")); },
       [](const Metadata&) { return std::string("load manifest for notes: read manifest: "); }},
      {"appVersion edited",
       [](const Metadata& m) {
         (void)fs::WriteFile(fs::Join(m.Path, "app.json"), manifestJSON("notes", "one"), 0644);
       },
       [](const Metadata&) {
         return std::string("load manifest for notes: manifest appVersion must be semver (x.y.z): one");
       }},
      {"other namespace",
       [](const Metadata& m) {
         (void)fs::WriteFile(fs::Join(m.Path, "app.json"), manifestJSON("notes", "1.0.0", R"(,"namespace":"tasks")"),
                             0644);
       },
       [](const Metadata& m) {
         return "manifest " + fs::Join(m.Path, "app.json") + " namespace tasks does not match metadata notes";
       }},
      {"schema file deleted", [](const Metadata& m) { (void)fs::RemoveAll(fs::Join(m.Path, "s/items.json")); },
       [](const Metadata&) { return std::string("schema for notes/items missing: "); }},
      {"static folder is a file",
       [](const Metadata& m) {
         (void)fs::RemoveAll(fs::Join(m.Path, "web"));
         (void)fs::WriteFile(fs::Join(m.Path, "web"), "x", 0644);
       },
       [](const Metadata&) { return std::string("frontend path for notes is not a directory"); }},
      {"static folder missing", [](const Metadata& m) { (void)fs::RemoveAll(fs::Join(m.Path, "web")); },
       [](const Metadata&) { return std::string("frontend for notes missing: "); }},
      {"hand-edited frontend type",
       [&](const Metadata& m) {
         // The type is changed in the registry entry rather than in app.json, because the loader
         // takes the frontend from the entry and the manifest only for namespace and collections.
         Metadata e = m;
         e.Frontend->Type = "spa";
         // A failed ASSERT here leaves only the lambda; the loop then goes on to verify.
         ASSERT_TRUE(registry_->Update(e));
       },
       [](const Metadata&) { return std::string("unsupported frontend type spa for notes"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The previous case left a damaged app behind, so it is removed and the next case starts from
    // a fresh install. The first round finds nothing to remove.
    if (registry_->Get("notes")) {
      ASSERT_TRUE(installer_->Uninstall("notes"));
    }
    const Metadata m = install("notes");
    c.breakIt(m);
    auto r = verify();
    ASSERT_FALSE(r);
    const std::string want = c.want(m);
    // The text after such a prefix holds the path and the system's own wording, so only the start
    // is compared. The NotExist kind must also survive the wrapping, so that callers can test for
    // it.
    if (want.ends_with(": ")) {
      EXPECT_TRUE(r.error().Message().starts_with(want)) << r.error().Message();
      EXPECT_TRUE(r.error().Is(Kind::NotExist)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), want);
    }
  }
}

// Makes three changes that must not count as damage, and verifies once at the end with all of them
// in place.
TEST_F(VerifyTest, WhatIsNotExamined) {
  const Metadata m = install("notes");
  // A namespace differing only in letter case passes.
  ASSERT_TRUE(fs::WriteFile(fs::Join(m.Path, "app.json"),
                            manifestJSON("notes", "1.0.0",
                                         R"(,"namespace":"Notes","schemaVersion":"1.0.0","collections":{"items":"s/items.json"},"frontend":{"type":"static","path":"web"})"),
                            0644));
  // The copy under the schemas folder is not this check's business.
  ASSERT_TRUE(fs::RemoveAll(fs::Join(schemasDir_, "notes")));
  // No frontend check without hasFrontend, even with a record.
  Metadata e = m;
  // The record is given an unsupported type and a missing path, either of which would fail if it
  // were examined.
  e.HasFrontend = false;
  e.Frontend = FrontendRecord{"spa", "nowhere"};
  ASSERT_TRUE(registry_->Update(e));
  auto r = verify();
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(VerifyTest, EveryBrokenAppIsReportedAndTheFirstByVerify) {
  // b-app is installed before a-app, so the expected order can only come from the namespaces, not
  // from the time of installation.
  const Metadata b = install("b-app");
  const Metadata a = install("a-app");
  install("c-app");
  ASSERT_TRUE(fs::RemoveAll(fs::Join(b.Path, "app.json")));
  ASSERT_TRUE(fs::RemoveAll(fs::Join(a.Path, "web")));
  auto r = verify();
  ASSERT_FALSE(r);
  // Two apps are broken in different ways; Verify gives the problem of a-app, the first by name.
  EXPECT_TRUE(r.error().Message().starts_with("frontend for a-app missing: ")) << r.error().Message();

  auto broken = Loader(registry_.get()).VerifyEach();
  // c-app is whole and must not appear in the list.
  ASSERT_EQ(broken.size(), 2u);
  EXPECT_EQ(broken[0].Namespace, "a-app");
  EXPECT_EQ(broken[1].Namespace, "b-app");
  EXPECT_TRUE(broken[1].Problem.Message().starts_with("load manifest for b-app: ")) << broken[1].Problem.Message();
}

// The mark has to end when the app's files are replaced or removed, and not before.
TEST_F(VerifyTest, UnavailableMarkLastsUntilTheAppIsWholeAgain) {
  install("notes");
  registry_->MarkUnavailable("notes");
  registry_->MarkUnavailable("ghost");  // not installed: nothing to mark
  EXPECT_TRUE(registry_->IsUnavailable("notes"));
  EXPECT_FALSE(registry_->IsUnavailable("ghost"));
  // Replacing the list keeps the mark of an app still listed (its files
  // did not change) and drops it with the app.
  ASSERT_TRUE(registry_->ReplaceAll(registry_->List()));
  EXPECT_TRUE(registry_->IsUnavailable("notes"));
  ASSERT_TRUE(installer_->Uninstall("notes"));
  EXPECT_FALSE(registry_->IsUnavailable("notes"));
  // Installed and marked again, so that the update below is what clears the mark, not the
  // uninstall above.
  install("notes");
  registry_->MarkUnavailable("notes");
  ASSERT_TRUE(installer_->Update("notes", UpdateRequest{}));
  EXPECT_FALSE(registry_->IsUnavailable("notes"));
}

}  // namespace
}  // namespace palimor::apps
