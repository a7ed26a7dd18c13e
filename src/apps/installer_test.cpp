/*
 * Runs the installer against folders on disk and a release host the tests publish to, then judges
 * each operation by what it returns and what it leaves behind. A typical test builds a release
 * with publish, publishArchive or localSource, passes the resulting request to installer_, and
 * compares the returned metadata with the installed tree, the schema registry and the app
 * registry. Failure tests also pin the error text, whether a ValidationError can be found in it,
 * and that nothing of the attempt stays. Tests needing other time or size limits, or a forced
 * overlap, replace the fetcher before they install.
 */
#include "apps/installer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "apps/installer_testing.h"

namespace palimor::apps {
namespace {

namespace fs = platform::fs;

using testing::Files;
using testing::manifestJSON;
using testutil::ReleaseHost;
using testing::schemaJSON;

// Adds nothing to the shared fixture; TEST_F uses the class name as the suite name, so this only
// names the suite.
class InstallTest : public testing::InstallerFixture {};

// Several values are there to be changed or dropped by the install: the namespace "ignored" must
// give way to the chosen one, "homepage" must vanish from the installed manifest, and the
// collections are listed out of order because the entry must return them sorted. The capital in
// "Static" must survive as written.
const std::string kNotesManifest = manifestJSON(
    "Notes", "1.2.0",
    R"(,"schemaVersion":"1.0.0","namespace":"ignored","homepage":"https://x",)"
    R"("collections":{"tasks":"schemas/tasks.json","items":"schemas/items.json"},)"
    R"("frontend":{"type":"Static","path":"web"})");

// The two schemas carry different versions, "1" and "7", so a test can tell when a collection was
// registered with the other one's file.
Files notesFiles() {
  return {{"app.json", kNotesManifest},
          {"schemas/items.json", schemaJSON("1")},
          {"schemas/tasks.json", schemaJSON("7")},
          {"web/index.html", "<h1>notes</h1>"}};
}

// The request names no namespace, so this follows the default path from the manifest name "Notes"
// to the folder, the schema folder and the registry key "notes".
TEST_F(InstallTest, RemoteReleaseWithoutSourceType) {
  const std::string url = publish("notes", "1.2.0", notesFiles());
  auto r = installer_->Install(remoteRequest(url));
  ASSERT_TRUE(r) << r.error().Message();

  EXPECT_EQ(r->Namespace, "notes");  // lower-cased manifest name
  EXPECT_EQ(r->Name, "Notes");
  EXPECT_EQ(r->AppVersion, "1.2.0");
  EXPECT_EQ(r->SchemaVersion, "1.0.0");
  EXPECT_EQ(r->Path, fs::Join(appsDir_, "notes"));
  EXPECT_EQ(r->Collections, (std::vector<std::string>{"items", "tasks"}));
  EXPECT_EQ(r->AppToken.size(), 43u);
  ASSERT_TRUE(r->Source);
  EXPECT_EQ(r->Source->Type, "remote");
  ASSERT_TRUE(r->HasFrontend && r->Frontend);
  EXPECT_EQ(r->Frontend->Type, "Static");
  // Comparing the encoded forms checks every encoded field at once: the registry must hold exactly
  // what the caller was given.
  EXPECT_EQ(EncodeMetadata(*registry_->Get("notes")), EncodeMetadata(*r));

  // The installed manifest carries the chosen namespace and only known keys.
  auto installed = LoadManifest(fs::Join(r->Path, "app.json"));
  ASSERT_TRUE(installed);
  EXPECT_EQ(installed->Namespace, "notes");
  EXPECT_EQ(read(fs::Join(r->Path, "app.json")).find("homepage"), std::string::npos);
  EXPECT_EQ(read(fs::Join(r->Path, "web/index.html")), "<h1>notes</h1>");
  // Schema files are renamed on install: the release's schemas/items.json becomes
  // items.schema.json, named after its collection and placed in the namespace's own folder.
  EXPECT_EQ(read(fs::Join(schemasDir_, "notes/items.schema.json")), schemaJSON("1"));
  EXPECT_EQ(schemaRegistry_->Version("notes", "items"), "1");
  EXPECT_EQ(schemaRegistry_->Version("notes", "tasks"), "7");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(InstallTest, InstalledTreeIsTheCopiedFormOfTheRelease) {
  // Modes are not carried over and a top-level ".git" stays behind, whether
  // the fetched tree is moved into place or copied.
  using platform::archive::testing::BuildTar;
  // In tar, type '5' is a directory and '0' a regular file. The leading tools-1.0.0/ folder is not
  // part of the installed tree, so bin/run.sh ends up directly under the app's path. The modes
  // 0755 and 0600 lie on either side of the expected 0644, so neither could pass by being carried
  // over.
  const std::string url = publishArchive(
      "tools", "1.0.0",
      BuildTar({{"tools-1.0.0/", '5'},
                {"tools-1.0.0/app.json", '0', manifestJSON("tools", "1.0.0")},
                {"tools-1.0.0/bin/run.sh", '0', "#!/bin/sh\n", 0755},
                {"tools-1.0.0/secret.txt", '0', "s", 0600},
                {"tools-1.0.0/.git/config", '0', "[core]"},
                {"tools-1.0.0/web/.git/keep", '0', "k"}}));
  // umask can only be read by setting it, so the mask is set to an arbitrary value and put back at
  // once. It belongs to the whole process, so files created by another thread between the two
  // calls would get the wrong mode.
  const mode_t mask = ::umask(022);
  ::umask(mask);
  auto r = installer_->Install(remoteRequest(url));
  ASSERT_TRUE(r) << r.error().Message();
  // st starts zeroed, so a missing file reports its name through the failed expectation and then
  // yields mode 0 instead of an indeterminate value.
  auto mode = [&](const std::string& rel) {
    struct stat st {};
    EXPECT_EQ(::stat(fs::Join(r->Path, rel).c_str(), &st), 0) << rel;
    return st.st_mode & 07777;
  };
  // The expected mode depends on the machine's mask: with 022 it is 0644, with 077 it is 0600.
  // Both the executable and the private file must come out the same.
  EXPECT_EQ(mode("bin/run.sh"), 0644u & ~mask);
  EXPECT_EQ(mode("secret.txt"), 0644u & ~mask);
  EXPECT_FALSE(fs::Exists(fs::Join(r->Path, ".git")));
  // Only the top-level .git is left out; a folder of that name deeper in the tree is app content
  // and must be kept.
  EXPECT_EQ(read(fs::Join(r->Path, "web/.git/keep")), "k");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(InstallTest, LocalFolderWithLinksInstallsThemAsLinks) {
  // The manifest's frontend path "web" is no folder in the source but the link made below, so the
  // frontend check has to accept a link that stays inside the app.
  const std::string src = localSource(
      "linked", {{"app.json", manifestJSON("linked", "1.0.0", R"(,"frontend":{"type":"static","path":"web"})")},
                 {"site/index.html", "<h1>linked</h1>"}});
  ASSERT_EQ(::symlink("site", fs::Join(src, "web").c_str()), 0);
  // The target does not exist but would lie inside the folder, so it must not make the install
  // fail.
  ASSERT_EQ(::symlink("site/gone.html", fs::Join(src, "dangling").c_str()), 0);
  auto r = installer_->Install(localRequest(src));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(read(fs::Join(r->Path, "web/index.html")), "<h1>linked</h1>");
  // lstat looks at the link itself, where stat would follow it and report the folder "site".
  // Reading through web/index.html alone could not tell a link from a copied folder.
  struct stat st {};
  ASSERT_EQ(::lstat(fs::Join(r->Path, "web").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  // A link leaving the folder is named in the refusal, and nothing stays.
  ASSERT_EQ(::symlink("/etc", fs::Join(src, "etc").c_str()), 0);
  // A namespace of its own is needed: "linked" is taken by the install above, and the refusal must
  // come from the link and not from that.
  auto refused = installer_->Install(localRequest(src, "linked-out"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "fetch repo: symbolic link \"etc\" points outside the app folder: \"/etc\"");
  EXPECT_TRUE(FindValidationError(refused.error()));
  expectNothingLeft("linked-out");
}

TEST_F(InstallTest, NamespaceChoice) {
  struct Case {
    const char* name;
    std::string requestNs;
    std::string manifest;
    std::string wantNs;   // on success
    std::string wantErr;  // on failure
  };
  // The request's namespace goes first, then defaultNamespace, then the manifest name. Trimming
  // and lower-casing come before the check, which is why "My_App" is refused as "my_app" and "My
  // Notes" as "my notes". The two successful cases must stay ahead of the refused ones, because
  // the refused ones count on their folders being there.
  const std::vector<Case> cases = {
      {"request wins, trimmed and lower-cased", "  Notes ", manifestJSON("x", "1.0.0", R"(,"defaultNamespace":"d")"),
       "notes", ""},
      {"defaultNamespace next", "", manifestJSON("x", "1.0.0", R"(,"defaultNamespace":" Dflt ")"), "dflt", ""},
      {"bad defaultNamespace", "", manifestJSON("x", "1.0.0", R"(,"defaultNamespace":"My_App")"), "",
       "invalid namespace \"my_app\""},
      {"name with a blank", "", manifestJSON("My Notes", "1.0.0"), "", "invalid namespace \"my notes\""},
      {"slash in request", "../evil", manifestJSON("x", "1.0.0"), "", "invalid namespace \"../evil\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = localSource(c.name, {{"app.json", c.manifest}});
    auto r = installer_->Install(localRequest(src, c.requestNs));
    if (c.wantErr.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Namespace, c.wantNs);
      EXPECT_TRUE(fs::IsDir(fs::Join(appsDir_, c.wantNs)));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantErr);
      EXPECT_TRUE(r.error().Is(Kind::Validation));
      // The exact listing holds only the registry file and the folders of the two earlier
      // successes, so any folder made for a refused name would show up here.
      EXPECT_EQ(names(appsDir_), (std::vector<std::string>{"apps.json", "dflt", "notes"}));
    }
  }
}

TEST_F(InstallTest, RefusedRequestsLeaveNothingBehind) {
  // Slightly over 1 MiB (1048576 bytes): 13 characters of opening, 1048586 of value and 2 of
  // closing make 1048601. The text is well-formed JSON, so the decode error expected below can
  // only come from its size.
  const std::string big = R"({"download":")" + std::string((1 << 20) + 10, 'a') + R"("})";
  platform::client::Options o;
  o.timeout = std::chrono::seconds(5);
  // Small limits keep the oversized archives cheap to build: at most 1048576 unpacked bytes and 50
  // entries, the numbers that reappear in the last two expected errors.
  installer_->SetFetcher(NewArchiveFetcher(std::make_shared<const platform::client::Client>(o), {1 << 20, 50}));
  // setup is a function so that each release is published only when its case runs. Only the start
  // of the message is compared, since the rest may be detail from a parser or the transport.
  // validation says whether the error must count as the caller's fault.
  struct Case {
    const char* name;
    std::function<std::string()> setup;  // returns the metadata URL
    std::string wantPrefix;
    bool validation;
  };
  using platform::archive::testing::BuildTar;
  using platform::archive::testing::TarEntry;
  // Bad manifests, bad schemas and exceeded unpacking limits must carry a ValidationError.
  // Unsupported or escaping archive entries, and metadata or archives that cannot be read, must
  // fail without one.
  const std::vector<Case> cases = {
      {"escaping entry",
       [&] {
         return publishArchive("evil", "1.0.0",
                               BuildTar({{"evil/", '5'},
                                         {"evil/app.json", '0', manifestJSON("evil", "1.0.0")},
                                         {"evil/../../../outside.txt", '0', "x"}}));
       },
       "fetch repo: archive entry \"evil/../../../outside.txt\" escapes destination", false},
      {"symbolic link",
       [&] {
         // Type '2' is a symbolic link. Here it is refused as an entry type, whereas a link in a
         // local source folder is installed as long as it stays inside.
         return publishArchive("evil", "1.0.1",
                               BuildTar({{"evil/", '5'},
                                         {"evil/app.json", '0', manifestJSON("evil", "1.0.0")},
                                         {"evil/web", '2', "", 0777, "/etc"}}));
       },
       "fetch repo: unsupported archive entry \"evil/web\"", false},
      {"device",
       [&] {
         return publishArchive("evil", "1.0.2",
                               BuildTar({{"evil/", '5'},
                                         {"evil/app.json", '0', manifestJSON("evil", "1.0.0")},
                                         {"evil/null", '3', "", 0666, ""}}));
       },
       "fetch repo: unsupported archive entry \"evil/null\"", false},
      {"collection name leaving the schemas folder",
       [&] {
         // The collection name becomes part of the schema's file name, so a name such as "../../x"
         // would place the file outside the schemas folder.
         return publish("evil", "1.0.3",
                        {{"app.json", manifestJSON("evil", "1.0.0",
                                                   R"(,"schemaVersion":"1.0.0","collections":{"../../x":"s.json"})")},
                         {"s.json", schemaJSON("1")}});
       },
       "collection name \"../../x\"", true},
      {"schema path leaving the app",
       [&] {
         return publish("evil", "1.0.4", {{"app.json", manifestJSON("evil", "1.0.0",
                                                                    R"(,"schemaVersion":"1.0.0","collections":{"items":"../../../../etc/passwd"})")}});
       },
       "schema path for collection items", true},
      {"static frontend leaving the app",
       [&] {
         return publish("evil", "1.0.5",
                        {{"app.json", manifestJSON("evil", "1.0.0", R"(,"frontend":{"type":"static","path":"/"})")}});
       },
       "static frontend path must stay inside the app directory", true},
      {"no manifest", [&] { return publish("evil", "1.0.6", {{"readme", "x"}}); }, "read manifest: ", true},
      {"metadata over 1 MiB",
       [&] {
         host_.Set("/evil/big.json", {200, big});
         return host_.URL("/evil/big.json");
       },
       "fetch repo: parse release metadata: decode metadata: ", false},
      {"metadata 404",
       [&] { return host_.URL("/evil/missing.json"); },
       "fetch repo: download release metadata: unexpected status 404", false},
      {"cut archive",
       [&] {
         // The 300000 byte blob stays well under the byte limit, so the failure has to come from
         // the transfer being cut and not from the limit.
         return publishArchive("evil", "1.0.7",
                               BuildTar({{"evil/", '5'},
                                         {"evil/app.json", '0', manifestJSON("evil", "1.0.0")},
                                         {"evil/blob", '0', std::string(300000, 'b')}}),
                               ReleaseHost::Mode::Cut);
       },
       "fetch repo: read archive: ", false},
      {"bad schema json",
       [&] {
         return publish("evil", "1.0.8",
                        {{"app.json", manifestJSON("evil", "1.0.0",
                                                   R"(,"schemaVersion":"1.0.0","collections":{"items":"s.json"})")},
                         {"s.json", "{not json"}});
       },
       "validate schema for items: compile schema: ", true},
      {"archive unpacking past the byte limit",
       [&] {
         // One byte over the limit: 1048576 is allowed, and this file alone has 1048577.
         return publishArchive("evil", "1.0.9",
                               BuildTar({{"evil/", '5'},
                                         {"evil/app.json", '0', manifestJSON("evil", "1.0.0")},
                                         {"evil/zeros", '0', std::string((1 << 20) + 1, '\0')}}));
       },
       "fetch repo: archive unpacks to more than 1048576 bytes", true},
      {"archive with too many entries",
       [&] {
         // The folder, the manifest and 60 small files make 62 entries, over the limit of 50 while
         // staying far below the byte limit.
         std::vector<TarEntry> entries = {{"evil/", '5'}, {"evil/app.json", '0', manifestJSON("evil", "1.0.0")}};
         for (int i = 0; i < 60; ++i) entries.push_back({"evil/f" + std::to_string(i), '0', "x"});
         return publishArchive("evil", "1.0.10", BuildTar(entries));
       },
       "fetch repo: archive holds more than 50 entries", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = installer_->Install(remoteRequest(c.setup()));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(c.wantPrefix)) << r.error().Message();
    // The conversion from shared_ptr to bool is explicit, so the cast is needed before comparing
    // it with the expected flag.
    EXPECT_EQ(static_cast<bool>(FindValidationError(r.error())), c.validation) << r.error().Message();
    // Every case installs under the same namespace, so this runs inside the loop: leftovers are
    // blamed on the case that made them and cannot disturb the next.
    expectNothingLeft("evil");
    EXPECT_FALSE(fs::Exists(fs::Join(home_, "outside.txt")));
  }
}

// The client's timeout is cut to 700 ms so that the slowly served archive runs into it without
// making the test long.
TEST_F(InstallTest, SlowDownloadTimesOutAndLeavesNothing) {
  platform::client::Options o;
  o.timeout = std::chrono::milliseconds(700);
  installer_->SetFetcher(NewArchiveFetcher(std::make_shared<const platform::client::Client>(o)));
  const std::string url =
      publishArchive("slow", "1.0.0",
                     platform::archive::testing::BuildTar({{"slow/", '5'}, {"slow/app.json", '0', manifestJSON("slow", "1.0.0")}}),
                     ReleaseHost::Mode::Slow);
  auto r = installer_->Install(remoteRequest(url));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("fetch repo: ")) << r.error().Message();
  // The kind must survive the "fetch repo: " wrapping, so that callers can still tell a timeout
  // from other fetch failures.
  EXPECT_TRUE(r.error().Is(Kind::Timeout)) << r.error().Message();
  expectNothingLeft("slow");
}

// Two separate guards are tested: first a namespace that is already registered, then a folder that
// exists on disk without any registry entry.
TEST_F(InstallTest, TakenNamespaceOrFolder) {
  const std::string src = localSource("notes", notesFiles());
  ASSERT_TRUE(installer_->Install(localRequest(src)));
  auto again = installer_->Install(localRequest(src));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "app with namespace notes already exists");
  ASSERT_TRUE(FindValidationError(again.error()));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});

  // This folder was not made by the installer. The install must refuse it, and undoing the failed
  // attempt must not delete or overwrite what is in it.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(appsDir_, "tasks")));
  ASSERT_TRUE(fs::WriteFile(fs::Join(appsDir_, "tasks/keep.txt"), "mine", 0644));
  auto leftover = installer_->Install(localRequest(src, "tasks"));
  ASSERT_FALSE(leftover);
  EXPECT_EQ(leftover.error().Message(), "app directory already exists for tasks");
  EXPECT_EQ(read(fs::Join(appsDir_, "tasks/keep.txt")), "mine");
  EXPECT_FALSE(fs::Exists(fs::Join(schemasDir_, "tasks")));
}

TEST_F(InstallTest, FrontendTypesAndOverride) {
  struct Case {
    const char* name;
    std::string manifestFrontend;
    std::optional<ManifestFrontend> override;
    bool wantFrontend;
    std::string wantErr;
  };
  // An unknown frontend type is dropped without an error, while a bad override is refused. The
  // sources hold only app.json, so the successful "web" override also shows that the frontend
  // folder need not exist at install time. The upper-case "REVERSE-PROXY" must be recognised too.
  const std::vector<Case> cases = {
      {"unknown type dropped", R"(,"frontend":{"type":"spa","path":"web"})", std::nullopt, false, ""},
      {"proxy kept", R"(,"frontend":{"type":"REVERSE-PROXY","path":"http://127.0.0.1:5173"})", std::nullopt, true, ""},
      {"override replaces", "", ManifestFrontend{"static", "web"}, true, ""},
      {"bad override", "", ManifestFrontend{"static", ""}, false,
       "frontend override: frontend path is required when frontend block is present"},
      {"escaping override", "", ManifestFrontend{"static", "../../.."}, false,
       "frontend override: static frontend path must stay inside the app directory"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own namespace, app0 to app4, so an earlier success cannot make a later
    // case fail as already taken.
    const std::string ns = "app" + std::to_string(n++);
    const std::string src = localSource(ns, {{"app.json", manifestJSON(ns, "1.0.0", c.manifestFrontend)}});
    InstallRequest req = localRequest(src);
    req.Frontend = c.override;
    auto r = installer_->Install(req);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantErr);
      EXPECT_TRUE(FindValidationError(r.error()));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->HasFrontend, c.wantFrontend);
    EXPECT_EQ(r->Frontend.has_value(), c.wantFrontend);
    EXPECT_EQ(EncodeMetadata(*r).find("\"frontend\""), c.wantFrontend ? EncodeMetadata(*r).find("\"frontend\"")
                                                                       : std::string::npos);
    EXPECT_FALSE(fs::Exists(fs::Join(schemasDir_, ns)));  // no collections, no schema folder
  }
}

TEST_F(InstallTest, FailedSecondRegistrationRollsEverythingBack) {
  // "true" compiles as a schema but the registry only takes objects, so the
  // second collection fails at registration, after the first one succeeded.
  const std::string src = localSource(
      "notes", {{"app.json", manifestJSON("notes", "1.0.0",
                                          R"(,"schemaVersion":"1.0.0","collections":{"a":"a.json","b":"b.json"})")},
                {"a.json", schemaJSON("1")},
                {"b.json", "true"}});
  auto r = installer_->Install(localRequest(src));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("register schema b: ")) << r.error().Message();
  // Both files passed schema validation, so a refusal by the registry is not reported as the
  // caller's error, unlike the unparsable schema in the refused requests.
  EXPECT_FALSE(FindValidationError(r.error()));
  // The first collection had been registered by then, so the rollback has to take it out again.
  // The empty version and the failing Validate call check this in two ways.
  EXPECT_EQ(schemaRegistry_->Version("notes", "a"), "");
  EXPECT_FALSE(schemaRegistry_->Validate("notes", "a", platform::json::Object{}));
  expectNothingLeft("notes");
}

TEST_F(InstallTest, ValidationErrorIsFoundThroughWrapping) {
  InstallRequest req;
  // The empty URL is refused before anything is fetched, which gives a validation error without
  // needing a release.
  req.Source = InstallSource{"remote", "", ""};
  auto r = installer_->Install(req);
  ASSERT_FALSE(r);
  // Two layers of context are added as callers further up would do. The payload must still be
  // found, with its own text free of the added prefixes, and the kind must still read as
  // Validation.
  const Error outer = r.error().Wrap("install app").Wrap("apply system snapshot");
  auto v = FindValidationError(outer);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Message(), "source.url is required for remote source");
  EXPECT_TRUE(outer.Is(Kind::Validation));
}

// Lets both installs fetch before either goes on, so they really overlap.
class gateFetcher : public SourceFetcher {
 public:
  explicit gateFetcher(std::shared_ptr<const SourceFetcher> inner) : inner_(std::move(inner)) {}
  // Fetches first and waits afterwards, so both callers hold a complete download when they are let
  // go. The inner result is returned unchanged, a failure included. The method is const, which is
  // why the lock, the condition and the counter are mutable.
  Result<void> Fetch(const InstallSource& s, const std::string& dest) const override {
    auto r = inner_->Fetch(s, dest);
    std::unique_lock lock(mu_);
    ++arrived_;
    cv_.notify_all();
    // The wait is bounded so that a second fetch that never comes slows the test by five seconds
    // instead of hanging it. The counter is never reset, so once two callers have arrived any
    // later fetch passes straight through.
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return arrived_ >= 2; });
    return r;
  }

 private:
  std::shared_ptr<const SourceFetcher> inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  mutable int arrived_ = 0;
};

// Both installs fetch before either can finish, so the loser finds the namespace taken only after
// doing its own work, and its cleanup runs beside the winner's files. The cleanup must touch only
// what the loser made.
TEST_F(InstallTest, OverlappingInstallsOfOneNamespaceNeverRemoveTheWinnersFiles) {
  Files files = notesFiles();
  // The extra files make the tree larger, giving the two installs more time to collide and a
  // partial removal more chance to show.
  for (int i = 0; i < 200; ++i) files["web/f" + std::to_string(i) + ".txt"] = std::string(2000, 'w');
  const std::string src = localSource("notes", files);
  installer_->SetFetcher(std::make_shared<gateFetcher>(NewArchiveFetcher(nullptr)));
  // Both start as failures, so a result that was never stored could not pass for a win. Each
  // thread writes only its own variable and both are joined before the reads, so no lock is
  // needed.
  Result<Metadata> a = Fail(Error::New("unset"));
  Result<Metadata> b = Fail(Error::New("unset"));
  std::thread ta([&] { a = installer_->Install(localRequest(src)); });
  std::thread tb([&] { b = installer_->Install(localRequest(src)); });
  ta.join();
  tb.join();
  // Exactly one must succeed; which one is left open, since that depends on scheduling.
  ASSERT_NE(a.has_value(), b.has_value());
  const Result<Metadata>& loser = a ? b : a;
  EXPECT_EQ(loser.error().Message(), "app with namespace notes already exists");
  // The winner's install is whole.
  auto names = this->names(fs::Join(appsDir_, "notes/web"));
  // The 200 generated files plus index.html; a lower count would mean the loser removed some of
  // the winner's files.
  EXPECT_EQ(names.size(), 201u);
  EXPECT_TRUE(LoadManifest(fs::Join(appsDir_, "notes/app.json")));
  EXPECT_EQ(read(fs::Join(schemasDir_, "notes/items.schema.json")), schemaJSON("1"));
  EXPECT_EQ(schemaRegistry_->Version("notes", "tasks"), "7");
  EXPECT_TRUE(registry_->Get("notes"));
}

TEST_F(InstallTest, Uninstall) {
  const std::string src = localSource("notes", notesFiles());
  ASSERT_TRUE(installer_->Install(localRequest(src)));
  // Install lower-cases the namespace it is asked for, but Uninstall matches it exactly, so
  // "Notes" does not find "notes". The refusal must also leave the app in place for the successful
  // call below.
  auto wrongCase = installer_->Uninstall("Notes");
  ASSERT_FALSE(wrongCase);
  EXPECT_EQ(wrongCase.error().Message(), "app Notes not found");
  EXPECT_TRUE(FindValidationError(wrongCase.error()));

  // The removed entry is returned, while the folders, the schemas and the registry entry must all
  // be gone.
  auto r = installer_->Uninstall("notes");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Namespace, "notes");
  EXPECT_FALSE(fs::Exists(fs::Join(appsDir_, "notes")));
  EXPECT_FALSE(fs::Exists(fs::Join(schemasDir_, "notes")));
  EXPECT_EQ(schemaRegistry_->Version("notes", "items"), "");
  EXPECT_FALSE(registry_->Get("notes"));
  // Installing again works: nothing of the old install is in the way.
  EXPECT_TRUE(installer_->Install(localRequest(src)));
}

TEST(NewInstaller, ArgumentChecks) {
  // Both registries are null here as well, so this also fixes the order of the checks: the
  // directories are reported first.
  EXPECT_EQ(NewInstaller("", "s", nullptr, nullptr).error().Message(), "apps and schemas directories are required");
  EXPECT_EQ(NewInstaller("a", "s", nullptr, nullptr).error().Message(), "registry and schema registry are required");
}

}  // namespace
}  // namespace palimor::apps
