#pragma once

// Outgoing HTTP(S) over libcurl. One call is one whole exchange under a
// single time-out; a stop token aborts it (Kind::Canceled).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"

namespace palimor::platform::client {

struct Response;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Called with each chunk of the response body as it arrives; returning
  // false aborts the transfer (Kind::Canceled). When unset the body is
  // collected into Response::body.
  std::function<bool(std::string_view chunk)> onBody;
  // Called once the status line and headers are in, before any body chunk;
  // returning false aborts.
  std::function<bool(int status)> onStatus;
  // Like onStatus, after it, with the status, reason phrase and headers of
  // the final response (body still empty); returning false aborts.
  std::function<bool(const Response& head)> onHeaders;
  std::stop_token stop;
};

struct Response {
  int status = 0;
  std::string reason;  // reason phrase of the status line; empty over HTTP/2
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased
  std::string body;  // empty when Request::onBody was set
  std::string Header(std::string_view name) const;
  // "404 Not Found": the code and the reason phrase (the standard one when
  // the server sent none).
  std::string StatusText() const;
};

struct Options {
  std::chrono::milliseconds timeout{10000};  // whole exchange
  // Refuse any other scheme before connecting, redirects included: the error
  // is "unsupported protocol scheme \"http\"" with Kind::Invalid.
  bool httpsOnly = false;
  std::string caFile;                        // extra trust anchor (tests)
  bool followRedirects = true;
};

class Client {
 public:
  explicit Client(Options opts);
  // Errors: "Get \"<url>\": <cause>" style is left to callers; this returns the
  // transport error (Kind::Timeout on time-out, Kind::Canceled on abort).
  Result<Response> Do(const Request& req) const;
  const Options& options() const { return opts_; }

 private:
  Options opts_;
};

// curl_global_init once; call before starting threads (main does).
void GlobalInit();

}  // namespace palimor::platform::client
