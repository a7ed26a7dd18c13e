/*
 * Checks how a request target is split and decoded, how query values are looked up, how a limited
 * body read leaves the rest for the next read, and what Redirect writes. Requests are built in
 * memory and replies are read back from a ResponseWriter, so no connection is involved. The
 * table-driven tests name the failing case through SCOPED_TRACE.
 */
#include "platform/http/request.h"

#include <gtest/gtest.h>

#include "platform/http/response.h"

namespace palimor::platform::http {
namespace {

TEST(RequestTest, TargetDecoding) {
  struct Case {
    const char* target;
    const char* path;
    const char* rawPath;  // "" when canonical
    const char* routing;
  } cases[] = {
      {"/api/db/notes/items/abc", "/api/db/notes/items/abc", "", "/api/db/notes/items/abc"},
      {"/a%2Fb", "/a/b", "/a%2Fb", "/a%2Fb"},
      {"/caf%C3%A9", "/caf\xC3\xA9", "", "/caf\xC3\xA9"},
      {"/caf%c3%a9", "/caf\xC3\xA9", "/caf%c3%a9", "/caf%c3%a9"},
      {"/a%20b?x=1", "/a b", "", "/a b"},
      {"/a+b", "/a+b", "", "/a+b"},
      {"/x%00y", std::string_view("/x\0y", 4).data(), "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Request r;
    ASSERT_TRUE(r.SetTarget(c.target).has_value());
    // The decoded path holds a NUL byte, so a comparison with a const char* would stop at "/x";
    // this case compares with a std::string of explicit length 4.
    if (std::string_view(c.target) == "/x%00y") {
      EXPECT_EQ(r.Path(), std::string("/x\0y", 4));
      continue;
    }
    EXPECT_EQ(r.Path(), c.path);
    EXPECT_EQ(r.RawPath(), c.rawPath);
    EXPECT_EQ(r.RoutingPath(), c.routing);
  }
  for (const char* bad : {"/a%zz", "/a%2", "/%"}) {
    Request r;
    EXPECT_FALSE(r.SetTarget(bad).has_value()) << bad;
  }
}

TEST(RequestTest, QueryValues) {
  Request r;
  // A repeated key yields its first value, a member with a bad escape or a ";" counts as absent,
  // and a bare key is present with an empty value.
  ASSERT_TRUE(r.SetTarget("/e?domain=app%3Anotes&after=12&a=1&a=2&sp=x+y&bad=%zz&semi=1;2&flag").has_value());
  EXPECT_EQ(r.Query("domain"), "app:notes");
  EXPECT_EQ(r.Query("after"), "12");
  EXPECT_EQ(r.Query("a"), "1");
  EXPECT_EQ(r.Query("sp"), "x y");
  EXPECT_FALSE(r.HasQuery("bad"));
  EXPECT_FALSE(r.HasQuery("semi"));
  EXPECT_TRUE(r.HasQuery("flag"));
  EXPECT_EQ(r.Query("flag"), "");
  EXPECT_EQ(r.RawQuery(), "domain=app%3Anotes&after=12&a=1&a=2&sp=x+y&bad=%zz&semi=1;2&flag");
}

TEST(RequestTest, BodyLimitCutsOff) {
  Request r;
  r.SetBody(std::string(100, 'x'));
  auto b = r.ReadBodyLimited(40);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), 40u);
  // The first read took 40 of the 100 bytes, so 60 must still be there.
  auto rest = r.ReadBodyLimited(1000);
  ASSERT_TRUE(rest.has_value());
  EXPECT_EQ(rest->size(), 60u);
}

TEST(RedirectTest, TemporaryRedirectReply) {
  // The length 48 is 12 bytes of location, 18 of reason phrase and 18 of markup and line ends.
  // HEAD gets the Content-Type of the GET reply but no body.
  struct Case {
    const char* method;
    int length;  // -1: no body
    bool html;
  } cases[] = {{"GET", 48, true}, {"HEAD", -1, true}, {"POST", -1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    Request r;
    r.SetMethod(c.method);
    ASSERT_TRUE(r.SetTarget("/").has_value());
    ResponseWriter w;
    Redirect(w, r, "/apps/notes/", 307);
    EXPECT_EQ(w.Status(), 307);
    EXPECT_EQ(w.Header().Get("Location"), "/apps/notes/");
    EXPECT_EQ(w.Header().Has("Content-Type"), c.html);
    if (c.length >= 0) {
      EXPECT_EQ(w.Body(), "<a href=\"/apps/notes/\">Temporary Redirect</a>.\n\n");
      EXPECT_EQ(static_cast<int>(w.Body().size()), c.length);
    } else {
      EXPECT_TRUE(w.Body().empty());
    }
  }
  Request r;
  ASSERT_TRUE(r.SetTarget("/a/b").has_value());
  ResponseWriter w;
  Redirect(w, r, "../c/./d/", 307);
  EXPECT_EQ(w.Header().Get("Location"), "/c/d/");
}

}  // namespace
}  // namespace palimor::platform::http
