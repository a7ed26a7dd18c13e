#include "platform/http/cookie.h"

#include <gtest/gtest.h>

#include "platform/http/request.h"

namespace palimor::platform::http {
namespace {

TEST(CookieTest, Serialize) {
  struct Case {
    const char* name;
    Cookie cookie;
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
  r.MutableHeader().Add("Cookie", "a=1; palimor_session=\"tok\"; palimor_session=other");
  r.MutableHeader().Add("Cookie", "  ; bad name=1; b=x\\y; c; d=\" 2 \"");
  EXPECT_EQ(r.Cookie("palimor_session"), "tok");
  EXPECT_EQ(r.Cookie("a"), "1");
  EXPECT_EQ(r.Cookie("b"), std::nullopt);  // backslash: skipped
  EXPECT_EQ(r.Cookie("c"), "");
  EXPECT_EQ(r.Cookie("d"), " 2 ");  // quotes stripped, value not trimmed
  EXPECT_EQ(r.Cookie("missing"), std::nullopt);
}

}  // namespace
}  // namespace palimor::platform::http
