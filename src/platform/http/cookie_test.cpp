/*
 * Checks the cookie functions from outside: writing a Set-Cookie value, reading cookies back
 * through a Request, and removing one name from the Cookie headers. The serialising and removal
 * tests run tables of cases, while the reading test loads two header lines into one request and
 * queries it name by name.
 */
#include "platform/http/cookie.h"

#include <gtest/gtest.h>

#include "platform/http/request.h"

namespace palimor::platform::http {
namespace {

TEST(CookieTest, Serialize) {
  struct Case {
    const char* name;
    Cookie cookie;
    // The whole string is compared, so attribute order and spacing are pinned too. Fields a case
    // does not set keep their defaults and must add nothing to the output; a negative maxAge must
    // come out as Max-Age=0.
    const char* want;
  } cases[] = {
      {"login", {.name = "palimor_session", .value = "tok", .path = "/", .maxAge = 2592000, .httpOnly = true, .sameSite = SameSite::Lax},
       "palimor_session=tok; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"},
      {"logout", {.name = "palimor_session", .value = "", .path = "/", .maxAge = -1, .httpOnly = true, .sameSite = SameSite::Lax},
       "palimor_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"},
      {"app token", {.name = "palimor_app_token", .value = "q9X-_a", .path = "/apps/notes", .sameSite = SameSite::Lax},
       "palimor_app_token=q9X-_a; Path=/apps/notes; SameSite=Lax"},
      {"space quoted", {.name = "a", .value = "a b"}, "a=\"a b\""},
      {"comma quoted", {.name = "a", .value = "x,y"}, "a=\"x,y\""},
      {"bad bytes dropped", {.name = "a", .value = "a;b\"c\\d"}, "a=abcd"},
      {"non-ascii dropped", {.name = "a", .value = "\xC3\xBCmlaut"}, "a=mlaut"},
      {"invalid name", {.name = "a b", .value = "x"}, ""},
      {"domain and flags", {.name = "a", .value = "1", .domain = ".example.org", .secure = true, .sameSite = SameSite::Strict, .partitioned = true},
       "a=1; Domain=example.org; Secure; SameSite=Strict; Partitioned"},
      {"bad domain dropped", {.name = "a", .value = "1", .domain = "bad domain"}, "a=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SerializeCookie(c.cookie), c.want);
  }
}

TEST(CookieTest, ParseFirstSurvivingCookie) {
  Request r;
  // The name occurs twice here. The first value must win, with its quotes removed.
  r.MutableHeader().Add("Cookie", "a=1; palimor_session=\"tok\"; palimor_session=other");
  // Holds an empty piece, a name with a space, a value with a backslash, a bare name and a quoted
  // value. A rejected piece must not stop the later ones from being read.
  r.MutableHeader().Add("Cookie", "  ; bad name=1; b=x\\y; c; d=\" 2 \"");
  EXPECT_EQ(r.Cookie("palimor_session"), "tok");
  EXPECT_EQ(r.Cookie("a"), "1");
  EXPECT_EQ(r.Cookie("b"), std::nullopt);  // backslash: skipped
  EXPECT_EQ(r.Cookie("c"), "");
  EXPECT_EQ(r.Cookie("d"), " 2 ");  // quotes stripped, value not trimmed
  EXPECT_EQ(r.Cookie("missing"), std::nullopt);
}

TEST(CookieTest, RemoveCookie) {
  struct Case {
    const char* name;
    std::vector<const char*> lines;
    // The Cookie lines expected afterwards, in order. An empty list means no Cookie line may
    // remain, not even a blank one.
    std::vector<std::string> want;
  } cases[] = {
      {"middle", {"a=1; palimor_session=t; b=2"}, {"a=1; b=2"}},
      {"only one", {"palimor_session=t"}, {}},
      {"spaced and repeated", {" palimor_session = t ;a=1;palimor_session=u"}, {"a=1"}},
      {"several lines", {"palimor_session=t", "x=\"q; r\";z=1", "y=2; palimor_session=v"}, {"x=\"q; r\";z=1", "y=2"}},
      {"similar names stay", {"palimor_session_x=1; Palimor_session=2; my_palimor_session=3"},
       {"palimor_session_x=1; Palimor_session=2; my_palimor_session=3"}},
      {"untouched when absent", {"a=1;b=2"}, {"a=1;b=2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Headers h;
    // An unrelated header that must survive the removal.
    h.Add("Accept", "x");
    for (const char* l : c.lines) h.Add("Cookie", l);
    RemoveCookie(h, "palimor_session");
    std::vector<std::string> got;
    for (auto v : h.Values("Cookie")) got.emplace_back(v);
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(h.Get("Accept"), "x");
  }
}

}  // namespace
}  // namespace palimor::platform::http
