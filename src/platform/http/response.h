#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/stream.h"

namespace palimor::platform::http {

// Appends the next piece of a streamed body to out; false once the body is
// complete.
using BodyProducer = std::function<Result<bool>(std::string& out)>;

namespace detail {
struct FileBody;   // file content streamed by the connection after the handler returns
struct ProxyPlan;  // an upstream exchange run by the connection after the handler returns
}  // namespace detail

// Collects one reply. Small bodies are buffered and sent when the handler
// returns, with Content-Length and Date added by the server. ServeFile and
// Proxy decide on the calling thread and leave the I/O to the connection.
class ResponseWriter {
 public:
  ResponseWriter();
  ~ResponseWriter();
  ResponseWriter(ResponseWriter&&) noexcept;
  ResponseWriter& operator=(ResponseWriter&&) noexcept;

  Headers& Header() { return header_; }
  const Headers& Header() const { return header_; }
  // The first call fixes the status; later calls are ignored.
  void WriteHeader(int status);
  // Appends to the body (WriteHeader(200) first when no status was set).
  void Write(std::string_view data);

  bool HeaderWritten() const { return status_ != 0; }
  // The status sent (200 when nothing was written yet).
  int Status() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }

  // Serves relPath from the folder root with the static file server rules
  // (cleaning, index.html, listings, redirects, ranges, conditionals).
  void ServeFile(const Request& r, std::string_view root, std::string_view relPath);
  // Forwards the request to target (an http/https base URL) at relPath with the
  // reverse-proxy rules. Fails with Kind::Invalid, sending nothing, when target
  // is not an absolute http or https URL with a host.
  Result<void> Proxy(Request& r, std::string_view target, std::string_view relPath);
  // Sends the status and headers set so far, then keeps the connection open
  // for what is sent through the stream (no length: the body ends when the
  // connection closes). The handler may queue data before it returns.
  std::shared_ptr<Stream> OpenStream(std::size_t maxQueued);
  // A body too large to hold, made piece by piece after the handler
  // returns: each call of next runs on a worker once the previous piece is
  // written, so one piece at a time is held. It goes chunked (to an HTTP/1.0
  // client: up to the close). An error cuts the connection, so that a
  // client never takes a cut body for a whole one.
  void StreamBody(BodyProducer next);

  // Whether the reply goes out over TLS (set by the server); cookies set
  // through SetCookie are then marked Secure.
  bool TLS() const { return tls_; }
  void SetTLS(bool on) { tls_ = on; }

  // ---- used by the server ----
  std::string& MutableBody() { return body_; }
  const std::shared_ptr<detail::FileBody>& File() const { return file_; }
  void SetFile(std::shared_ptr<detail::FileBody> f) { file_ = std::move(f); }
  const std::shared_ptr<detail::ProxyPlan>& ProxyHandoff() const { return proxy_; }
  void SetProxy(std::shared_ptr<detail::ProxyPlan> p) { proxy_ = std::move(p); }
  const std::shared_ptr<Stream>& StreamHandoff() const { return stream_; }
  const std::shared_ptr<BodyProducer>& SourceHandoff() const { return source_; }

 private:
  int status_ = 0;
  bool tls_ = false;
  Headers header_;
  std::string body_;
  std::shared_ptr<detail::FileBody> file_;
  std::shared_ptr<detail::ProxyPlan> proxy_;
  std::shared_ptr<Stream> stream_;
  std::shared_ptr<BodyProducer> source_;
};

// The standard reason phrase ("Not Found"); "" for codes without one.
std::string_view StatusText(int code);

// Plain-text error reply: drops Content-Length, sets
// "Content-Type: text/plain; charset=utf-8" and "X-Content-Type-Options: nosniff",
// then writes text plus "\n".
void WriteTextError(ResponseWriter& w, int status, std::string_view text);

// Redirect reply (e.g. 307 to "/apps/notes/") with the short HTML body for GET.
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

}  // namespace palimor::platform::http
