/*
 * Checks the URL helpers by exact text. The escape tests compare each escape's output with a
 * table, then decode it again; the query test follows one raw string through splitting and
 * decoding; the parse tests cover the parsed fields, the error messages and the text that String
 * rebuilds. The tests share no state, so each can run alone. Table loops put the input in
 * SCOPED_TRACE, so a failure names its row.
 */
#include "platform/url/url.h"

#include <gtest/gtest.h>

namespace palimor::platform::url {
namespace {

// One input goes through all three escapes, so each row shows where they differ: "a;b,c?d" loses
// all three marks in a segment or query value, while a whole path keeps ";" and "," and escapes
// just the "?".
TEST(UrlEscape, ThreeEscapes) {
  struct Case {
    const char* in;
    const char* segment;
    const char* query;
    const char* path;
  };
  const Case cases[] = {
      {"notes", "notes", "notes", "notes"},
      {"my app", "my%20app", "my+app", "my%20app"},
      {"a/b", "a%2Fb", "a%2Fb", "a/b"},
      {"a;b,c?d", "a%3Bb%2Cc%3Fd", "a%3Bb%2Cc%3Fd", "a;b,c%3Fd"},
      {"x&y=z+w", "x&y=z+w", "x%26y%3Dz%2Bw", "x&y=z+w"},
      {"app:notes", "app:notes", "app%3Anotes", "app:notes"},
      {"app:my app", "app:my%20app", "app%3Amy+app", "app:my%20app"},
      {"caf\xC3\xA9", "caf%C3%A9", "caf%C3%A9", "caf%C3%A9"},
      {"100%", "100%25", "100%25", "100%25"},
      {"a#b", "a%23b", "a%23b", "a%23b"},
      {"~user@host$", "~user@host$", "~user%40host%24", "~user@host$"},
      {"(x)!*'", "%28x%29%21%2A%27", "%28x%29%21%2A%27", "%28x%29%21%2A%27"},
      {"\"<>[\\]^`{|}", "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D", "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D",
       "%22%3C%3E%5B%5C%5D%5E%60%7B%7C%7D"},
      {"\x01\x7f", "%01%7F", "%01%7F", "%01%7F"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PathEscape(c.in), c.segment);
    EXPECT_EQ(QueryEscape(c.in), c.query);
    EXPECT_EQ(EscapePath(c.in), c.path);
  }
}

TEST(UrlEscape, DecodingRoundTripsAndRejectsBadEscapes) {
  // The explicit length 11 matters because the decoded text ends in a NUL byte, which a plain C
  // string constructor would drop.
  EXPECT_EQ(PathUnescape("/caf%c3%a9%2Fx+y%00"), std::string("/caf\xC3\xA9/x+y\0", 11));
  EXPECT_EQ(QueryUnescape("app%3Amy+app"), "app:my app");
  // The four failures are no digit, one digit, two non-hex characters, and a bad first digit after
  // ordinary text.
  for (const char* bad : {"%", "%2", "%zz", "a%g0"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(PathUnescape(bad));
    EXPECT_FALSE(QueryUnescape(bad));
  }
  for (std::string s : {"my app", "a/b", "x&y=z+w", "100%", "caf\xC3\xA9", "(x)!*'"}) {
    EXPECT_EQ(QueryUnescape(QueryEscape(s)), s);
    EXPECT_EQ(PathUnescape(PathEscape(s)), s);
  }
  // A canonical path is its own whole-path escape after decoding.
  EXPECT_EQ(EscapePath(*PathUnescape("/caf%C3%A9")), "/caf%C3%A9");
  // Decoding forgets the hex case and whether a slash was escaped: "/a%2Fb" decodes to "/a/b",
  // which escapes to itself. A URL therefore has to keep RawPath for such inputs.
  EXPECT_NE(EscapePath(*PathUnescape("/caf%c3%a9")), "/caf%c3%a9");
  EXPECT_NE(EscapePath(*PathUnescape("/a%2Fb")), "/a%2Fb");
}

TEST(UrlQuery, SplitsAndDecodesMembers) {
  // Eight pieces lie between the "&" signs; the bad escape, the piece with ";" and the empty one
  // drop out, which leaves five.
  auto q = ParseQuery("domain=app%3Anotes&after=12&flag&bad=%zz&semi=1;x=2&&a+b=c+d&after=99");
  ASSERT_EQ(q.size(), 5u);
  EXPECT_EQ(q[0], (std::pair<std::string, std::string>{"domain", "app:notes"}));
  EXPECT_EQ(q[1], (std::pair<std::string, std::string>{"after", "12"}));
  EXPECT_EQ(q[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(q[3], (std::pair<std::string, std::string>{"a b", "c d"}));
  EXPECT_EQ(q[4], (std::pair<std::string, std::string>{"after", "99"}));
  EXPECT_EQ(QueryGet("domain=app%3Anotes&after=12&after=99", "after"), "12");
  EXPECT_EQ(QueryGet("x=1", "missing"), "");
}

TEST(UrlParse, ProxyTargets) {
  struct Case {
    const char* in;
    bool ok;
    const char* scheme;
    const char* host;
  };
  // "localhost:5173" parses, but as scheme "localhost" with an empty host, so success alone does
  // not prove that a host is present. The numeric address fails because a scheme cannot start with
  // a digit.
  const Case cases[] = {
      {"http://127.0.0.1:5173", true, "http", "127.0.0.1:5173"},
      {"HTTP://localhost:5173/base", true, "http", "localhost:5173"},
      {"localhost:5173", true, "localhost", ""},
      {"127.0.0.1:5173", false, "", ""},
      {"http:///x", true, "http", ""},
      {"ftp://h/", true, "ftp", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Host, c.host);
  }
  // "/a%20b/c" is already what EscapePath gives for the decoded path, so RawPath stays empty.
  auto u = ParseURL("HTTP://user:pw@example.com:8080/a%20b/c?x=1&y=2#frag");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Scheme, "http");
  EXPECT_EQ(u->User, "user:pw");
  EXPECT_EQ(u->Hostname(), "example.com");
  EXPECT_EQ(u->Port(), "8080");
  EXPECT_EQ(u->Path, "/a b/c");
  EXPECT_EQ(u->RawPath, "");
  EXPECT_EQ(u->RawQuery, "x=1&y=2");
  EXPECT_EQ(u->Fragment, "frag");
  EXPECT_EQ(u->RequestURI(), "/a%20b/c?x=1&y=2");
  EXPECT_EQ(u->String(), "http://user:pw@example.com:8080/a%20b/c?x=1&y=2#frag");

  auto raw = ParseURL("/a%2Fb");
  ASSERT_TRUE(raw);
  EXPECT_EQ(raw->Path, "/a/b");
  EXPECT_EQ(raw->RawPath, "/a%2Fb");
  EXPECT_EQ(raw->EscapedPath(), "/a%2Fb");

  // The colons inside the brackets belong to the address; the port starts after "]".
  auto v6 = ParseURL("http://[::1]:23032/x");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->Hostname(), "::1");
  EXPECT_EQ(v6->Port(), "23032");
}

TEST(UrlParse, ErrorTexts) {
  struct Case {
    const char* in;
    const char* want;
  };
  // The messages quote the input with control bytes shown as \x01 or \x7f. In the row ending in
  // "#x" the quoted text stops before the "#", while a bad escape inside the fragment quotes the
  // whole input.
  const Case cases[] = {
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/a%2", "parse \"http://h/a%2\": invalid URL escape \"%2\""},
      {"http://h:x/", "parse \"http://h:x/\": invalid port \":x\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"127.0.0.1:5173", "parse \"127.0.0.1:5173\": first path segment in URL cannot contain colon"},
      {"http://h/\x01", "parse \"http://h/\\x01\": invalid control character in URL"},
      {"http://h/a\x7f#x", "parse \"http://h/a\\x7f\": invalid control character in URL"},
      {"http://h/#%zz", "parse \"http://h/#%zz\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().Message(), c.want);
    EXPECT_TRUE(u.error().Is(Kind::Invalid));
  }
  // The fragment is cut off before anything else is checked.
  EXPECT_TRUE(ParseURL("http://h/x#a b"));
}

TEST(UrlParse, TextFormRoundTrips) {
  for (const char* in : {"http://example.com", "https://h:1/a/b?q=1", "http:///x", "http:/x",
                         "mailto:someone@example.com", "/rel/path?x", "http://h/a%2Fb", "http://h/?"}) {
    SCOPED_TRACE(in);
    auto u = ParseURL(in);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->String(), in);
  }
  auto relative = ParseURL("app.tar.gz");
  ASSERT_TRUE(relative);
  EXPECT_EQ(relative->Host, "");
  EXPECT_EQ(relative->Path, "app.tar.gz");

  // A path written with characters a path may not carry is re-escaped; one
  // written in a valid but non-canonical form is kept as written.
  const std::pair<const char*, const char*> normalized[] = {
      {"http://h/my app/a.tar.gz", "http://h/my%20app/a.tar.gz"},
      {"HTTP://h/caf\xc3\xa9\"x\"", "http://h/caf%C3%A9%22x%22"},
      {"http://h/a%2fb c", "http://h/a/b%20c"},
      {"http://h/caf%c3%a9", "http://h/caf%c3%a9"},
      {"http://h/(x)!*'", "http://h/(x)!*'"},
  };
  // In "a%2fb c" the space makes the written form unusable, so the text is rebuilt from the
  // decoded path and the escaped slash becomes a plain one.
  for (const auto& [in, want] : normalized) {
    SCOPED_TRACE(in);
    auto u = ParseURL(in);
    ASSERT_TRUE(u) << u.error().Message();
    EXPECT_EQ(u->String(), want);
  }
}

}  // namespace
}  // namespace palimor::platform::url
