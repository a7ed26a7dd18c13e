/*
 * Checks static file serving from two sides: over real connections to a running server, and by
 * calling ServeFile on a bare ResponseWriter. The fixture tests share one temporary tree and one
 * server, both made once for the suite, and they only read the tree, so their order does not
 * matter. They send raw request text and compare status, headers and body bytes with values worked
 * out from the files' known contents. The cache and permission tests change files or modes, so
 * they build their own roots and need no socket.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

#include "platform/fs/fs.h"
#include "platform/fs/stat_cache.h"
#include "platform/http/server.h"
#include "platform/http/test_support.h"

namespace palimor::platform::http {
namespace {

using testing::Get;

// A whole second, because HTTP dates carry no fraction: a request that repeats this date in
// If-Modified-Since can match it exactly.
constexpr std::time_t kMay1 = 1714557600;  // Wed, 01 May 2024 10:00:00 GMT

class FileServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    root_ = *fs::MakeTempDir("", "palimor-fs-");
    std::string js(1234, 'j');
    // Byte i is 'a' + i % 26, so the body of a range can be worked out by hand: bytes 0-9 are
    // "abcdefghij", and the last byte, 1233, is 'l' because 1233 % 26 is 11.
    for (std::size_t i = 0; i < js.size(); ++i) js[i] = static_cast<char>('a' + i % 26);
    write("app.js", js);
    std::filesystem::create_directories(root_ + "/css");
    write("css/site.css", "body{}");
    std::filesystem::create_directories(root_ + "/sub");
    write("sub/index.html", "<p>sub</p>");
    write("index.html", "<h1>root</h1>");
    // The name has no extension, so the image/png expected for it has to come from the PNG
    // signature in the first eight bytes.
    write("pngdata", std::string("\x89PNG\x0D\x0A\x1A\x0A", 8) + "rest");
    write("README", "plain words\n");
    write("empty", "");
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // The pattern repeats every 251 bytes, which does not divide a power-of-two block size, so a
    // block sent twice or out of place shows up as a mismatch.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    write("big.dat", big);
    // 65536 and 65537 bytes: the last size expected to go out from memory and the first one past
    // it.
    write("edge.bin", pattern(64 * 1024));
    write("edge1.bin", pattern(64 * 1024 + 1));
    std::filesystem::create_directories(root_ + "/list/A dir");
    std::filesystem::create_directories(root_ + "/list/target");
    write("list/b.txt", "b");
    write("list/a&b.html", "x");
    write("list/x:y", "x");
    write("list/.env", "x");
    // lib leads to a directory, yet the listing expects it without the trailing slash that target/
    // gets.
    std::filesystem::create_directory_symlink(root_ + "/list/target", root_ + "/list/lib");
    std::filesystem::remove_all(root_ + "/list/target");
    std::filesystem::create_directories(root_ + "/list/target");  // keep the link valid
    std::filesystem::create_directories(root_ + "/emptydir");
    // Two links that both fail to open but for different reasons: dangling names a missing file
    // and expects 404, while loop points at itself, cannot be resolved, and expects 500.
    std::filesystem::create_symlink(root_ + "/nowhere", root_ + "/dangling");
    std::filesystem::create_symlink("loop", root_ + "/loop");
    // Access time comes first, modification time second. The stamp has to follow the write, which
    // would otherwise move the time again; the exact Last-Modified checks on app.js depend on it.
    timespec ts[2] = {{kMay1, 0}, {kMay1, 0}};
    ::utimensat(AT_FDCWD, (root_ + "/app.js").c_str(), ts, 0);

    // Port 0 lets the system choose a free port, which get() reads back through Port().
    auto s = Server::Listen("127.0.0.1:0", [](Request& r, ResponseWriter& w) {
      // Added before ServeFile runs, so the tests can check that redirects and error replies keep
      // headers the handler had already set.
      w.Header().Add("Set-Cookie", "palimor_app_namespace=x; Path=/apps/x; SameSite=Lax");
      w.ServeFile(r, root_, r.Path());
    });
    ASSERT_TRUE(s.has_value());
    // Ownership passes to the static raw pointer here and ends with the delete in
    // TearDownTestSuite.
    server_ = std::move(*s).release();
    server_->Start();
  }
  static void TearDownTestSuite() {
    // If Listen failed, server_ is still null and the delete does nothing. The server goes first,
    // then the directory it reads from.
    delete server_;
    std::filesystem::remove_all(root_);
  }
  static std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 13 % 251);
    return s;
  }
  static void write(const std::string& rel, const std::string& data) {
    // The temporary stream is closed at the end of this statement, so the data is in the file
    // before a later step stamps or serves it.
    std::ofstream(root_ + "/" + rel, std::ios::binary) << data;
  }
  // extra holds whole header lines, each ending in \r\n, because the blank line that ends the
  // request head follows it directly. head is also passed to Exchange, since a HEAD reply can
  // announce a length without sending a body.
  std::optional<testing::Reply> get(const std::string& path, const std::string& extra = {}, bool head = false) {
    std::string req = head ? "HEAD " + path + " HTTP/1.1\r\nHost: t\r\n" + extra + "\r\n" : Get(path, extra);
    return testing::Exchange(server_->Port(), req, head);
  }

  static inline std::string root_;
  static inline Server* server_ = nullptr;
};

// The expected locations are relative, so the client resolves them against the request path:
// "css/" from /css gives /css/, and "../app.js" from /app.js/ gives /app.js. A directory gains its
// slash, a file loses it, and a trailing index.html becomes "./" even under /nope, which does not
// exist. The query is carried over for /css?v=2 and /sub/index.html?q=1.
TEST_F(FileServerTest, Redirects) {
  struct Case {
    const char* path;
    const char* location;
  } cases[] = {
      {"/css", "css/"},
      {"/css?v=2", "css/?v=2"},
      {"/app.js/", "../app.js"},
      {"/index.html", "./"},
      {"/sub/index.html?q=1", "./?q=1"},
      {"/nope/index.html", "./"},
      {"/sub/..", "../"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 301);
    EXPECT_EQ(r->headers.Get("Location"), c.location);
    EXPECT_EQ(r->headers.Get("Content-Length"), "0");
    EXPECT_FALSE(r->headers.Has("Content-Type"));
    EXPECT_TRUE(r->headers.Has("Set-Cookie"));
  }
}

// The path is cleaned as text before the disk is asked: /../../app.js/../README reaches README
// although app.js is no directory, and the leading dots cannot climb above the root. In the
// listing, names sort by byte value, so .env and "A dir" come before a&b.html. Link targets are
// percent-escaped while the visible text is HTML-escaped, and x:y gets "./" so that a browser does
// not take "x:" for a URL scheme.
TEST_F(FileServerTest, ContentAndErrors) {
  struct Case {
    const char* path;
    int status;
    const char* type;
    const char* body;
  } cases[] = {
      {"/", 200, "text/html; charset=utf-8", "<h1>root</h1>"},
      {"/sub/", 200, "text/html; charset=utf-8", "<p>sub</p>"},
      {"/../../app.js/../README", 200, "text/plain; charset=utf-8", "plain words\n"},
      {"/pngdata", 200, "image/png", nullptr},
      {"/empty", 200, "text/plain; charset=utf-8", ""},
      {"/css/site.css", 200, "text/css; charset=utf-8", "body{}"},
      {"/missing.js", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/app.js/x", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/a%00b", 500, "text/plain; charset=utf-8", "500 Internal Server Error\n"},
      {"/dangling", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/loop", 500, "text/plain; charset=utf-8", "500 Internal Server Error\n"},  // not "missing"
      {"/emptydir/", 200, "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n"},
      {"/list/", 200, "text/html; charset=utf-8",
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
       "<a href=\".env\">.env</a>\n<a href=\"A%20dir/\">A dir/</a>\n<a href=\"a&b.html\">a&amp;b.html</a>\n"
       "<a href=\"b.txt\">b.txt</a>\n<a href=\"lib\">lib</a>\n<a href=\"target/\">target/</a>\n"
       "<a href=\"./x:y\">x:y</a>\n</pre>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = get(c.path);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->headers.Get("Content-Type"), c.type);
    // A null body means the row checks only status and headers, as for pngdata.
    if (c.body != nullptr) {
      EXPECT_EQ(r->body, c.body);
    }
    EXPECT_TRUE(r->headers.Has("Set-Cookie"));
    if (c.status >= 400) {
      EXPECT_EQ(r->headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

// Each row sends its headers with a request for the 1234-byte app.js. The suffix -100 starts at
// 1234 - 100 = 1134, and 1200- leaves 34 bytes. Two ranges of 1000 bytes add up to more than the
// file, so the whole file is expected with 200. In "none-match wins" the 2030 date alone would
// give 304; the 200 shows that If-None-Match puts If-Modified-Since out of play.
TEST_F(FileServerTest, ConditionalAndRanges) {
  const std::string lm = "Wed, 01 May 2024 10:00:00 GMT";
  struct Case {
    const char* name;
    std::string headers;
    int status;
    const char* contentRange;  // nullptr: absent
    const char* length;
    const char* body;  // nullptr: not checked
    bool lastModified;
  } cases[] = {
      {"plain", "", 200, nullptr, "1234", nullptr, true},
      {"not modified", "If-Modified-Since: " + lm + "\r\n", 304, nullptr, nullptr, "", true},
      {"modified", "If-Modified-Since: Wed, 01 May 2024 09:59:59 GMT\r\n", 200, nullptr, "1234", nullptr, true},
      {"none-match wins", "If-None-Match: \"abc\"\r\nIf-Modified-Since: Wed, 01 May 2030 10:00:00 GMT\r\n", 200,
       nullptr, "1234", nullptr, true},
      {"none-match star", "If-None-Match: *\r\n", 304, nullptr, nullptr, "", true},
      {"if-match tag", "If-Match: \"abc\"\r\n", 412, nullptr, "0", "", true},
      {"unmodified since earlier", "If-Unmodified-Since: Wed, 01 May 2024 09:00:00 GMT\r\n", 412, nullptr, "0", "", true},
      {"first hundred", "Range: bytes=0-99\r\n", 206, "bytes 0-99/1234", "100", nullptr, true},
      {"suffix", "Range: bytes=-100\r\n", 206, "bytes 1134-1233/1234", "100", nullptr, true},
      {"open end", "Range: bytes=1200-\r\n", 206, "bytes 1200-1233/1234", "34", nullptr, true},
      {"past end", "Range: bytes=5000-\r\n", 416, "bytes */1234", nullptr, "invalid range: failed to overlap\n", false},
      {"reversed", "Range: bytes=10-5\r\n", 416, nullptr, nullptr, "invalid range\n", false},
      {"other unit", "Range: items=0-5\r\n", 416, nullptr, nullptr, "invalid range\n", false},
      {"overlapping too big", "Range: bytes=0-999,0-999\r\n", 200, nullptr, "1234", nullptr, true},
      {"if-range date", "Range: bytes=0-9\r\nIf-Range: " + lm + "\r\n", 206, "bytes 0-9/1234", "10", "abcdefghij", true},
      {"if-range tag", "Range: bytes=0-9\r\nIf-Range: \"x\"\r\n", 200, nullptr, "1234", nullptr, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = get("/app.js", c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Checked in both directions: a row without an expected range fails if the header turns up. Of
    // the three 416 rows, only the one past the end reports the file size.
    EXPECT_EQ(r->headers.Has("Content-Range"), c.contentRange != nullptr);
    if (c.contentRange != nullptr) {
      EXPECT_EQ(r->headers.Get("Content-Range"), c.contentRange);
    }
    if (c.length != nullptr) {
      EXPECT_EQ(r->headers.Get("Content-Length"), c.length);
    }
    if (c.body != nullptr) {
      EXPECT_EQ(r->body, c.body);
    }
    // The 416 rows expect no Last-Modified, while 304 and 412 still carry it.
    EXPECT_EQ(r->headers.Get("Last-Modified"), c.lastModified ? lm : "");
    if (c.status == 304) {
      EXPECT_FALSE(r->headers.Has("Content-Type"));
    }
  }
}

// Asks for the first byte and, with the suffix -1, the last one, so the two parts hold "a" and
// "l".
TEST_F(FileServerTest, MultipartRanges) {
  auto r = get("/app.js", "Range: bytes=0-0,-1\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 206);
  std::string ct(r->headers.Get("Content-Type"));
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary="));
  // The boundary is taken from the reply itself, then used to build the exact body expected.
  std::string b = ct.substr(ct.find('=') + 1);
  EXPECT_EQ(b.size(), 60u);
  // Each delimiter after the first begins with the \r\n that ends the part before it.
  // Content-Length has to count these delimiters and part headers as well as the two file bytes.
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-0/1234\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\na" +
                     "\r\n--" + b + "\r\nContent-Range: bytes 1233-1233/1234\r\nContent-Type: text/javascript; charset=utf-8\r\n\r\nl" +
                     "\r\n--" + b + "--\r\n";
  EXPECT_EQ(r->body, want);
  EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(want.size()));
}

TEST_F(FileServerTest, HeadAndLargeFiles) {
  auto h = get("/app.js", "Range: bytes=0-99\r\n", true);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 206);
  EXPECT_EQ(h->headers.Get("Content-Length"), "100");
  // A large file streams in pieces and arrives intact; the connection stays usable.
  testing::RawConn c(server_->Port());
  // Three requests go out at once on one connection. If the HEAD reply carried a body, or the
  // large file sent a byte too many or too few, the replies after it would be read from the wrong
  // place.
  c.Send("HEAD /big.dat HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/big.dat") + Get("/README"));
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->headers.Get("Content-Length"), std::to_string(3 * 1024 * 1024 + 17));
  auto big = c.Read();
  ASSERT_TRUE(big);
  ASSERT_EQ(big->body.size(), 3u * 1024 * 1024 + 17);
  bool same = true;
  // Recomputes the formula used to write big.dat and stops at the first difference, giving one
  // check instead of three million.
  for (std::size_t i = 0; i < big->body.size() && same; ++i) same = big->body[i] == static_cast<char>(i * 7 % 251);
  EXPECT_TRUE(same);
  auto next = c.Read();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->body, "plain words\n");
}

// Small whole files go out from memory and larger ones from the kernel; either
// way the reply carries the same headers, and replies pipelined on one
// connection stay in order.
TEST_F(FileServerTest, BufferedAndStreamedFilesAgree) {
  // Has to follow the same formula and size as big.dat in SetUpTestSuite, because the deep range
  // is compared with a slice of this copy.
  const std::string big = [] {
    std::string s(3 * 1024 * 1024 + 17, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(i * 7 % 251);
    return s;
  }();
  // The range from 65530 in the 65537-byte file yields 7 bytes and crosses offset 65536. The 2100
  // date lies later than the file's own time, hence 304.
  struct Case {
    const char* name;
    std::string path;
    std::string extra;
    bool head;
    int status;
    std::string body;
  } cases[] = {
      {"at the buffered limit", "/edge.bin", "", false, 200, pattern(64 * 1024)},
      {"one past the limit", "/edge1.bin", "", false, 200, pattern(64 * 1024 + 1)},
      {"head at the limit", "/edge.bin", "", true, 200, ""},
      {"range deep in a large file", "/big.dat", "Range: bytes=2000000-2000009\r\n", false, 206,
       big.substr(2000000, 10)},
      {"range past the buffered limit", "/edge1.bin", "Range: bytes=65530-\r\n", false, 206,
       pattern(64 * 1024 + 1).substr(65530)},
      {"not modified small file", "/edge.bin", "If-Modified-Since: Fri, 01 Jan 2100 00:00:00 GMT\r\n", false,
       304, ""},
  };
  testing::RawConn c(server_->Port());
  std::string all;
  for (const auto& cs : cases) {
    all += cs.head ? "HEAD " + cs.path + " HTTP/1.1\r\nHost: t\r\n" + cs.extra + "\r\n" : Get(cs.path, cs.extra);
  }
  // All requests are sent before any reply is read, so the loop below also proves that replies
  // come back in request order.
  ASSERT_TRUE(c.Send(all));
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    auto r = c.Read(cs.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, cs.status);
    // Compared inside EXPECT_TRUE so that a failure prints two sizes and not up to 64 KiB of
    // binary data.
    EXPECT_TRUE(r->body == cs.body) << "body of " << r->body.size() << " bytes, want " << cs.body.size();
    EXPECT_TRUE(r->headers.Has("Last-Modified"));
    EXPECT_TRUE(r->headers.Has("Date"));
    if (cs.status == 304) {
      EXPECT_FALSE(r->headers.Has("Content-Type"));
      EXPECT_FALSE(r->headers.Has("Content-Length"));
      continue;
    }
    EXPECT_EQ(r->headers.Get("Accept-Ranges"), "bytes");
    EXPECT_EQ(r->headers.Get("Content-Type"), "application/octet-stream");
    // A HEAD reply announces the length a GET would have. The constant fits the single HEAD row,
    // edge.bin; a HEAD row for another file would need its own length.
    std::size_t len = cs.head ? 64 * 1024 : cs.body.size();
    EXPECT_EQ(r->headers.Get("Content-Length"), std::to_string(len));
    // The first and last match at one offset mean the header line occurs once.
    EXPECT_EQ(r->raw.find("Content-Length:"), r->raw.rfind("Content-Length:")) << "sent twice";
  }
}

// Small files are served from memory while a stat shows the same file; every
// change on disk must show at the next request.
TEST(FileServerCacheTest, CachedFilesFollowTheDisk) {
  // The setting outlasts this test, so it is put back at the end.
  fs::SetStatCacheSettleForTest(0);  // keep what was just written
  const std::string root = *fs::MakeTempDir("", "palimor-cache-");
  const std::string file = root + "/f.txt";
  auto write = [&](const std::string& path, const std::string& data, std::time_t mtime) {
    // Truncating rewrites the existing file in place, and the time is set after the write because
    // writing would change it.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
    timespec ts[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), ts, 0);
  };
  // Builds a fresh request and writer for each call, so what carries over between calls is the
  // cached file and the disk. An empty hname sends no extra header.
  auto serve = [&](std::string_view method = "GET", std::string_view hname = {}, std::string_view hvalue = {}) {
    Request r;
    r.SetMethod(std::string(method));
    EXPECT_TRUE(r.SetTarget("/f.txt").has_value());
    if (!hname.empty()) r.MutableHeader().Set(hname, hvalue);
    ResponseWriter w;
    w.ServeFile(r, root, "/f.txt");
    return w;
  };
  // The steps run in order, each starting from the disk state the last one left. "version one" and
  // "version two" are both 11 bytes, so only the time tells them apart; "version three" keeps that
  // time and differs in size.
  struct Step {
    const char* name;
    std::function<void()> change;
    int status;
    std::string body;
  } steps[] = {
      {"first read", [&] { write(file, "version one", kMay1); }, 200, "version one"},
      {"from the cache", [] {}, 200, "version one"},
      {"same size, new time", [&] { write(file, "version two", kMay1 + 60); }, 200, "version two"},
      {"grown, time put back", [&] { write(file, "version three", kMay1 + 60); }, 200, "version three"},
      {"replaced by rename, same size and time",
       [&] {
         // The replacement has the same 13 bytes of length and the same time, so neither can
         // reveal the change; the rename puts a different file behind the same path.
         write(root + "/new", "VERSION THREE", kMay1 + 60);
         std::filesystem::rename(root + "/new", file);
       },
       200, "VERSION THREE"},
      {"removed", [&] { std::filesystem::remove(file); }, 404, "404 page not found\n"},
      {"back", [&] { write(file, "version four", kMay1); }, 200, "version four"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    st.change();
    ResponseWriter w = serve();
    EXPECT_EQ(w.Status(), st.status);
    EXPECT_EQ(w.Body(), st.body);
    if (st.status == 200) {
      EXPECT_EQ(w.Header().Get("Content-Length"), std::to_string(st.body.size()));
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Header().Get("Last-Modified").empty(), false);
    }
  }
  // A cached file keeps the other request forms.
  ResponseWriter head = serve("HEAD");
  EXPECT_EQ(head.Status(), 200);
  // The last step left "version four", which is 12 bytes long; the range reply below counts
  // against the same total.
  EXPECT_EQ(head.Header().Get("Content-Length"), "12");
  EXPECT_FALSE(head.File());
  ResponseWriter range = serve("GET", "Range", "bytes=0-6");
  EXPECT_EQ(range.Status(), 206);
  EXPECT_EQ(range.Header().Get("Content-Range"), "bytes 0-6/12");
  // The last step stamped the file with kMay1, the very date sent here, so it counts as unchanged.
  EXPECT_EQ(serve("GET", "If-Modified-Since", "Wed, 01 May 2024 10:00:00 GMT").Status(), 304);
  // The superuser can read a file whatever its mode, so the check would fail there. chmod alters
  // neither size nor modification time, yet the content served a moment ago has to give way to
  // 403.
  if (::geteuid() != 0) {
    ::chmod(file.c_str(), 0);
    ResponseWriter denied = serve();
    EXPECT_EQ(denied.Status(), 403);
    EXPECT_EQ(denied.Body(), "403 Forbidden\n");
  }
  // The checks above are all EXPECT, so a failed one still gets here. An ASSERT would return early
  // and leave the setting changed for later tests.
  fs::SetStatCacheSettleForTest(1'000'000'000);
  std::filesystem::remove_all(root);
}

TEST(FileServerPermissionTest, UnreadableFileIs403) {
  if (::geteuid() == 0) GTEST_SKIP() << "the superuser is never refused";
  std::string root = *fs::MakeTempDir("", "palimor-perm-");
  // The temporary stream creates and closes the file in this statement, before its mode is
  // cleared.
  std::ofstream(root + "/secret.txt") << "s";
  ::chmod((root + "/secret.txt").c_str(), 0);
  Request r;
  ASSERT_TRUE(r.SetTarget("/secret.txt").has_value());
  ResponseWriter w;
  w.ServeFile(r, root, "/secret.txt");
  EXPECT_EQ(w.Status(), 403);
  EXPECT_EQ(w.Body(), "403 Forbidden\n");
  // Removing a file needs write permission on its directory, not on the file, so mode 0 does not
  // get in the way.
  std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace palimor::platform::http
