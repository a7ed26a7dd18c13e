/*
 * Sends blocking test requests through the platform client and copies each result into a plain
 * HttpReply. Transport failures become test failures at once, while HTTP error statuses are left
 * for the test to judge. The reply's helpers read headers without regard to case and fall back to
 * empty or null values, so they can be chained without checks.
 */
#include "testutil/http_client.h"

#include <gtest/gtest.h>

#include "platform/http/headers.h"
#include "testutil/poll.h"

namespace palimor::testutil {

namespace {
platform::client::Options testOptions() {
  platform::client::Options o;
  o.timeout = Patient(std::chrono::milliseconds(20000));
  o.followRedirects = false;
  return o;
}
}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (platform::http::EqualFold(k, name)) return v;
  }
  return {};
}

std::vector<std::string> HttpReply::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (platform::http::EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

platform::json::Value HttpReply::JSON() const {
  auto v = platform::json::Parse(body);
  // Null is not an object, so StringField, and Error through it, gives "" for a body that does not
  // parse.
  if (!v) return nullptr;
  return std::move(*v);
}

std::string StringField(const platform::json::Value& v, std::string_view key) {
  if (!v.is_object()) return {};
  const auto* f = v.get_object().if_contains(key);
  return f != nullptr && f->is_string() ? std::string(f->get_string()) : std::string();
}

std::string HttpReply::Error() const { return StringField(JSON(), "error"); }

HttpClient::HttpClient(std::string baseURL)
    : baseURL_(std::move(baseURL)), client_(testOptions()) {}

HttpReply HttpClient::Do(std::string_view method, std::string_view path, std::string_view body,
                         const HeaderList& headers) const {
  platform::client::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  req.headers = headers;
  req.body = std::string(body);
  auto resp = client_.Do(req);
  HttpReply out;
  // ADD_FAILURE does not stop the test; the caller goes on with a reply of status 0 and no body.
  if (!resp) {
    ADD_FAILURE() << method << " " << path << ": " << resp.error().Message();
    return out;
  }
  out.status = resp->status;
  out.headers = std::move(resp->headers);
  out.body = std::move(resp->body);
  return out;
}

}  // namespace palimor::testutil
