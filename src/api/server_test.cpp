/*
 * Checks the API helpers that work without a Server object: which requests may be answered on the
 * connection's thread, how JSON and error replies are written, and how request bodies are decoded
 * and bounded. Requests and response writers are built in memory and passed straight to static or
 * free functions, so no store or listener takes part. The table-driven tests name the current row
 * with SCOPED_TRACE, so a failure points at its input. No test leaves state for another.
 */
#include <gtest/gtest.h>

#include <string>

#include "api/server.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace palimor::api {
namespace {

// Decoders take the request by mutable reference and may use up its body, so each decoder call
// below gets a request of its own.
http::Request requestWithBody(std::string body) {
  http::Request r;
  r.SetMethod("POST");
  r.SetBody(std::move(body));
  return r;
}

// substr stops at the end of s, so a text shorter than p compares unequal instead of being read
// past its end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Only what reads memory or one small file may run on a connection's thread:
// a list, a query or a login there would hold up every other connection on it.
TEST(RunsInline, CheapReadsOnly) {
  // A single record needs exactly three non-empty segments after /api/db/. Segments are split
  // before percent-decoding: "items/a%2Fb" still has one id, while "items%2Fabc" leaves only two
  // segments and is refused.
  struct Case {
    const char* method;
    const char* target;
    bool want;
  } cases[] = {
      {"GET", "/apps/notes/app.js", true},
      {"HEAD", "/apps/notes/", true},
      {"GET", "/no-such-path", true},
      {"GET", "/", true},
      {"GET", "/api/db/notes/items/abc", true},
      {"HEAD", "/api/db/notes/items/abc", true},
      {"GET", "/api/db/notes/items", false},
      {"GET", "/api/db/notes/items/", false},
      {"GET", "/api/db/notes//abc", false},
      {"GET", "/api/db/notes/items/abc/more", false},
      {"GET", "/api/db/notes/items/a%2Fb", true},
      {"GET", "/api/db/notes/items%2Fabc", false},
      {"GET", "/api/changes/notes", false},
      {"GET", "/api/admin/apps/", false},
      {"GET", "/api/health", false},
      {"GET", "/api/auth/me", true},
      {"GET", "/api/auth/me/", false},
      {"POST", "/api/auth/login", false},
      {"POST", "/apps/notes/form", false},
      {"PUT", "/api/db/notes/items/abc", false},
      {"DELETE", "/no-such-path", false},
      {"OPTIONS", "/apps/notes/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    http::Request r;
    r.SetMethod(c.method);
    // ASSERT ends the whole test here, because a verdict on a request without its target would
    // mean nothing.
    ASSERT_TRUE(r.SetTarget(c.target).has_value());
    EXPECT_EQ(Server::RunsInline(r), c.want);
  }
}

TEST(Replies, JSONHasTypeNewlineAndEscapes) {
  http::ResponseWriter w;
  // A type set beforehand shows that writeJSON replaces the header: adding to it would leave two
  // values.
  w.Header().Set("Content-Type", "text/plain");
  json::Object o;
  o["s"] = "<a&b>";
  o["b"] = 1.0;
  writeJSON(w, 202, o);
  EXPECT_EQ(w.Status(), 202);
  EXPECT_EQ(w.Header().Values("Content-Type").size(), 1u);
  EXPECT_EQ(w.Header().Get("Content-Type"), "application/json");
  // Map keys sorted, shortest numbers, < > & escaped, one trailing newline.
  EXPECT_EQ(w.Body(), "{\"b\":1,\"s\":\"\\u003ca\\u0026b\\u003e\"}\n");
}

TEST(Replies, ErrorAndServerError) {
  http::ResponseWriter w;
  writeError(w, 404, "not found");
  EXPECT_EQ(w.Status(), 404);
  EXPECT_EQ(w.Body(), "{\"error\":\"not found\"}\n");

  http::ResponseWriter w2;
  // Wrap puts its context in front, giving "save record: disk full". The error is not of
  // Kind::Busy, so the status is 500 and not 503.
  writeServerError(w2, Error::New("disk full").Wrap("save record"));
  EXPECT_EQ(w2.Status(), 500);
  EXPECT_EQ(w2.Body(), "{\"error\":\"save record: disk full\"}\n");
}

TEST(DecodeBody, StrictAndOptional) {
  struct Case {
    const char* name;
    std::string body;
    // Also holds for the optional decoder, except that it accepts blank bodies too.
    bool strictOK;
    bool optionalValue;  // optional decoder yields a value (not nullopt) when OK
  };
  const Case cases[] = {
      {"empty", "", false, false},
      {"blank", " \n\t ", false, false},
      {"object", "{\"a\":1}", true, true},
      {"null", "null", true, true},
      {"trailing garbage", "{} x", false, false},
      {"two values", "{}{}", false, false},
      {"trailing space", "{}  \n", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r1 = requestWithBody(c.body);
    auto strict = decodeJSONBody(r1);
    EXPECT_EQ(strict.has_value(), c.strictOK);
    if (!strict) {
      EXPECT_TRUE(startsWith(strict.error().Message(), "invalid JSON: ")) << strict.error().Message();
    }

    auto r2 = requestWithBody(c.body);
    auto opt = decodeOptionalJSONBody(r2);
    // Blank input is the one place where the decoders differ: the strict one fails, the optional
    // one succeeds with nullopt.
    const bool blank = c.body.find_first_not_of(" \n\t\r") == std::string::npos;
    EXPECT_EQ(opt.has_value(), c.strictOK || blank);
    if (opt) {
      // The outer level is success, the inner one presence: the body "null" is a present JSON
      // null, not nullopt.
      EXPECT_EQ(opt->has_value(), c.optionalValue);
    }
  }
}

TEST(DecodeBody, CutAtOneMebibyte) {
  // {"data":{"s":"xxx...x"}} of exactly 1 MiB, then one byte longer.
  const std::string head = "{\"data\":{\"s\":\"";
  const std::string tail = "\"}}";
  // head has 14 bytes and tail 3, so 1048576 - 17 = 1048559 filler bytes reach the limit exactly.
  std::string exact = head + std::string(kMaxBodyBytes - head.size() - tail.size(), 'x') + tail;
  ASSERT_EQ(exact.size(), kMaxBodyBytes);
  auto r1 = requestWithBody(exact);
  auto ok = decodeWriteRequest(r1);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->data.at("s").as_string().size(), kMaxBodyBytes - head.size() - tail.size());

  // With 1048577 bytes the cut drops the last brace, so the failure shows up as incomplete JSON
  // and not as a size error.
  std::string longer = head + std::string(kMaxBodyBytes - head.size() - tail.size() + 1, 'x') + tail;
  auto r2 = requestWithBody(longer);
  auto cut = decodeWriteRequest(r2);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(startsWith(cut.error().Message(), "invalid JSON: ")) << cut.error().Message();
}

TEST(DecodeWriteRequest, DataRules) {
  // A missing or null data, or a null body, counts as absent; a value of the wrong type is invalid
  // JSON. An empty object is valid data.
  struct Case {
    const char* name;
    const char* body;
    const char* wantError;  // exact text, or a prefix ending in ": "
    const char* wantData;   // compact data when accepted
  };
  const Case cases[] = {
      {"no data", "{}", "data field is required", nullptr},
      {"null data", "{\"data\":null}", "data field is required", nullptr},
      {"top-level null", "null", "data field is required", nullptr},
      {"empty data", "{\"data\":{}}", nullptr, "{}"},
      {"unknown keys ignored", "{\"x\":1,\"data\":{\"a\":1}}", nullptr, "{\"a\":1}"},
      {"case-insensitive key", "{\"DATA\":{\"a\":1}}", nullptr, "{\"a\":1}"},
      {"array data", "{\"data\":[1]}", "invalid JSON: ", nullptr},
      {"string data", "{\"data\":\"x\"}", "invalid JSON: ", nullptr},
      {"array body", "[1]", "invalid JSON: ", nullptr},
      {"empty body", "", "invalid JSON: ", nullptr},
      {"not JSON", "data=1", "invalid JSON: ", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decodeWriteRequestText(c.body);
    if (c.wantError != nullptr) {
      ASSERT_FALSE(r);
      const std::string want = c.wantError;
      // Only the prefix is compared where the parser's own detail follows, so its wording may
      // change freely.
      if (want.ends_with(": ")) {
        EXPECT_TRUE(startsWith(r.error().Message(), want)) << r.error().Message();
      } else {
        EXPECT_EQ(r.error().Message(), want);
      }
    } else {
      ASSERT_TRUE(r) << r.error().Message();
      // Comparing the encoded text also shows that keys beside data, such as "x", are not carried
      // over.
      EXPECT_EQ(json::Marshal(r->data), c.wantData);
    }
  }
}

}  // namespace
}  // namespace palimor::api
