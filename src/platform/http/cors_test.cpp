/*
 * Runs the CORS middleware built from the development settings against hand-made requests. Each
 * run records the response and whether the next handler was reached, which tells an answered
 * preflight from a request that was passed on.
 */
#include "platform/http/cors.h"

#include <gtest/gtest.h>

namespace palimor::platform::http {
namespace {

struct Served {
  ResponseWriter w;
  bool reachedNext = false;
};

// Builds a request, calls the middleware once and returns what it left behind. The lambda holds a
// reference to the local s, which is fine because it is used only during that call.
Served run(const Middleware& m, std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  Request r;
  r.SetMethod(std::move(method));
  EXPECT_TRUE(r.SetTarget("/api/auth/me").has_value());
  for (auto& [k, v] : headers) r.MutableHeader().Add(k, v);
  Served s;
  m(r, s.w, [&](Request&, ResponseWriter&) { s.reachedNext = true; });
  return s;
}

TEST(CorsTest, DevelopmentSettings) {
  auto cors = NewCors(DevCorsOptions());
  auto pre = run(cors, "OPTIONS", {{"Origin", "http://localhost:5173"},
                                   {"Access-Control-Request-Method", "PUT"},
                                   {"Access-Control-Request-Headers", "content-type, x-app-token"}});
  EXPECT_FALSE(pre.reachedNext);
  // The next handler writes nothing, so this status comes from the middleware, using the default
  // optionsStatus.
  EXPECT_EQ(pre.w.Status(), 200);
  EXPECT_EQ(pre.w.Header().Get("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(pre.w.Header().Get("Access-Control-Allow-Methods"), "PUT");
  EXPECT_EQ(pre.w.Header().Get("Access-Control-Allow-Headers"), "content-type, x-app-token");
  EXPECT_EQ(pre.w.Header().Get("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(pre.w.Header().Get("Access-Control-Max-Age"), "300");

  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
  } refused[] = {
      {"other host", {{"Origin", "http://127.0.0.1:5173"}, {"Access-Control-Request-Method", "GET"}}},
      {"https", {{"Origin", "https://localhost:5173"}, {"Access-Control-Request-Method", "GET"}}},
      {"sync secret header", {{"Origin", "http://localhost:1"}, {"Access-Control-Request-Method", "GET"},
                              {"Access-Control-Request-Headers", "X-Sync-Secret"}}},
      {"method", {{"Origin", "http://localhost:1"}, {"Access-Control-Request-Method", "PATCH"}}},
  };
  // Each case breaks one rule: host, scheme, header or method. A refusal still answers 200 and
  // stops there, so the missing allow header is its only mark.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    auto s = run(cors, "OPTIONS", c.headers);
    EXPECT_FALSE(s.reachedNext);
    EXPECT_EQ(s.w.Status(), 200);
    EXPECT_FALSE(s.w.Header().Has("Access-Control-Allow-Origin"));
  }

  auto actual = run(cors, "GET", {{"Origin", "http://localhost:3000"}});
  EXPECT_TRUE(actual.reachedNext);
  EXPECT_EQ(actual.w.Header().Get("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(actual.w.Header().Get("Access-Control-Allow-Credentials"), "true");
  // The max age belongs to preflight replies only.
  EXPECT_FALSE(actual.w.Header().Has("Access-Control-Max-Age"));

  auto noOrigin = run(cors, "OPTIONS", {{"Access-Control-Request-Method", "GET"}});
  EXPECT_TRUE(noOrigin.reachedNext);  // not a preflight: routed
}

}  // namespace
}  // namespace palimor::platform::http
