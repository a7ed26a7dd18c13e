/*
 * Runs the self-update service against a test release host over https, with copies of two small
 * system executables playing the installed and the new release. Each fixture test gets a fresh
 * folder and host. A test first registers the release document and, for an apply, the archive on
 * the host, then builds a Service on the copied executable and calls Status or Apply. Results are
 * judged by exact error text or its prefix, by the bytes of the installed file and by the full
 * listing of its folder, so leftovers show up too. The version and executable checks call the free
 * functions without a host.
 */
#include "selfupdate/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/client/sha256.h"
#include "platform/fs/fs.h"
#include "selfupdate/release_host_testing.h"

namespace palimor::selfupdate {
namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;
namespace client = platform::client;

using namespace testing;

// Holds one installation and one release host per test. gtest builds a new fixture object for each
// test, so a swap made in one test is never seen by the next.
class SelfUpdateTest : public ::testing::Test {
 protected:
  // With SIGPIPE at its default action, a write to a connection the peer has closed would kill the
  // whole test process instead of failing with EPIPE. Tests here cut exchanges short on purpose.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    (void)pki();
  }

  // A failed ASSERT here makes gtest skip the test body but still call TearDown, which copes with
  // a host_ that was never created.
  void SetUp() override {
    auto d = fs::MakeTempDir("", "selfupdate-test-");
    ASSERT_TRUE(d);
    work_ = *d;
    binDir_ = work_ + "/bin";
    ASSERT_TRUE(fs::MkdirAll(binDir_));
    exe_ = binDir_ + "/palimor";
    // Two real executables of this platform stand in for the old and new release.
    auto t = fs::ReadFile("/bin/true");
    auto f = fs::ReadFile("/bin/false");
    ASSERT_TRUE(t && f);
    oldExe_ = *t;
    // The loader finds its way by the offsets in the executable's headers, so trailing bytes do
    // not stop the file from running. They make its content plainly that of the new release.
    newExe_ = *f + "release 0.3.0";
    writeFile(exe_, oldExe_);
    host_ = std::make_unique<ReleaseHost>(pki().cert, pki().key);
  }
  void TearDown() override {
    host_.reset();
    (void)fs::RemoveAll(work_);
  }

  // Trusts the test CA, which the default client does not. The 10-second time-out is longer than
  // the 8 seconds StoppedRequestCancelsTheDownload allows, so a time-out there cannot pass for a
  // stop.
  std::shared_ptr<const client::Client> testClient() const {
    client::Options o;
    o.timeout = 10s;
    o.httpsOnly = true;
    o.caFile = pki().ca;
    return std::make_shared<const client::Client>(o);
  }

  // An empty url means the host's own release document. Each call builds a new Service, so the
  // record of an earlier swap (applied_) does not carry over; a test that needs that record must
  // keep one Service and reuse it.
  std::unique_ptr<Service> service(std::string current = "0.2.0", std::string url = {}) {
    if (url.empty()) url = host_->URL("/latest.json");
    auto s = NewService(url, std::move(current), testClient(), exe_);
    EXPECT_TRUE(s);
    return std::move(*s);
  }

  // extra is spliced into the document as further keys and so has to begin with a comma. A test
  // that wants another answer for either path calls Set again afterwards, which replaces the one
  // given here.
  void serveRelease(std::string_view version, const std::string& archive, std::string_view extra = "") {
    host_->Set("/latest.json", {200, releaseDoc(version, host_->URL("/palimor.tar.gz"), extra)});
    host_->Set("/palimor.tar.gz", {200, archive});
  }

  // A failed listing yields a name no test expects, so it cannot be mistaken for an empty or
  // matching folder. Callers compare the whole list, in sorted order.
  std::vector<std::string> binNames() {
    auto n = fs::ReadDirNames(binDir_);
    return n ? *n : std::vector<std::string>{"<error>"};
  }

  // Nothing replaced, no backup, no staging folder.
  void expectUntouched() {
    // Comparing bytes, not just the name, also catches an executable that was replaced and left
    // under the same path.
    EXPECT_EQ(readFile(exe_), oldExe_);
    EXPECT_EQ(binNames(), std::vector<std::string>{"palimor"});
  }

  // exe_ is the path of the installed file; oldExe_ and newExe_ hold the contents of the two
  // releases, not paths.
  std::string work_, binDir_, exe_, oldExe_, newExe_;
  std::unique_ptr<ReleaseHost> host_;
};

TEST(VersionTest, NormalizeAndCompare) {
  EXPECT_EQ(normalizeVersion("  v1.3.0\n"), "1.3.0");
  // Only one "v" goes, so "vv1.0.0" keeps its second and would still be refused by compareSemver.
  EXPECT_EQ(normalizeVersion("vv1.0.0"), "v1.0.0");
  EXPECT_EQ(normalizeVersion("V1.0.0"), "V1.0.0");

  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Parts compare as numbers: as text "1.10.0" would sort before "1.9.9", because '1' comes before
  // '9'. The last row uses 2^63 - 1, the largest signed 64-bit value, which must still parse; one
  // more is in the refused list below.
  for (Case c : {Case{"1.10.0", "1.9.9", 1}, Case{"0.2.0", "0.2.0", 0}, Case{"0.1.9", "0.2.0", -1},
                 Case{"v1.3.0", "1.3.0", 0}, Case{"2.0.0", "1.99.99", 1}, Case{"0.0.10", "0.0.9", 1},
                 Case{"9223372036854775807.0.0", "1.0.0", 1}}) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    auto r = compareSemver(c.a, c.b);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(*r, c.want);
  }

  // Each bad side is named in the message, whichever side it is.
  for (const char* bad : {"1.2", "1.2.3-beta", " 1.2.3", "V1.2.3", "1.2.3.4", "1..3", "",
                          "9223372036854775808.0.0", "1.2.x"}) {
    SCOPED_TRACE(bad);
    // compareSemver does not trim, so " 1.2.3" is refused here even though normalizeVersion would
    // turn it into a valid version.
    auto left = compareSemver(bad, "1.0.0");
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().Message(), "version " + Quote(bad) + " is not semver");
    auto right = compareSemver("1.0.0", bad);
    ASSERT_FALSE(right);
    EXPECT_EQ(right.error().Message(), "version " + Quote(bad) + " is not semver");
  }
}

TEST(VersionTest, PlatformKeyOfThisBuild) {
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(platformKey(), "linux-amd64");
#elif defined(__linux__) && defined(__aarch64__)
  EXPECT_EQ(platformKey(), "linux-arm64");
#endif
  // The empty URL selects the default, and the omitted client and path do the same. The version is
  // stored normalized: "v0.2.0 " loses both its prefix and its trailing space.
  auto s = NewService("", "v0.2.0 ");
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)->MetadataURL(), kDefaultMetadataURL);
  EXPECT_EQ((*s)->CurrentVersion(), "0.2.0");
  EXPECT_EQ((*s)->PlatformKey(), platformKey());
}

// Each row swaps in one release document and reads it with a fresh Service, so the rows do not
// depend on each other.
TEST_F(SelfUpdateTest, StatusFromReleaseDocument) {
  const std::string url = "https://dl.example.test/palimor-0.3.0.tar.gz";
  const std::string key = platformKey();
  struct Case {
    const char* name;
    std::string current;
    std::string doc;
    std::string wantErr;  // exact message, or a prefix when ending in ": "
    bool wantUpdate;
    std::string wantAvailable;
  };
  // A current version that is not semver, such as "dev" or an empty one, counts as older than any
  // valid release, so even 0.0.1 is offered. The release's own version gets no such leniency:
  // "1.2" is an error. A missing or empty URL for this platform is an error as well, not a status
  // without an update.
  const Case cases[] = {
      {"newer", "0.2.0", releaseDoc("0.3.0", url), "", true, "0.3.0"},
      {"same", "0.2.0", releaseDoc("0.2.0", url), "", false, "0.2.0"},
      {"numeric minor", "0.2.0", releaseDoc("0.10.0", url), "", true, "0.10.0"},
      {"older", "0.2.0", releaseDoc("0.1.9", url), "", false, "0.1.9"},
      {"leading v", "0.2.0", releaseDoc("v1.3.0", url), "", true, "1.3.0"},
      {"dev build", "dev", releaseDoc("0.0.1", url), "", true, "0.0.1"},
      {"no current version", "", releaseDoc("0.0.1", url), "", true, "0.0.1"},
      {"unknown keys and case-folded keys", "0.2.0",
       "{\"VERSION\":\"0.4.0\",\"extra\":[1,2],\"Downloads\":{\"" + key + "\":\"" + url + "\"}}", "", true,
       "0.4.0"},
      {"missing version", "0.2.0", "{\"downloads\":{\"" + key + "\":\"" + url + "\"}}",
       "metadata missing version", false, ""},
      {"two-part version", "0.2.0", releaseDoc("1.2", url), "metadata version \"1.2\" is not semver", false, ""},
      {"version with spaces", "0.2.0", releaseDoc(" 1.2.3", url), "metadata version \" 1.2.3\" is not semver",
       false, ""},
      {"no entry for platform", "0.2.0",
       "{\"version\":\"0.3.0\",\"downloads\":{\"plan9-mips\":\"" + url + "\"}}",
       "no download available for platform", false, ""},
      {"empty url for platform", "0.2.0", releaseDoc("0.3.0", ""), "no download available for platform", false,
       ""},
      {"not json", "0.2.0", "<html>", "parse metadata: ", false, ""},
      {"wrong type", "0.2.0", "{\"version\":3}", "parse metadata: ", false, ""},
      // The reader stops at 1 MiB, which cuts this document in the middle.
      {"over one mebibyte", "0.2.0",
       releaseDoc("0.3.0", url, ",\"pad\":\"" + std::string(1 << 20, 'x') + "\""), "parse metadata: ", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host_->Set("/latest.json", {200, c.doc});
    auto st = service(c.current)->Status({});
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(st) << st->JSON();
      // Rows ending in ": " are followed by the parser's own detail, which is not pinned down
      // here.
      if (c.wantErr.ends_with(": ")) {
        EXPECT_TRUE(st.error().Message().starts_with(c.wantErr)) << st.error().Message();
      } else {
        EXPECT_EQ(st.error().Message(), c.wantErr);
      }
      continue;
    }
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->UpdateAvailable, c.wantUpdate);
    // The reported version is normalized, so a document saying "v1.3.0" gives "1.3.0".
    EXPECT_EQ(st->AvailableVersion, c.wantAvailable);
    EXPECT_EQ(st->CurrentVersion, normalizeVersion(c.current));
    EXPECT_EQ(st->DownloadURL, url);
  }
}

TEST_F(SelfUpdateTest, StatusJSONKeysInOrderAndEmptiesLeftOut) {
  host_->Set("/latest.json", {200, releaseDoc("0.3.0", "https://h/a.tar.gz")});
  auto st = service()->Status({});
  ASSERT_TRUE(st) << st.error().Message();
  // The whole text is compared, which fixes the order of the keys as well as their values.
  EXPECT_EQ(st->JSON(),
            "{\"currentVersion\":\"0.2.0\",\"availableVersion\":\"0.3.0\",\"updateAvailable\":true,"
            "\"notes\":\"faster\",\"published\":\"2024-05-01\",\"downloadUrl\":\"https://h/a.tar.gz\"}");

  selfupdate::Result r;
  r.CurrentVersion = "0.2.0";
  r.StagedBinaryPath = "/never/shown";
  // Empty strings are left out but the two booleans are written even when false, so a reader of
  // the reply can rely on them being there. The staged path is set above and must not appear.
  EXPECT_EQ(r.JSON(), "{\"currentVersion\":\"0.2.0\",\"updateAvailable\":false,\"restartRequired\":false}");
  r.BackupPath = "/b/palimor.old";
  r.ReplacedBinary = "/b/palimor";
  r.RestartRequired = true;
  EXPECT_EQ(r.JSON(),
            "{\"currentVersion\":\"0.2.0\",\"updateAvailable\":false,\"backupPath\":\"/b/palimor.old\","
            "\"restartRequired\":true,\"replacedBinary\":\"/b/palimor\"}");
}

TEST_F(SelfUpdateTest, MetadataErrorStatusAndTransport) {
  host_->Set("/latest.json", {404, "nope"});
  auto st = service()->Status({});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "metadata request failed: 404 Not Found");

  {
    SCOPED_TRACE("plain http refused before connecting");
    // An unchanged connection count shows that the scheme was refused before any connection
    // reached the host.
    const int before = host_->Connections();
    auto r = service("0.2.0", host_->URL("/latest.json", "http"))->Status({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("fetch metadata: ")) << r.error().Message();
    // The quoted scheme in the message tells this refusal apart from an ordinary connection
    // failure, which would carry the same prefix.
    EXPECT_NE(r.error().Message().find("\"http\""), std::string::npos) << r.error().Message();
    EXPECT_EQ(host_->Connections(), before);
  }
  {
    SCOPED_TRACE("malformed URL comes back unwrapped");
    // The control character makes the URL itself invalid, so the error starts with "parse " and
    // lacks the "fetch metadata: " prefix that failed exchanges get.
    auto r = service("0.2.0", "https://127.0.0.1/\x01")->Status({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("parse ")) << r.error().Message();
  }
  {
    SCOPED_TRACE("host certificate checked: the default client does not trust the test CA");
    host_->Set("/latest.json", {200, releaseDoc("0.3.0", "https://h/a")});
    // The document being served is valid and the client is the default one, so certificate
    // checking is what makes this fail.
    auto s = NewService(host_->URL("/latest.json"), "0.2.0");
    ASSERT_TRUE(s);
    auto r = (*s)->Status({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("fetch metadata: ")) << r.error().Message();
  }
  {
    SCOPED_TRACE("body cut off after a 200 is a read failure");
    // The body is an unfinished object and the host then holds the exchange open, so the read
    // cannot complete by itself.
    host_->Set("/latest.json", {200, "{\"version\":", ReleaseHost::Mode::Stall});
    std::stop_source src;
    auto s = service();
    // Stopped once the client has read the 200, so only the body read is cut.
    s->setObserverForTesting([&](std::string_view event) {
      // Stopping any earlier could fail the request itself and give "fetch metadata: "; at this
      // event the 200 is in and the body unread, so the error has to be "read metadata: ".
      if (event == "metadata answered") src.request_stop();
    });
    auto r = s->Status(src.get_token());
    ASSERT_FALSE(r);
    EXPECT_TRUE(host_->Stalling());
    EXPECT_TRUE(r.error().Is(Kind::Canceled)) << r.error().Message();
    EXPECT_TRUE(r.error().Message().starts_with("read metadata: ")) << r.error().Message();
  }
}

TEST_F(SelfUpdateTest, ApplySwapsInTheNewExecutable) {
  // The executable is neither the first entry nor at the top of the archive, so it must be found
  // by its file name in a subfolder.
  const std::string archive = makeArchive(work_, {{"README", "hello"}, {"palimor-0.3.0/palimor", newExe_}});
  // Upper-case hex is the same digest.
  std::string sum = client::Sha256Hex(archive);
  std::transform(sum.begin(), sum.end(), sum.begin(), ::toupper);
  serveRelease("0.3.0", archive, ",\"sha256\":{\"" + platformKey() + "\":\"" + sum + "\"}");
  writeFile(exe_ + ".old", "stale backup");

  auto r = service()->Apply({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->RestartRequired);
  EXPECT_TRUE(r->UpdateAvailable);
  EXPECT_EQ(r->AvailableVersion, "0.3.0");
  EXPECT_EQ(r->ReplacedBinary, exe_);
  EXPECT_EQ(r->BackupPath, exe_ + ".old");
  EXPECT_TRUE(r->StagedBinaryPath.empty());

  EXPECT_EQ(readFile(exe_), newExe_);
  // The stale backup written above must give way to the executable that was really replaced.
  EXPECT_EQ(readFile(exe_ + ".old"), oldExe_);
  EXPECT_EQ(binNames(), (std::vector<std::string>{"palimor", "palimor.old"})) << "no staging folder left";
  struct stat st {};
  ASSERT_EQ(::stat(exe_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // The new image (a copy of false) is the one that runs now.
  const int rc = ::system(exe_.c_str());
  ASSERT_TRUE(WIFEXITED(rc));
  // The old image would exit 0, and a shell that could not run the file would give 126 or 127, so
  // 1 shows that the new image ran.
  EXPECT_EQ(WEXITSTATUS(rc), 1);
}

// Covers the clean-up an apply makes of folders left by earlier ones: the name prefix alone does
// not condemn an entry, it must also be a folder whose lock nobody holds.
TEST_F(SelfUpdateTest, ApplyRemovesStagingOfDeadAppliesOnly) {
  serveRelease("0.3.0", makeArchive(work_, {{"palimor", newExe_}}));
  // A download a kill cut short, one of an apply still running (its lock
  // held), and names that only look like staging.
  for (const char* d : {"palimor-update-dead01", "palimor-update-live01", "keep"}) {
    ASSERT_TRUE(fs::MkdirAll(binDir_ + "/" + d));
  }
  writeFile(binDir_ + "/palimor-update-dead01/update.tar.gz", "partial");
  writeFile(binDir_ + "/palimor-update-live01/update.tar.gz", "partial");
  writeFile(binDir_ + "/palimor-update-notes", "a file");
  auto live = fs::Open(binDir_ + "/palimor-update-live01", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(live);
  // An flock lock belongs to the open file description, so a second open of the folder conflicts
  // even within this process. live has to stay open until Apply returns, because closing it would
  // release the lock.
  ASSERT_EQ(::flock(live->get(), LOCK_EX | LOCK_NB), 0);

  auto r = service()->Apply({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(readFile(exe_), newExe_);
  // Only the unlocked staging folder is gone, along with the partial download inside it. The plain
  // file stays although its name has the prefix.
  EXPECT_EQ(binNames(), (std::vector<std::string>{"keep", "palimor", "palimor-update-live01", "palimor-update-notes",
                                                  "palimor.old"}));
}

TEST_F(SelfUpdateTest, ApplyWithoutUpdateChangesNothing) {
  serveRelease("0.2.0", makeArchive(work_, {{"palimor", newExe_}}));
  auto r = service()->Apply({});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->RestartRequired);
  EXPECT_FALSE(r->UpdateAvailable);
  EXPECT_TRUE(r->BackupPath.empty());
  EXPECT_TRUE(r->ReplacedBinary.empty());
  // With equal versions Apply must stop after the comparison, before the archive is requested.
  EXPECT_EQ(host_->Hits("/palimor.tar.gz"), 0);
  expectUntouched();
}

// The rows fail at successive stages: the request, unpacking, the checksum and the check of the
// staged file. All of these come before the swap, so the folder must look the same after each, and
// the next row starts from the same installation.
TEST_F(SelfUpdateTest, FailedApplyLeavesTheInstallationAlone) {
  struct Case {
    const char* name;
    std::string archive;
    int archiveStatus;
    std::string extra;     // more keys of the release document
    std::string wantErr;   // exact, or a prefix when ending in ": "
  };
  const std::string good = makeArchive(work_, {{"palimor", newExe_}});
  const std::string key = platformKey();
  // A gzip header takes at least 10 bytes, so 6 cut it short, while 40 get past it and end inside
  // the compressed data; that is why this last cut fails as a tar read. The third byte names the
  // method, where 8 is deflate and 7 is not. "abc" consists of hex digits but falls short of the
  // 64 a SHA-256 needs.
  const Case cases[] = {
      {"archive missing", "", 404, "", "download failed: 404 Not Found"},
      {"not gzip", makeArchive(work_, {{"palimor", newExe_}}, false), 200, "", "inflate archive: "},
      {"garbage", "this is not an archive at all", 200, "", "inflate archive: "},
      {"gzip header cut short", good.substr(0, 6), 200, "", "inflate archive: "},
      {"gzip method not deflate", good.substr(0, 2) + '\x07' + good.substr(3), 200, "", "inflate archive: "},
      {"tar inside cut short", good.substr(0, 40), 200, "", "read archive: "},
      {"other binary name", makeArchive(work_, {{"bin/palimor-server", newExe_}, {"palimor/README", "x"}}), 200,
       "", "download did not contain the server binary"},
      {"checksum mismatch", good, 200, ",\"sha256\":{\"" + key + "\":\"" + std::string(64, 'a') + "\"}",
       "checksum mismatch for update archive: "},
      {"checksum not hex", good, 200, ",\"sha256\":{\"" + key + "\":\"abc\"}", "invalid sha256 checksum "},
      {"staged file is a script", makeArchive(work_, {{"palimor", "#!/bin/sh\necho pwned\n"}}), 200, "",
       "verify staged binary: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    serveRelease("0.3.0", c.archive, c.extra);
    // Replaces the 200 that serveRelease has just registered for the archive.
    if (c.archiveStatus != 200) host_->Set("/palimor.tar.gz", {c.archiveStatus, ""});
    auto r = service()->Apply({});
    ASSERT_FALSE(r) << r->JSON();
    // The bare space covers the "invalid sha256 checksum " row, whose prefix has no colon.
    if (c.wantErr.ends_with(": ") || c.wantErr.ends_with(" ")) {
      EXPECT_TRUE(r.error().Message().starts_with(c.wantErr)) << r.error().Message();
    } else {
      EXPECT_EQ(r.error().Message(), c.wantErr);
    }
    expectUntouched();
  }

  {
    SCOPED_TRACE("download over plain http");
    // The document still comes over https; only the archive URL inside it is plain http, so the
    // refusal must come from the download step.
    host_->Set("/latest.json", {200, releaseDoc("0.3.0", host_->URL("/palimor.tar.gz", "http"))});
    auto r = service()->Apply({});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("download update: ")) << r.error().Message();
    EXPECT_NE(r.error().Message().find("\"http\""), std::string::npos) << r.error().Message();
    expectUntouched();
  }
}

// The executable an archive unpacks to is bounded like an app release.
TEST_F(SelfUpdateTest, ExecutableBoundByTheArchiveLimit) {
  serveRelease("0.3.0", makeArchive(work_, {{"palimor", newExe_}}));
  auto s = service();
  platform::archive::Limits limits;
  // One byte less than the executable needs. The limit counts unpacked bytes, so the smaller size
  // of the compressed archive does not help.
  limits.maxBytes = newExe_.size() - 1;
  s->SetArchiveLimits(limits);
  auto r = s->Apply({});
  ASSERT_FALSE(r) << r->JSON();
  EXPECT_TRUE(r.error().Is(Kind::Validation)) << r.error().Message();
  EXPECT_EQ(r.error().Message(),
            "stage binary: archive unpacks to more than " + std::to_string(limits.maxBytes) + " bytes");
  expectUntouched();
  // Exactly at the limit is allowed.
  limits.maxBytes = newExe_.size();
  // The same Service is used again on purpose: a failed apply must not be remembered as a swap
  // already made, or this call would return without replacing anything.
  s->SetArchiveLimits(limits);
  auto ok = s->Apply({});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(readFile(exe_), newExe_);
}

TEST_F(SelfUpdateTest, BackupFailureLeavesTheExecutable) {
  // A non-empty folder where the backup goes: removing it fails (ignored),
  // then the rename onto it fails.
  ASSERT_TRUE(fs::MkdirAll(exe_ + ".old/blocker"));
  serveRelease("0.3.0", makeArchive(work_, {{"palimor", newExe_}}));
  auto r = service()->Apply({});
  ASSERT_FALSE(r);
  // The backup rename comes before the new executable is moved in, so when it fails the old one is
  // still in place under its own name.
  EXPECT_TRUE(r.error().Message().starts_with("backup existing binary: rename ")) << r.error().Message();
  EXPECT_EQ(readFile(exe_), oldExe_);
  // "palimor.old" is the blocking folder here, not a backup; the staging folder must be gone even
  // though the apply failed late.
  EXPECT_EQ(binNames(), (std::vector<std::string>{"palimor", "palimor.old"}));
  EXPECT_TRUE(fs::IsDir(exe_ + ".old/blocker"));
}

TEST_F(SelfUpdateTest, StoppedRequestCancelsTheDownload) {
  serveRelease("0.3.0", "");
  // The host sends 100 bytes and then holds the exchange. That is enough for the staged file to
  // grow, but the download never finishes, so these bytes are never unpacked.
  host_->Set("/palimor.tar.gz", {200, std::string(100, '\x1f'), ReleaseHost::Mode::Stall});
  std::stop_source src;
  // The host having sent the head proves nothing about the client: stop only
  // once the staged download holds bytes, so the exchange is past its 200.
  auto downloadStarted = [&] {
    // The folder changes while Apply runs, so a listing that fails just means "not yet" and the
    // caller polls again.
    auto names = fs::ReadDirNames(binDir_);
    if (!names) return false;
    for (const auto& n : *names) {
      struct stat st{};
      if (n.starts_with("palimor-update-") &&
          ::stat((binDir_ + "/" + n + "/update.tar.gz").c_str(), &st) == 0 && st.st_size > 0) {
        return true;
      }
    }
    return false;
  };
  std::thread stopper([&] {
    // Waits at most 1000 times 10 ms, about 10 seconds, and then requests the stop regardless, so
    // the thread always ends and the join below returns.
    for (int i = 0; i < 1000 && !downloadStarted(); ++i) std::this_thread::sleep_for(10ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = service()->Apply(src.get_token());
  // Joined before the first ASSERT, because a failing ASSERT returns from the test, and destroying
  // a thread that is still joinable terminates the process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(host_->Stalling());
  EXPECT_TRUE(r.error().Is(Kind::Canceled)) << r.error().Message();
  // The exchange had answered 200: the failure is the copy's.
  EXPECT_TRUE(r.error().Message().starts_with("write download: ")) << r.error().Message();
  // Stays below the client's 10-second time-out, so the stop and not the time-out must have ended
  // the exchange.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  expectUntouched();
}

TEST_F(SelfUpdateTest, OverlappingAppliesSwapOnce) {
  serveRelease("0.3.0", makeArchive(work_, {{"palimor", newExe_}}));
  // Both threads share one Service, since the lock and the record of the swap belong to the
  // object.
  auto svc = service();
  std::vector<palimor::Result<selfupdate::Result>> results;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      auto r = svc->Apply({});
      // Only the result list needs this lock; Apply runs outside it so that the two calls can
      // really overlap.
      std::lock_guard lock(mu);
      results.push_back(std::move(r));
    });
  }
  for (auto& t : threads) t.join();
  for (auto& r : results) {
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->RestartRequired);
    EXPECT_EQ(r->BackupPath, exe_ + ".old");
  }
  // The running version is still 0.2.0 after the swap, so the second apply again finds 0.3.0
  // newer. It must answer from the recorded swap, with the same backup path, instead of
  // downloading again.
  EXPECT_EQ(host_->Hits("/palimor.tar.gz"), 1);
  EXPECT_EQ(readFile(exe_), newExe_);
  // A second swap would move the new executable onto the backup and lose the original.
  EXPECT_EQ(readFile(exe_ + ".old"), oldExe_) << "the original stays the backup";
}

TEST(CheckExecutableTest, RefusesWhatCannotRunHere) {
  auto d = fs::MakeTempDir("", "selfupdate-elf-");
  ASSERT_TRUE(d);
  auto t = fs::ReadFile("/bin/true");
  ASSERT_TRUE(t);
  std::string foreign = *t;
  // Byte 18 is the low byte of the machine field in a little-endian ELF header. Flipping one bit
  // turns x86-64's 0x3E into 0x7E and leaves the rest of the file intact, so only the machine can
  // be the reason for refusal.
  foreign[18] = static_cast<char>(foreign[18] ^ 0x40);  // another machine type
  // Ten bytes keep the ELF magic but end inside the 16-byte identification block.
  std::string truncated = t->substr(0, 10);
  struct Case {
    const char* name;
    std::string data;
    bool ok;
  };
  const Case cases[] = {{"this platform", *t, true},
                        {"script", "#!/bin/sh\n", false},
                        {"other machine", foreign, false},
                        {"truncated header", truncated, false},
                        {"empty", "", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string p = *d + "/f";
    // Every row gets mode 0755, so a refusal comes from the content and not from missing execute
    // permission.
    ASSERT_TRUE(fs::WriteFile(p, c.data, 0755));
    EXPECT_EQ(static_cast<bool>(checkExecutable(p)), c.ok);
  }
  EXPECT_FALSE(checkExecutable(*d)) << "a directory";
  (void)fs::RemoveAll(*d);
}

}  // namespace
}  // namespace palimor::selfupdate
