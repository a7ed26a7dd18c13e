/*
 * Exercises source checking, the remote download and the local folder copy from end to end. The
 * remote tests set routes on a loopback host, run the real client against it and compare the error
 * text or the unpacked files. The copy tests build a small tree in a temporary folder and inspect
 * what arrives on the other side. Each fixture makes its own temporary folder and removes it
 * afterwards, so tests share no files. Many checks compare exact messages, so rewording an error
 * or changing the order of its prefixes breaks them.
 */
#include "apps/source.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "testutil/release_host.h"
#include "platform/archive/tar_builder_testing.h"
#include "platform/fs/fs.h"

namespace palimor::apps {
namespace {

namespace fs = platform::fs;
using platform::archive::testing::BuildTar;
using testutil::ReleaseHost;

std::shared_ptr<const platform::client::Client> clientWithTimeout(std::chrono::milliseconds t) {
  platform::client::Options o;
  o.timeout = t;
  return std::make_shared<const platform::client::Client>(o);
}

// The fields are filled by position: type, URL, path.
InstallSource remote(std::string url) { return InstallSource{"remote", std::move(url), ""}; }

// A body that breaks off after the headers fails inside the unpacker, which
// names the step it was at; the transfer's error stays the cause.
bool fromUnpacker(const std::string& m) {
  // The step depends on how many bytes came through before the break, so each of these three
  // prefixes is accepted.
  return m.starts_with("gzip reader: ") || m.starts_with("read archive: ") || m.starts_with("write file ");
}

// The table pins both the rules and their exact wording. Type names are case-sensitive, and only
// the field that belongs to the type is looked at: a local source ignores its URL, a remote one
// its path.
TEST(InstallSourceValidate, Rules) {
  struct Case {
    const char* name;
    InstallSource src;
    const char* want;  // "" = valid
  };
  const Case cases[] = {
      {"no type", {"", "https://h/x", ""}, "source type is required"},
      {"capital type", {"LOCAL", "", "/tmp"}, "unsupported source type \"LOCAL\""},
      {"local ok", {"local", "", "/srv/app"}, ""},
      {"local blank path", {"local", "https://h/", "   "}, "source.path is required for local source"},
      {"remote ok", {"remote", "https://example.test/app.json", ""}, ""},
      {"remote empty url", {"remote", "", "/x"}, "source.url is required for remote source"},
      {"remote ftp", {"remote", "ftp://example.test/a.json", ""}, "source.url: unsupported url scheme ftp"},
      {"remote bare host", {"remote", "example.test/a.json", ""}, "source.url: url host is required"},
      {"remote scheme case", {"remote", " HTTP://example.test/a.json ", ""}, ""},
  };
  // Validate() touches neither disk nor network, so the paths and hosts in the table need not
  // exist.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.src.Validate();
    if (*c.want == '\0') {
      EXPECT_TRUE(r) << r.error().Message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // An empty type is an error for Validate(), but normalize() turns it into a remote source.
  InstallSource s;
  s.normalize();
  EXPECT_EQ(s.Type, "remote");
}

TEST(ValidateHTTPURL, Rules) {
  EXPECT_TRUE(validateHTTPURL("//example.test/x"));  // no scheme counts as https
  EXPECT_EQ(validateHTTPURL("  ").error().Message(), "url is required");
  // Three slashes leave the host empty, with "/x" as the path.
  EXPECT_EQ(validateHTTPURL("http:///x").error().Message(), "url host is required");
  // Without "//", the text before the colon is read as a scheme, so a host with a port is refused
  // under this message.
  EXPECT_EQ(validateHTTPURL("localhost:5173").error().Message(), "unsupported url scheme localhost");
  auto bad = validateHTTPURL("http://exa mple.test/");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), R"(parse url: parse "http://exa mple.test/": invalid character " " in host name)");
  // A path with a blank is an ordinary reference.
  EXPECT_TRUE(validateHTTPURL("https://example.test/my app/latest.json"));
}

class RemoteFetchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("", "apps-source-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
    // The five-second limit keeps a test from hanging when a reply never completes.
    fetcher_ = NewArchiveFetcher(clientWithTimeout(std::chrono::seconds(5)));
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }

  void serveRelease(const std::string& archive, ReleaseHost::Mode mode = ReleaseHost::Mode::Normal) {
    // The address of the archive holds a port that is known only at run time, so the document is
    // put together here. The mode applies to the archive alone; the metadata is always sent in
    // full.
    host_.Set("/latest.json", {200, R"({"version":"1.2.0","download":")" + host_.URL("/notes.tar.gz") + R"("})"});
    host_.Set("/notes.tar.gz", {200, archive, mode});
  }

  // A subfolder of dir_, so that an entry climbing one level out would land in dir_, where a test
  // can look for it.
  std::string dest() const { return fs::Join(dir_, "repo"); }

  ReleaseHost host_;
  std::string dir_;
  std::unique_ptr<archiveFetcher> fetcher_;
};

TEST_F(RemoteFetchTest, UnpacksTheReleaseArchive) {
  // In tar, type '5' is a folder and '0' a regular file. The checks below expect the files without
  // "notes-1.2.0/", so the archive's top folder must be dropped on unpacking.
  serveRelease(BuildTar({{"notes-1.2.0/", '5'},
                         {"notes-1.2.0/app.json", '0', R"({"name":"notes"})"},
                         {"notes-1.2.0/web/index.html", '0', "<h1>hi</h1>"}}));
  auto r = fetcher_->Fetch(remote(host_.URL("/latest.json")), dest());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*fs::ReadFile(fs::Join(dest(), "app.json")), R"({"name":"notes"})");
  EXPECT_EQ(*fs::ReadFile(fs::Join(dest(), "web/index.html")), "<h1>hi</h1>");
}

TEST_F(RemoteFetchTest, ReleaseMetadataFailures) {
  // Far beyond the 200 bytes read of an error reply, so the transfer is stopped early; the status
  // must still be what gets reported.
  const std::string longBody = "  " + std::string(5000, 'e') + "  ";
  struct Case {
    const char* name;
    ReleaseHost::Route route;
    std::string want;
  };
  // The last two rows show that the download address follows the same rules as the source URL, and
  // that a relative one is not resolved against the address of the document.
  const std::vector<Case> cases = {
      {"404 with a long body", {404, longBody}, "download release metadata: unexpected status 404"},
      {"blank download", {200, R"({"version":"1.0.0","download":"   "})"},
       "parse release metadata: metadata missing download url"},
      {"null document", {200, "null"}, "parse release metadata: metadata missing download url"},
      {"relative download", {200, R"({"version":"1.0.0","download":"notes.tar.gz"})"},
       "invalid download url: url host is required"},
      {"ftp download", {200, R"({"download":"ftp://h/notes.tar.gz"})"}, "invalid download url: unsupported url scheme ftp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_.Set("/latest.json", c.route);
    auto r = fetcher_->Fetch(remote(host_.URL("/latest.json")), dest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // Not JSON, and a document over 1 MiB (cut at the limit): decoding fails.
  for (const std::string& body : {std::string("<html>"), R"({"download":")" + std::string(2 << 20, 'a') + R"("})"}) {
    // In the second body the cut at 1 MiB falls inside the 2 MiB string, so the parser meets a
    // string without an end.
    host_.Set("/latest.json", {200, body});
    auto r = fetcher_->Fetch(remote(host_.URL("/latest.json")), dest());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("parse release metadata: decode metadata: ")) << r.error().Message();
  }
}

TEST_F(RemoteFetchTest, NeverEndingMetadataIsCutAtTheLimit) {
  // With an empty body the host sends blanks without end. Reading stops at 1 MiB, and the blanks
  // then fail as JSON, so the error names decoding and not the cancelled transfer.
  host_.Set("/latest.json", {200, "", ReleaseHost::Mode::Endless});
  auto r = fetchRemoteRelease(fetcher_->client().get(), remote(host_.URL("/latest.json")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("parse release metadata: decode metadata: ")) << r.error().Message();
}

TEST_F(RemoteFetchTest, ReleaseFieldsAndNormalizedDownload) {
  // Covers several rules at once: the unknown field "extra" is ignored, blanks around the address
  // are trimmed and its scheme is lower-cased.
  host_.Set("/latest.json", {200, R"({"version":"2.0.0","notes":"n","published":"today","extra":1,"download":"  HTTP://127.0.0.1:1/a.tar.gz "})"});
  // A null client makes the function create its own. The download address on port 1 is only
  // decoded here, never contacted.
  auto r = fetchRemoteRelease(nullptr, remote(host_.URL("/latest.json")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Version, "2.0.0");
  EXPECT_EQ(r->Notes, "n");
  EXPECT_EQ(r->Published, "today");
  EXPECT_EQ(r->Download, "http://127.0.0.1:1/a.tar.gz");

  // The stored text form is the escaped one.
  host_.Set("/latest.json", {200, R"({"version":"2.0.0","download":"http://127.0.0.1:1/my app/a.tar.gz#x"})"});
  r = fetchRemoteRelease(nullptr, remote(host_.URL("/latest.json")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Download, "http://127.0.0.1:1/my%20app/a.tar.gz#x");
}

TEST_F(RemoteFetchTest, MetadataBodyCutAfterTheHeaders) {
  // The exchange got its headers: a 200 whose body breaks off failed to be
  // read, an error reply is still reported by its status.
  host_.Set("/latest.json", {200, R"({"version":"1.0.0","download":"http://127.0.0.1:1/a.tar.gz"})",
                             ReleaseHost::Mode::Cut});
  // The document has 60 bytes and only 30 are sent, so the failure belongs to reading and must not
  // show up as a JSON error.
  auto r = fetchRemoteRelease(fetcher_->client().get(), remote(host_.URL("/latest.json")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("parse release metadata: read metadata: ")) << r.error().Message();
  // Here 13 of 26 bytes arrive. The broken body does not matter, because the status alone decides
  // the message.
  host_.Set("/latest.json", {502, "bad gateway, and then some", ReleaseHost::Mode::Cut});
  r = fetchRemoteRelease(fetcher_->client().get(), remote(host_.URL("/latest.json")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "download release metadata: unexpected status 502");
}

TEST_F(RemoteFetchTest, ErrorRepliesStayOutOfTheErrorAndOnlyTheirStartIsLogged) {
  // An install source may point at an internal address: its reply must not
  // travel back to the caller, only the status; the log keeps 200 bytes.
  const std::string secret = "internal-secret " + std::string(300, 's') + " tail-never-logged";
  for (const char* path : {"/latest.json", "/notes.tar.gz"}) {
    SCOPED_TRACE(path);
    // Restores both routes in each round. Without it, the 403 set on the metadata in the first
    // round would keep the second from reaching the archive.
    serveRelease("");
    host_.Set(path, {403, secret});
    ::testing::internal::CaptureStderr();
    auto r = fetcher_->Fetch(remote(host_.URL("/latest.json")), dest());
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r);
    // The two rounds fail in different steps and so have different prefixes; only the end of the
    // message is the same.
    EXPECT_TRUE(r.error().Message().ends_with(": unexpected status 403")) << r.error().Message();
    EXPECT_EQ(r.error().Message().find("internal-secret"), std::string::npos);
    EXPECT_NE(log.find("internal-secret"), std::string::npos) << log;
    EXPECT_EQ(log.find("tail-never-logged"), std::string::npos) << log;
  }
}

TEST_F(RemoteFetchTest, ArchiveDownloadFailures) {
  // The content is one repeated letter and compresses well, so the archive itself is far smaller
  // than 200000 bytes.
  const std::string good = BuildTar({{"app/", '5'}, {"app/app.json", '0', std::string(200000, 'x')}});
  {
    SCOPED_TRACE("error status");
    serveRelease("");
    host_.Set("/notes.tar.gz", {503, " busy \n"});
    auto r = fetcher_->Fetch(remote(host_.URL("/latest.json")), dest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "download archive: unexpected status 503");
  }
  {
    SCOPED_TRACE("cut archive");
    // The metadata and the 200 status arrive normally, so unpacking has begun by the time the data
    // runs out.
    serveRelease(good, ReleaseHost::Mode::Cut);
    auto r = fetcher_->Fetch(remote(host_.URL("/latest.json")), dest());
    ASSERT_FALSE(r);
    EXPECT_TRUE(fromUnpacker(r.error().Message())) << r.error().Message();
  }
  {
    SCOPED_TRACE("not gzip");
    serveRelease(BuildTar({{"app/", '5'}, {"app/app.json", '0', "{}"}}, /*gzip=*/false));
    auto r = fetcher_->Fetch(remote(host_.URL("/latest.json")), dest());
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("gzip reader: ")) << r.error().Message();
  }
  {
    SCOPED_TRACE("escaping entry");
    serveRelease(BuildTar({{"app/", '5'}, {"app/../../evil", '0', "x"}}));
    auto r = fetcher_->Fetch(remote(host_.URL("/latest.json")), dest());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "archive entry \"app/../../evil\" escapes destination");
    // The entry resolves to "evil" directly in dir_, one level above dest(). The message alone
    // would not prove that nothing was written there.
    EXPECT_FALSE(fs::Exists(fs::Join(dir_, "evil")));
  }
}

TEST_F(RemoteFetchTest, SlowArchiveTimesOut) {
  // The time-out covers each request. The metadata comes at once, while the archive trickles in at
  // one byte per 100 ms, so about eight bytes arrive before the limit.
  fetcher_ = NewArchiveFetcher(clientWithTimeout(std::chrono::milliseconds(800)));
  serveRelease(BuildTar({{"app/", '5'}, {"app/app.json", '0', "{}"}}), ReleaseHost::Mode::Slow);
  const auto start = std::chrono::steady_clock::now();
  auto r = fetcher_->Fetch(remote(host_.URL("/latest.json")), dest());
  ASSERT_FALSE(r);
  EXPECT_TRUE(fromUnpacker(r.error().Message())) << r.error().Message();
  // The kind has to survive the pipe and the unpacker, so that a caller can tell a time-out from a
  // damaged archive.
  EXPECT_TRUE(r.error().Is(Kind::Timeout)) << r.error().Message();
  // A generous bound: it shows that the call ends soon after the time-out without depending on
  // exact timing.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(RemoteFetchTest, UnreachableHost) {
  ReleaseHost* gone = new ReleaseHost();
  const std::string url = gone->URL("/latest.json");
  // Deleting the host closes its listening socket, which leaves an address where nothing should
  // answer. No status is ever received, so the plain download prefix is expected.
  delete gone;
  auto r = fetcher_->Fetch(remote(url), dest());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("download release metadata: ")) << r.error().Message();
}

class CopyTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("", "apps-copy-test-");
    ASSERT_TRUE(d);
    dir_ = *d;
  }
  void TearDown() override { (void)fs::RemoveAll(dir_); }
  void put(const std::string& rel, const std::string& content, mode_t mode = 0644) {
    const std::string p = fs::Join({dir_, "src", rel});
    // A failed ASSERT returns only from this helper; the calling test goes on to its next line.
    ASSERT_TRUE(fs::MkdirAll(p.substr(0, p.rfind('/'))));
    ASSERT_TRUE(fs::WriteFile(p, content, mode));
  }
  std::string dir_;
};

TEST_F(CopyTreeTest, SkipsOnlyTopLevelGitAndDropsModes) {
  put("app.json", "{}");
  // Expected to be left out, unlike the .gitignore file and the nested "sub/.git", which only
  // resemble it.
  put(".git/HEAD", "ref");
  put(".gitignore", "build/");
  put("sub/.git/config", "nested");
  put("run.sh", "#!/bin/sh", 0755);
  const std::string dst = fs::Join(dir_, "dst");
  // The blanks around the path and the slash at its end must not matter.
  auto r = copyLocalSource("  " + fs::Join(dir_, "src") + "/ ", dst);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(fs::Exists(fs::Join(dst, ".git")));
  EXPECT_EQ(*fs::ReadFile(fs::Join(dst, ".gitignore")), "build/");
  EXPECT_EQ(*fs::ReadFile(fs::Join(dst, "sub/.git/config")), "nested");
  struct stat st {};
  ASSERT_EQ(::stat(fs::Join(dst, "run.sh").c_str(), &st), 0);
  // The source was written with 0755, so 0644 shows that the copy does not take over the mode.
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  EXPECT_TRUE(isGitPath(".git"));
  EXPECT_TRUE(isGitPath(".git/objects"));
  EXPECT_FALSE(isGitPath("a/.git"));
  EXPECT_FALSE(isGitPath(".gitignore"));
}

TEST_F(CopyTreeTest, SymbolicLinksInsideAreCopiedAsLinksOthersRefused) {
  auto link = [&](const std::string& rel, const std::string& target) {
    const std::string p = fs::Join({dir_, "src", rel});
    ASSERT_TRUE(fs::MkdirAll(p.substr(0, p.rfind('/'))));
    ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0) << rel;
  };
  struct Case {
    const char* name;
    std::string rel, target;
    std::string wantErr;  // empty: copied as the same link
  };
  // Targets are written as seen from the folder that holds the link: "sub/up" climbs to the app
  // folder and back down, while "sub/out" climbs one level further and leaves it.
  const std::vector<Case> cases = {
      {"to a folder inside", "web", "site", ""},
      {"dangling inside", "later.html", "site/not-yet.html", ""},
      {"up and back in", "sub/up", "../site/index.html", ""},
      {"absolute", "etc", "/etc", "symbolic link \"etc\" points outside the app folder: \"/etc\""},
      {"climbing out", "sub/out", "../../x", "symbolic link \"sub/out\" points outside the app folder: \"../../x\""},
      // Lexically inside, but "self" is the app folder itself: one level up
      // from it is outside.
      {"out through another link", "sneak", "self/../secret",
       "symbolic link \"sneak\" points outside the app folder: \"self/../secret\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::RemoveAll(dir_ + "/src");
    (void)fs::RemoveAll(dir_ + "/dst");
    // The tree is rebuilt for each case, since symlink fails on a name that exists and a refused
    // copy may leave part of dst behind.
    put("site/index.html", "hi");
    put("sub/keep", "k");
    // Present in every case: a link to the app folder itself counts as inside, and it must be
    // copied as a link and not walked into.
    link("self", ".");
    link(c.rel, c.target);
    auto r = copyLocalSource(fs::Join(dir_, "src"), fs::Join(dir_, "dst"));
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), c.wantErr);
      EXPECT_TRUE(r.error().Is(Kind::Validation));
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    char buf[256] = {};
    const std::string copied = fs::Join({dir_, "dst", c.rel});
    // readlink writes no terminator; the zeroed buffer and the byte held back supply it.
    ASSERT_GT(::readlink(copied.c_str(), buf, sizeof buf - 1), 0) << "not a link: " << copied;
    // The text must be the same as in the source, not a resolved path.
    EXPECT_EQ(std::string(buf), c.target);
    // The linked folder must arrive as a real folder too, or the copied link "web" would lead
    // nowhere.
    EXPECT_EQ(*fs::ReadFile(fs::Join(dir_, "dst/site/index.html")), "hi");
  }
}

TEST_F(CopyTreeTest, LocalPathThatIsAFile) {
  put("file.txt", "x");
  const std::string file = fs::Join({dir_, "src", "file.txt"});
  auto r = copyLocalSource(file, fs::Join(dir_, "dst"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "local path " + file + " is not a directory");
  auto missing = copyLocalSource(fs::Join(dir_, "nope"), fs::Join(dir_, "dst"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("stat local path: ")) << missing.error().Message();
  // The kind taken from errno must still be there after the message has been wrapped.
  EXPECT_TRUE(missing.error().Is(Kind::NotExist));
}

}  // namespace
}  // namespace palimor::apps
