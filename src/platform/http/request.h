#pragma once

#include <any>
#include <functional>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error/error.h"
#include "platform/http/headers.h"

namespace palimor::platform::http {

// Source of the request body; the server feeds it from the connection.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Up to n bytes into buf; 0 means the body is complete.
  virtual Result<std::size_t> Read(char* buf, std::size_t n) = 0;
};

class Request {
 public:
  Request();

  // ---- what the client sent ----
  const std::string& Method() const { return method_; }
  // The request target exactly as on the request line.
  const std::string& Target() const { return target_; }
  // Percent-decoded path ("%2F" becomes "/").
  const std::string& Path() const { return path_; }
  // The path as sent, kept only when it is not the canonical escape of Path().
  const std::string& RawPath() const { return rawPath_; }
  // What the router matches against: RawPath() when kept, else Path().
  const std::string& RoutingPath() const { return rawPath_.empty() ? path_ : rawPath_; }
  const std::string& RawQuery() const { return rawQuery_; }
  // First value of a query key, decoded ("+" is a space); "" when absent.
  std::string Query(std::string_view key) const;
  bool HasQuery(std::string_view key) const;
  const Headers& Header() const { return headers_; }
  Headers& MutableHeader() { return headers_; }
  // The Host header value (or the host of an absolute-form target).
  const std::string& Host() const { return host_; }
  // Peer address "ip:port" ("[::1]:port" for IPv6).
  const std::string& RemoteAddr() const { return remoteAddr_; }
  int ProtoMajor() const { return protoMajor_; }
  int ProtoMinor() const { return protoMinor_; }
  // Whether the request came over TLS.
  bool TLS() const { return tls_; }
  void SetTLS(bool on) { tls_ = on; }
  // Value of the first surviving cookie called name.
  std::optional<std::string> Cookie(std::string_view name) const;

  // ---- router results ----
  // Path parameter {name}; "" when not set. Param("*") is the catch-all tail.
  std::string_view Param(std::string_view name) const;
  std::string_view Tail() const { return Param("*"); }
  void SetParam(std::string_view name, std::string_view value);
  // The part of the path the current router level matches against.
  const std::string& RoutePath() const { return routePath_; }
  void SetRoutePath(std::string p) { routePath_ = std::move(p); }

  // ---- per-request values for middleware (e.g. the session) ----
  template <class T>
  void SetValue(std::string key, T value) {
    values_[std::move(key)] = std::move(value);
  }
  // Null when absent or of another type.
  template <class T>
  const T* Value(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : std::any_cast<T>(&it->second);
  }

  // Stopped when the client connection goes away. The connection is watched
  // from the first call on, so handlers that never ask pay nothing.
  std::stop_token StopToken() const {
    if (watch_ && !watching_) {
      watching_ = true;
      watch_();
    }
    return stop_->get_token();
  }
  std::stop_source& StopSource() { return *stop_; }
  void SetStopWatch(std::function<void()> f) { watch_ = std::move(f); }

  // ---- body ----
  // Blocking read of up to n bytes; 0 at the end of the body.
  Result<std::size_t> ReadBody(char* buf, std::size_t n);
  // Reads at most max bytes of the body; anything beyond is left unread.
  Result<std::string> ReadBodyLimited(std::size_t max);
  // Declared Content-Length, when the client sent one.
  std::optional<std::size_t> ContentLength() const { return contentLength_; }

  // ---- building (server and tests) ----
  void SetMethod(std::string m) { method_ = std::move(m); }
  // Splits and decodes an origin-form or absolute-form target.
  // Fails (Kind::Invalid) on a bad "%" escape.
  Result<void> SetTarget(std::string_view target);
  void SetHost(std::string h) { host_ = std::move(h); }
  void SetRemoteAddr(std::string a) { remoteAddr_ = std::move(a); }
  void SetProto(int major, int minor) { protoMajor_ = major; protoMinor_ = minor; }
  void SetContentLength(std::optional<std::size_t> n) { contentLength_ = n; }
  void SetBodySource(std::shared_ptr<BodySource> src) { body_ = std::move(src); }
  // A body held in memory (tests, internal replays).
  void SetBody(std::string body);
  const std::shared_ptr<BodySource>& BodySourcePtr() const { return body_; }

 private:
  std::string method_ = "GET";
  std::string target_ = "/";
  std::string path_ = "/";
  std::string rawPath_;
  std::string rawQuery_;
  std::string host_;
  std::string remoteAddr_;
  bool tls_ = false;
  int protoMajor_ = 1;
  int protoMinor_ = 1;
  Headers headers_;
  std::vector<std::pair<std::string, std::string>> params_;
  std::string routePath_;
  std::map<std::string, std::any, std::less<>> values_;
  std::shared_ptr<std::stop_source> stop_;
  std::function<void()> watch_;
  mutable bool watching_ = false;
  std::shared_ptr<BodySource> body_;
  std::optional<std::size_t> contentLength_;
};

// Percent-decodes a path ("+" stays); nullopt on a bad escape.
std::optional<std::string> DecodePath(std::string_view s);
// Escapes a whole path: unreserved plus "$&+,/:;=@" stay, the rest becomes %XX.
std::string EscapePath(std::string_view s);
// Decodes a query member ("+" is a space); nullopt on a bad escape.
std::optional<std::string> DecodeQueryComponent(std::string_view s);

}  // namespace palimor::platform::http
