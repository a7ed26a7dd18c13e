#pragma once

// A small blocking HTTP client for tests against a server on 127.0.0.1.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/client/client.h"
#include "platform/json/json.h"

namespace palimor::testutil {

struct HttpReply {
  int status = 0;  // 0: no reply (connection failed, time-out)
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;

  // First value of a header ("" when absent).
  std::string Header(std::string_view name) const;
  std::vector<std::string> Headers(std::string_view name) const;
  // The body parsed as JSON (null when it does not parse).
  platform::json::Value JSON() const;
  // The "error" string of a JSON error reply.
  std::string Error() const;
};

// The string under key of a JSON object; empty when absent or not a string.
std::string StringField(const platform::json::Value& v, std::string_view key);

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class HttpClient {
 public:
  explicit HttpClient(std::string baseURL);

  HttpReply Do(std::string_view method, std::string_view path, std::string_view body = {},
               const HeaderList& headers = {}) const;
  HttpReply Get(std::string_view path, const HeaderList& headers = {}) const {
    return Do("GET", path, {}, headers);
  }
  const std::string& BaseURL() const { return baseURL_; }

 private:
  std::string baseURL_;
  platform::client::Client client_;
};

}  // namespace palimor::testutil
