#include "platform/http/server.h"

#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <tuple>
#include <cstring>
#include <ctime>

#include "platform/cpu/cpu.h"
#include "platform/http/conn.h"
#include "platform/http/listen_addr.h"
#include "platform/log/log.h"

namespace palimor::platform::http {

namespace detail {

// ---------------------------------------------------------------- dates

std::string_view HTTPDateNow() {
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  thread_local std::size_t len = 0;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    struct tm tm{};
    gmtime_r(&now, &tm);
    len = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return {buf, len};
}

// ---------------------------------------------------------------- body reader

class ConnBody : public BodySource, public std::enable_shared_from_this<ConnBody> {
 public:
  ConnBody(std::weak_ptr<Session> s, std::shared_ptr<Core> core)
      : session_(std::move(s)), core_(std::move(core)) {}

  Result<std::size_t> Read(char* buf, std::size_t n) override {
    if (n == 0) return std::size_t{0};
    if (pos_ < prefix_.size()) {
      std::size_t k = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, k);
      pos_ += k;
      return k;
    }
    if (!more_) return std::size_t{0};
    {
      std::lock_guard lk(mu_);
      if (finished_) return std::size_t{0};
      if (failed_) return Fail(*failed_);
      ready_ = false;
    }
    auto s = session_.lock();
    if (!s) return Fail(Error::New("http: request body closed", Kind::Canceled));
    asio::post(strandOf_, [s, self = shared_from_this(), buf, n] { s->ReadBodyFor(self, buf, n); });
    std::unique_lock lk(mu_);
    while (!ready_) {
      if (core_->stopped) return Fail(Error::New("http: server closed", Kind::Canceled));
      cv_.wait_for(lk, std::chrono::milliseconds(50));
    }
    if (failed_) return Fail(*failed_);
    if (got_ == 0) finished_ = true;
    return got_;
  }

  void Complete(std::size_t n) {
    std::lock_guard lk(mu_);
    got_ = n;
    ready_ = true;
    cv_.notify_all();
  }
  void CompleteError(Error e) {
    std::lock_guard lk(mu_);
    failed_ = std::move(e);
    ready_ = true;
    cv_.notify_all();
  }

  // The bytes read before the handler ran: filled on the connection's thread
  // before the hand-off, then read by the handler; the rest is the proxy's.
  std::string& Prefix() { return prefix_; }
  std::string TakeUnread() {
    std::string rest = prefix_.substr(pos_);
    pos_ = prefix_.size();
    return rest;
  }
  // Whether the connection holds body bytes beyond the prefix.
  void SetMore(bool more) { more_ = more; }

  asio::any_io_executor strandOf_;

 private:
  std::string prefix_;
  std::size_t pos_ = 0;
  bool more_ = true;
  std::weak_ptr<Session> session_;
  std::shared_ptr<Core> core_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;            // guarded by mu_
  bool finished_ = false;         // guarded by mu_
  std::size_t got_ = 0;           // guarded by mu_
  std::optional<Error> failed_;   // guarded by mu_
};

// ---------------------------------------------------------------- session

namespace {

constexpr std::size_t kHeaderLimit = (1u << 20) + 4096;
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::uint64_t kSendfileTurn = 4u << 20;  // bytes per turn on the thread

std::string remoteString(const tcp::socket& s) {
  beast::error_code ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Letters, digits and the URI characters a host (with port, IPv6 brackets or
// zone) may hold.
bool hostByte(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!': case '$': case '%': case '&': case '\'': case '(': case ')': case '*': case '+':
    case ',': case '-': case '.': case ':': case ';': case '=': case '[': case ']': case '_':
    case '~':
      return true;
    default:
      return false;
  }
}

beast::error_code sysError(int e) { return {e, boost::system::system_category()}; }

// A file that ends before the length its reply announced.
const beast::error_code kShortFile = boost::system::errc::make_error_code(boost::system::errc::io_error);

void appendSanitized(std::string& out, std::string_view v) {
  for (char c : v) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
}

}  // namespace

Session::Session(tcp::socket s, std::shared_ptr<Core> core, std::shared_ptr<asio::ssl::context> tls)
    : core_(std::move(core)), socket_(std::move(s)), tlsCtx_(std::move(tls)),
      born_(std::chrono::steady_clock::now()) {
  core_->ConnOpened();
  if (tlsCtx_) tls_.emplace(socket_, *tlsCtx_);
}

Session::~Session() {
  if (stream_) stream_->Ended();
  if (tracked_) core_->Untrack(this);
  beast::error_code ec;
  socket_.close(ec);  // the descriptor is free before the acceptor may resume
  core_->ConnClosed();
}

void Session::Start() {
  // A connection that never sends a byte gets as long as a slow request head.
  setDeadline(core_->opts.limitsForTest.headerTimeout);
  core_->Track(this, weak_from_this());
  tracked_ = true;
  beast::error_code ec;
  socket_.set_option(tcp::no_delay(true), ec);
  if (tls_) {
    // The handshake counts against the head's time.
    tls_->async_handshake(asio::ssl::stream_base::server, step<&Session::waitRequest>(Step::Handshake));
    return;
  }
  waitRequest();
}

void Session::setDeadline(std::chrono::steady_clock::duration after) {
  auto at = std::chrono::steady_clock::now() + after;
  deadline_.store(std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count(),
                  std::memory_order_relaxed);
}

void Session::Expire() {
  auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
  if (Deadline() > now) return;  // the connection moved on since the sweep saw it
  if (bodyWait_) {
    // The body read ends with timed_out and its owner answers 408.
    bodyTimedOut_ = true;
    clearDeadline();
    beast::error_code ec;
    socket_.cancel(ec);
    return;
  }
  peerGone_ = true;
  keepAlive_ = false;
  beast::error_code ec;
  socket_.close(ec);
}

void Session::CloseIfIdle() {
  // A reply the worker wrote leaves the connection waiting in the background read.
  bool repliedByWorker = reply() == Reply::WorkerWrote;
  if (state_ == State::Idle || state_ == State::Stream || repliedByWorker ||
      (state_ == State::Fresh && std::chrono::steady_clock::now() - born_ > std::chrono::seconds(5))) {
    beast::error_code ec;
    socket_.close(ec);
  }
}

void Session::closeNow() {
  beast::error_code ec;
  socket_.shutdown(tcp::socket::shutdown_send, ec);
  socket_.close(ec);
}

void Session::fail(Step where, beast::error_code ec) {
  static constexpr std::string_view kStep[] = {"tls handshake", "read request head", "send error reply",
                                               "send 100 continue", "read request body", "send reply",
                                               "send file", "drain request body", "stream",
                                               "streamed body"};
  static_assert(std::size(kStep) == static_cast<std::size_t>(Step::Source) + 1);
  LogUnusual(kStep[static_cast<int>(where)], ec);
  if (stream_) stream_->Ended();
  source_.reset();
  closeNow();
}

namespace {

// Bad input, a peer's end, a refused or unreachable upstream, a time-out,
// a TLS or name lookup failure, or our own cancel or close.
bool everydayEnd(const beast::error_code& ec) {
  const auto& cat = ec.category();
  if (cat == bhttp::make_error_code(bhttp::error::end_of_stream).category() ||
      cat == asio::error::get_misc_category() || cat == asio::error::get_ssl_category() ||
      cat == asio::ssl::error::get_stream_category() || cat == asio::error::get_netdb_category() ||
      cat == asio::error::get_addrinfo_category()) {
    return true;
  }
  if (cat != boost::system::system_category() && cat != boost::system::generic_category()) return false;
  switch (ec.value()) {
    case asio::error::connection_reset:
    case asio::error::connection_aborted:
    case asio::error::connection_refused:
    case asio::error::broken_pipe:
    case asio::error::not_connected:
    case asio::error::shut_down:
    case asio::error::timed_out:
    case asio::error::host_unreachable:
    case asio::error::network_unreachable:
    case asio::error::operation_aborted:
    case asio::error::bad_descriptor:
      return true;
    default:
      return false;
  }
}

}  // namespace

void LogUnusual(std::string_view where, const beast::error_code& ec) {
  if (!ec || everydayEnd(ec)) return;
  log::Print("http: " + std::string(where) + ": " + ec.message());
}

void Session::waitRequest() {
  ex_.reset();
  parser_.reset();
  setReply(Reply::Head);
  watchWanted_ = false;
  continueOwed_ = false;
  sent_ = 0;
  body_.reset();
  headStarted_ = buf_.size() > 0;
  if (headStarted_) {
    setDeadline(core_->opts.limitsForTest.headerTimeout);
    state_ = State::Active;
    parseHeader();
    return;
  }
  if (state_ != State::Fresh) {
    state_ = State::Idle;
    setDeadline(core_->opts.limitsForTest.idleTimeout);
  }
  if (core_->shuttingDown && state_ == State::Idle) {
    closeNow();
    return;
  }
  readMore();
}

// A plain read rather than a readiness wait: it is tried at once, and an
// armed wait would cost a reactor update per request.
void Session::readMore() {
  std::size_t room = buf_.capacity() - buf_.size();
  if (room < 4096) room = std::min<std::size_t>(std::max<std::size_t>(buf_.size(), 8192), 64 * 1024);
  readSome(buf_.prepare(room), then<&Session::onHeadBytes>());
}

void Session::onHeadBytes(beast::error_code ec, std::size_t n) {
  if (ec) {
    fail(Step::Head, ec);
    return;
  }
  buf_.commit(n);
  state_ = State::Active;
  if (!headStarted_) {
    // The head's time starts with its first byte.
    headStarted_ = true;
    setDeadline(core_->opts.limitsForTest.headerTimeout);
  }
  parseHeader();
}

void Session::parseHeader() {
  if (!parser_) {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
  }
  beast::error_code ec;
  std::size_t used = SafePut(*parser_, buf_.data(), ec);
  buf_.consume(used);
  if (ec == bhttp::error::need_more) {
    readMore();
    return;
  }
  onHeader(ec);
}

void Session::rawError(std::string_view statusLine, std::string_view body) {
  head_.assign("HTTP/1.1 ");
  head_.append(statusLine);
  head_.append("\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n");
  head_.append(body);
  writeAll(asio::buffer(head_), step<&Session::lingerAfterError>(Step::ErrorReply));
}

// Closing with unread request bytes would reset the connection and could
// take the reply with it: end our side, then read until the client ends.
void Session::lingerAfterError() {
  beast::error_code e;
  socket_.shutdown(tcp::socket::shutdown_send, e);
  setDeadline(std::min<std::chrono::steady_clock::duration>(std::chrono::seconds(1),
                                                            core_->opts.limitsForTest.headerTimeout));
  lingerClose(kDrainLimit);
}

void Session::lingerClose(std::size_t budget) {
  if (chunk_.size() < kChunk) chunk_.resize(kChunk);
  readSome(asio::buffer(chunk_), then<&Session::onLingerBytes>(budget));
}

// The client's end, or more than the budget, is the expected way out.
void Session::onLingerBytes(std::size_t budget, beast::error_code ec, std::size_t n) {
  if (ec || n >= budget) {
    closeNow();
    return;
  }
  lingerClose(budget - n);
}

void Session::onHeader(beast::error_code ec) {
  // Handlers, request bodies (uploads) and replies take as long as they take.
  clearDeadline();
  if (ec) {
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof ||
        ec == asio::error::operation_aborted || ec == asio::error::connection_reset ||
        ec == bhttp::error::partial_message) {
      closeNow();
      return;
    }
    if (ec == bhttp::error::header_limit) {
      rawError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      return;
    }
    if (ec == bhttp::error::bad_transfer_encoding) {
      rawError("501 Not Implemented", "Unsupported transfer encoding");
      return;
    }
    std::string reason;
    const std::string_view head(static_cast<const char*>(buf_.data().data()), buf_.size());
    if (ec == bhttp::error::bad_field) {
      // The parser stops at the bad line: without a colon it is bad syntax,
      // with one the name before it is bad.
      if (head.substr(0, head.find_first_of("\r\n")).find(':') != std::string_view::npos) {
        reason = "invalid header name";
      }
    } else if (ec == bhttp::error::bad_value) {
      reason = "invalid header value";
    } else if (ec == bhttp::error::bad_method) {
      // Only a method word ended by a space is a method at all.
      std::string_view line = head.substr(0, head.find_first_of("\r\n"));
      if (auto sp = line.find(' '); sp != std::string_view::npos) {
        reason = "invalid method " + Quote(line.substr(0, sp));
      }
    }
    if (reason.empty()) {
      rawError("400 Bad Request", "400 Bad Request");
    } else {
      rawError("400 Bad Request: " + reason, "400 Bad Request: " + reason);
    }
    return;
  }
  auto& msg = parser_->get();
  ex_ = std::make_shared<Exchange>();
  Request& req = ex_->req;
  req.SetMethod(std::string(msg.method_string()));
  int ver = msg.version();
  req.SetProto(ver / 10, ver % 10);
  auto& hdrs = req.MutableHeader();
  int hosts = 0;
  for (const auto& f : msg) {
    hdrs.Add(f.name_string(), f.value());
    if (EqualFold(f.name_string(), "Host")) ++hosts;
  }
  if (hosts > 1) {
    rawError("400 Bad Request: too many Host headers", "400 Bad Request: too many Host headers");
    return;
  }
  if (hosts == 0 && ver >= 11) {
    rawError("400 Bad Request: missing required Host header",
             "400 Bad Request: missing required Host header");
    return;
  }
  std::string_view host = hdrs.Get("Host");
  for (unsigned char c : host) {
    if (!hostByte(c)) {
      rawError("400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header");
      return;
    }
  }
  req.SetHost(std::string(host));
  std::string_view target = msg.target();
  if (!req.SetTarget(target)) {
    rawError("400 Bad Request", "400 Bad Request");
    return;
  }
  if (auto te = hdrs.Get("Transfer-Encoding"); !te.empty() && !EqualFold(te, "chunked")) {
    rawError("501 Not Implemented", "Unsupported transfer encoding");
    return;
  }
  if (remote_.empty()) remote_ = remoteString(socket_);
  req.SetRemoteAddr(remote_);
  if (tls_) {
    req.SetTLS(true);
    ex_->w.SetTLS(true);
  }
  if (auto cl = parser_->content_length()) req.SetContentLength(static_cast<std::size_t>(*cl));
  else if (parser_->is_done()) req.SetContentLength(0);
  keepAlive_ = parser_->keep_alive();

  if (target == "*" && req.Method() == "OPTIONS") {
    ex_->w.Header().Set("Content-Length", "0");
    ex_->w.WriteHeader(200);
    finishReply();
    return;
  }
  if (auto expect = hdrs.Get("Expect"); !expect.empty()) {
    if (HeaderHasToken(hdrs, "Expect", "100-continue")) {
      continueOwed_ = ver >= 11;  // an HTTP/1.0 client gets no interim reply
    } else {
      keepAlive_ = false;
      ex_->w.WriteHeader(417);
      finishReply();
      return;
    }
  }
  if (!bodyDone()) {
    auto body = std::make_shared<ConnBody>(weak_from_this(), core_);
    body->strandOf_ = socket_.get_executor();
    body_ = body;
    req.SetBodySource(body);
    // The connection is watched once the body is in, and only when asked.
    req.SetStopWatch([weak = weak_from_this()] {
      if (auto s = weak.lock()) asio::post(s->Executor(), s->then<&Session::onWatchWanted>());
    });
    if (!core_->opts.streamsBody || !core_->opts.streamsBody(req)) {
      if (auto cl = parser_->content_length()) {
        body->Prefix().reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*cl, kBufferedBodyBytes)));
      }
      setReply(Reply::Body);
      preReadBody();
      return;
    }
  }
  dispatch();
}

// Reads the body, up to kBufferedBodyBytes, before the handler runs.
void Session::preReadBody() {
  if (continueOwed_) {
    sendContinue(step<&Session::preReadBody>(Step::Continue));
    return;
  }
  std::string& pre = body_->Prefix();
  while (!bodyDone() && pre.size() < kBufferedBodyBytes) {
    std::size_t at = pre.size();
    std::size_t want = std::min(kChunk, kBufferedBodyBytes - at);
    pre.resize(at + want);
    std::size_t produced = 0;
    beast::error_code ec;
    bool wait = feedBody(pre.data() + at, want, produced, ec);
    pre.resize(at + produced);
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        rawError("431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
      } else {
        rawError("400 Bad Request", "400 Bad Request");
      }
      return;
    }
    if (wait) {
      waitBodyBytes(then<&Session::onBodyAheadBytes>());
      return;
    }
  }
  body_->SetMore(!bodyDone());
  dispatch();
}

void Session::onBodyAheadBytes(beast::error_code ec) {
  if (ec == asio::error::timed_out) {
    bodyTimedOutReply();
    return;
  }
  if (ec) {
    fail(Step::Body, ec);
    return;
  }
  preReadBody();
}

void Session::waitBodyBytes(std::function<void(beast::error_code)> done, bool idleDeadline) {
  if (idleDeadline) {
    bodyWait_ = true;
    setDeadline(core_->opts.limitsForTest.bodyIdleTimeout);
  }
  readSome(buf_.prepare(kChunk), then<&Session::onBodyBytes>(std::move(done)));
}

void Session::onBodyBytes(std::function<void(beast::error_code)> done, beast::error_code ec, std::size_t n) {
  if (bodyWait_) {
    bodyWait_ = false;
    clearDeadline();
  }
  if (bodyTimedOut_) {
    ec = asio::error::timed_out;
  } else if (!ec) {
    buf_.commit(n);
  }
  done(ec);
}

void Session::bodyTimedOutReply() {
  keepAlive_ = false;
  rawError("408 Request Timeout", "408 Request Timeout");
}

void Session::dispatch() {
  // A bodiless request has its connection watched (client gone, next request)
  // while the handler runs; that read also lets the worker reply by itself.
  // A request that came with a body (read before the handler) is watched
  // only when its handler asks, and its reply leaves from this thread, as
  // when the handler read the body itself.
  if (bodyDone() && !body_ && core_->opts.runsInline && core_->opts.runsInline(ex_->req)) {
    setReply(Reply::Handling);
    runInline();
    return;
  }
  if (bodyDone() && !body_) startBackgroundRead();
  setReply(bgPending_ ? Reply::Racing : Reply::Handling);
  core_->pool.Submit(then<&Session::runHandler>());
}

// A handler that throws answers 500.
void Session::callHandler() {
  try {
    core_->handler(ex_->req, ex_->w);
  } catch (...) {
    ResponseWriter fresh;
    WriteTextError(fresh, 500, "500 Internal Server Error");
    ex_->w = std::move(fresh);
  }
}

// On the connection's thread: no background read is armed, so the reply
// goes the way of one a worker handed back.
void Session::runInline() {
  callHandler();
  onHandlerDone();
}

// On a worker.
void Session::runHandler() {
  callHandler();
  // Racing: whichever of this and the background read ends second carries on.
  Reply r = reply();
  bool racing = r == Reply::Racing || r == Reply::ReadFirst;
  if (racing && tryFastReply()) {
    if (reply_.exchange(Reply::WorkerWrote, std::memory_order_acq_rel) == Reply::ReadFirst) {
      asio::post(socket_.get_executor(), then<&Session::afterFastReply>());
    }
    return;
  }
  if (racing) reply_.exchange(Reply::HandedBack, std::memory_order_acq_rel);
  asio::post(socket_.get_executor(), then<&Session::onHandlerDone>());
}

// On a worker, while the connection's own thread only has the background read
// pending: a small buffered reply on a connection that stays open is written
// straight away. Anything else goes back to the connection's thread.
bool Session::tryFastReply() {
  auto& w = ex_->w;
  if (tls_ || w.File() || w.ProxyHandoff() || w.StreamHandoff() || w.SourceHandoff() || !keepAlive_ ||
      core_->shuttingDown) {
    return false;
  }
  int status = w.Status();
  buildHead(status, w.Header(), w.Body().size(), true);
  if (!keepAlive_) return false;
  bool send = !headRequest() && BodyAllowedFor(status);
  iovec iov[2] = {{head_.data(), head_.size()},
                  {const_cast<char*>(w.Body().data()), send ? w.Body().size() : 0}};
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = send && !w.Body().empty() ? 2 : 1;
  ssize_t n = ::sendmsg(socket_.native_handle(), &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
  std::size_t total = iov[0].iov_len + iov[1].iov_len;
  if (n > 0 && static_cast<std::size_t>(n) == total) {
    // Set before the hand-back below; the connection's thread sets the next one.
    setDeadline(core_->opts.limitsForTest.idleTimeout);
    return true;
  }
  sent_ = n > 0 ? static_cast<std::size_t>(n) : 0;  // the rest is written asynchronously
  return false;
}

// Both the reply and the background read are done.
void Session::afterFastReply() {
  if (peerGone_ || core_->shuttingDown) {
    closeNow();
    return;
  }
  waitRequest();
}

void Session::startBackgroundRead() {
  // A TLS read cannot be cancelled and resumed safely: no watch there.
  if (tls_ || bgPending_ || peerGone_ || buf_.size() > 0 || replied()) return;
  bgPending_ = true;
  readSome(buf_.prepare(4096), then<&Session::onBackgroundRead>());
}

// A failed read is news for the handler, not a failure of the connection:
// the reply still goes out (or fails on its own).
void Session::onBackgroundRead(beast::error_code ec, std::size_t n) {
  bgPending_ = false;
  if (!ec) {
    buf_.commit(n);
  } else if (ec != asio::error::operation_aborted) {
    peerGone_ = true;
    if (ex_) ex_->req.StopSource().request_stop();
  }
  Reply r = Reply::Racing;
  if (reply_.compare_exchange_strong(r, Reply::ReadFirst, std::memory_order_acq_rel)) {
    return;  // the worker carries on
  }
  if (r == Reply::WorkerWrote) {
    afterFastReply();
    return;
  }
  if (r == Reply::Ready) finishReply();
}

void Session::onHandlerDone() {
  setReply(Reply::Ready);
  if (bgPending_) {
    beast::error_code ec;
    socket_.cancel(ec);
    return;  // the background read completes and calls finishReply
  }
  finishReply();
}

void Session::onWatchWanted() {
  watchWanted_ = true;
  if (bodyDone() && !replied()) startBackgroundRead();
}

void Session::ReadBodyFor(std::shared_ptr<ConnBody> b, char* buf, std::size_t n) {
  if (!parser_ || parser_->is_done()) {
    b->Complete(0);
    return;
  }
  if (continueOwed_) {
    sendContinue(then<&Session::onContinueForBody>(std::move(b), buf, n));
    return;
  }
  bodyChunk(std::move(b), buf, n);
}

// The handler hears of a failure through its body read.
void Session::onContinueForBody(std::shared_ptr<ConnBody> b, char* buf, std::size_t n, beast::error_code ec,
                                std::size_t) {
  if (ec) {
    b->CompleteError(Error::FromCode(ec, "read body"));
    return;
  }
  bodyChunk(std::move(b), buf, n);
}

void Session::bodyChunk(std::shared_ptr<ConnBody> b, char* buf, std::size_t n) {
  std::size_t produced = 0;
  beast::error_code ec;
  bool wait = feedBody(buf, n, produced, ec);
  if (ec) {
    peerGone_ = true;
    keepAlive_ = false;
    b->CompleteError(Error::New("http: malformed request body", Kind::Invalid));
    return;
  }
  if (wait) {
    waitBodyBytes(then<&Session::onBodyChunkBytes>(std::move(b), buf, n));
    return;
  }
  if (bodyDone() && watchWanted_) startBackgroundRead();
  b->Complete(produced);
}

void Session::onBodyChunkBytes(std::shared_ptr<ConnBody> b, char* buf, std::size_t n, beast::error_code ec) {
  if (ec) {
    keepAlive_ = false;
    if (ec == asio::error::timed_out) {
      b->CompleteError(Error::New("http: request body idle timeout", Kind::Timeout));
      return;
    }
    peerGone_ = true;
    b->CompleteError(Error::New("unexpected EOF", Kind::EndOfFile));
    return;
  }
  bodyChunk(std::move(b), buf, n);
}

void Session::buildHead(int status, Headers& h, std::size_t bodyLen, bool bodyKnown) {
  const Request& req = ex_->req;
  bool allowed = BodyAllowedFor(status);
  if (!allowed) {
    h.Del("Content-Length");
    h.Del("Transfer-Encoding");
    if (status == 304) h.Del("Content-Type");
  }
  std::string& out = head_;
  out.clear();
  out.reserve(256);
  out.append(req.ProtoMinor() >= 1 || req.ProtoMajor() > 1 ? "HTTP/1.1 " : "HTTP/1.0 ");
  out.append(std::to_string(status));
  out.push_back(' ');
  std::string_view reason = StatusText(status);
  if (reason.empty()) {
    out.append("status code ");
    out.append(std::to_string(status));
  } else {
    out.append(reason);
  }
  out.append("\r\n");
  bool hasDate = false, hasLen = false, hasType = false, hasTE = false, hasConn = false;
  for (const auto& [k, v] : h.Lines()) {
    if (!hasDate && EqualFold(k, "Date")) hasDate = true;
    else if (!hasLen && EqualFold(k, "Content-Length")) hasLen = true;
    else if (!hasType && EqualFold(k, "Content-Type")) hasType = true;
    else if (!hasTE && EqualFold(k, "Transfer-Encoding")) hasTE = true;
    if (EqualFold(k, "Connection")) {
      hasConn = true;
      for (auto t : SplitTokens(v)) {
        if (EqualFold(t, "close")) keepAlive_ = false;
      }
    }
    out.append(k);
    out.append(": ");
    appendSanitized(out, v);
    out.append("\r\n");
  }
  if (!hasDate) {
    out.append("Date: ");
    out.append(HTTPDateNow());
    out.append("\r\n");
  }
  if (allowed && !hasType && bodyKnown && bodyLen > 0) {
    out.append("Content-Type: ");
    out.append(SniffContentType(ex_->w.Body()));
    out.append("\r\n");
  }
  if (allowed && !hasLen && !hasTE && bodyKnown && (!headRequest() || bodyLen > 0)) {
    out.append("Content-Length: ");
    out.append(std::to_string(bodyLen));
    out.append("\r\n");
  }
  if (!keepAlive_) {
    if (!HeaderHasToken(h, "Connection", "close")) out.append("Connection: close\r\n");
  } else if (req.ProtoMajor() == 1 && req.ProtoMinor() == 0 && !hasConn) {
    out.append("Connection: keep-alive\r\n");
  }
  out.append("\r\n");
}

void Session::finishReply() {
  if (!ex_) return;
  if (ex_->w.ProxyHandoff()) {
    if (body_) upPrefix_ = body_->TakeUnread();
    startProxy();
    return;
  }
  if (bodyTimedOut_) {
    // The handler saw its body read fail; the client hears why.
    ResponseWriter fresh;
    WriteTextError(fresh, 408, "408 Request Timeout");
    ex_->w = std::move(fresh);
    keepAlive_ = false;
  }
  setReply(Reply::Writing);
  if (ex_->w.StreamHandoff()) {
    startStream();
    return;
  }
  if (core_->shuttingDown || peerGone_) keepAlive_ = false;
  if (!bodyDone()) {
    if (continueOwed_) {
      keepAlive_ = false;
    } else if (auto cl = parser_->content_length_remaining(); cl && *cl > kDrainLimit) {
      keepAlive_ = false;
    }
  }
  if (ex_->w.SourceHandoff()) {
    startSource();
    return;
  }
  writeReply();
}

void Session::writeReply() {
  auto& w = ex_->w;
  int status = w.Status();
  bool send = !headRequest() && BodyAllowedFor(status);
  if (w.File() && send) {
    buildHead(status, w.Header(), 0, false);
    streamFile(0, 0, false);
    return;
  }
  std::array<asio::const_buffer, 2> bufs;
  if (sent_ > 0) {
    // The worker wrote part of it already.
    std::size_t skip = sent_;
    std::string_view h = head_;
    std::string_view b = send ? std::string_view(w.Body()) : std::string_view();
    std::size_t fromHead = std::min(skip, h.size());
    h.remove_prefix(fromHead);
    b.remove_prefix(std::min(skip - fromHead, b.size()));
    bufs = {asio::buffer(h.data(), h.size()), asio::buffer(b.data(), b.size())};
  } else {
    buildHead(status, w.Header(), w.Body().size(), true);
    bufs = {asio::buffer(head_), send ? asio::buffer(w.Body()) : asio::const_buffer()};
  }
  writeAll(bufs, step<&Session::afterReply>(Step::Reply));
}

void Session::streamFile(std::size_t part, std::uint64_t done, bool prefixSent) {
  auto file = ex_->w.File();
  if (!head_.empty() && !tls_) {
    // Head first; it is cleared so later rounds go straight to the content.
    // Tried straight away, held back for the file content that follows at once.
    bool more = part < file->parts.size() && file->parts[part].prefix.empty() &&
                file->parts[part].length > done;
    ssize_t n = ::send(socket_.native_handle(), head_.data(), head_.size(),
                       MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      fail(Step::File, sysError(errno));
      return;
    }
    if (n > 0) head_.erase(0, static_cast<std::size_t>(n));
  }
  if (!head_.empty()) {
    writeAll(asio::buffer(head_), step<&Session::afterFileHead>(Step::File, part, done, prefixSent));
    return;
  }
  if (part >= file->parts.size()) {
    if (!file->suffix.empty() && !prefixSent) {
      writeAll(asio::buffer(file->suffix), step<&Session::streamFile>(Step::File, part, std::uint64_t{0}, true));
      return;
    }
    afterReply();
    return;
  }
  const auto& p = file->parts[part];
  if (!prefixSent && !p.prefix.empty()) {
    writeAll(asio::buffer(p.prefix), step<&Session::streamFile>(Step::File, part, done, true));
    return;
  }
  if (done >= p.length) {
    streamFile(part + 1, 0, false);
    return;
  }
  // The kernel copies file to socket; a full socket buffer parks the stream
  // until it drains, and a long file yields the thread now and then.
  beast::error_code nbEc;
  if (!tls_ && !socket_.native_non_blocking()) socket_.native_non_blocking(true, nbEc);
  if (!tls_ && !nbEc) {
    std::uint64_t turn = 0;
    while (done < p.length) {
      if (turn >= kSendfileTurn) {
        asio::post(socket_.get_executor(), then<&Session::streamFile>(part, done, true));
        return;
      }
      off_t off = static_cast<off_t>(p.offset + done);
      std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kSendfileTurn, p.length - done));
      ssize_t n = ::sendfile(socket_.native_handle(), file->fd.get(), &off, want);
      if (n > 0) {
        done += static_cast<std::uint64_t>(n);
        turn += static_cast<std::uint64_t>(n);
        continue;
      }
      if (n == 0) {
        fail(Step::File, kShortFile);  // the announced length cannot be met
        return;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        socket_.async_wait(tcp::socket::wait_write, step<&Session::streamFile>(Step::File, part, done, true));
        return;
      }
      if (errno == EINVAL || errno == ENOSYS) break;  // not a file the kernel sends: read it
      fail(Step::File, sysError(errno));
      return;
    }
    if (done >= p.length) {
      streamFile(part + 1, 0, false);
      return;
    }
  }
  if (chunk_.size() < kChunk) chunk_.resize(kChunk);
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, p.length - done));
  ssize_t n = ::pread(file->fd.get(), chunk_.data(), want, static_cast<off_t>(p.offset + done));
  if (n <= 0) {
    // The file shrank or failed: the announced length cannot be met.
    fail(Step::File, n < 0 ? sysError(errno) : kShortFile);
    return;
  }
  writeAll(asio::buffer(chunk_.data(), static_cast<std::size_t>(n)),
           step<&Session::streamFile>(Step::File, part, done + static_cast<std::uint64_t>(n), true));
}

void Session::afterFileHead(std::size_t part, std::uint64_t done, bool prefixSent) {
  head_.clear();
  streamFile(part, done, prefixSent);
}

void Session::afterReply() {
  if (core_->shuttingDown) keepAlive_ = false;
  if (!keepAlive_) {
    closeNow();
    return;
  }
  if (!bodyDone()) {
    // Nobody waits for the rest of this body: it gets no more time than a head.
    setDeadline(core_->opts.limitsForTest.headerTimeout);
    setReply(Reply::Draining);
    drainBody(kDrainLimit);
    return;
  }
  waitRequest();
}

void Session::drainBody(std::size_t budget) {
  if (chunk_.size() < kChunk) chunk_.resize(kChunk);
  while (!bodyDone()) {
    if (budget == 0) {
      closeNow();
      return;
    }
    std::size_t produced = 0;
    beast::error_code ec;
    bool wait = feedBody(chunk_.data(), std::min(budget, chunk_.size()), produced, ec);
    if (ec) {
      fail(Step::Drain, ec);
      return;
    }
    if (wait) {
      waitBodyBytes(step<&Session::drainBody>(Step::Drain, budget), false);
      return;
    }
    budget -= std::min(budget, produced);
  }
  waitRequest();
}

}  // namespace detail

// ---------------------------------------------------------------- server

namespace asio = boost::asio;
namespace beast = boost::beast;

// Lets every context drop its pending work before any of them is destroyed:
// a connection queued on one context may own a socket of another.
struct IoContext : asio::io_context {
  using asio::io_context::io_context;
  void ShutdownServices() { shutdown(); }
};

struct Server::Impl {
  // One single-threaded context per I/O thread: no cross-thread wake-ups
  // between the reactor and the handlers of one connection.
  explicit Impl(int threads) : iocs(makeContexts(threads)), ioc(*iocs.front()), acceptor(asio::make_strand(ioc)) {}
  static std::vector<std::unique_ptr<IoContext>> makeContexts(int n) {
    std::vector<std::unique_ptr<IoContext>> v;
    for (int i = 0; i < n; ++i) v.push_back(std::make_unique<IoContext>(1));
    return v;
  }
  ~Impl() {
    beast::error_code ec;
    asio::post(acceptor.get_executor(), [this] {
      beast::error_code e;
      acceptor.close(e);
    });
    if (core) {
      core->shuttingDown = true;
      core->stopped = true;
    }
    for (auto& c : iocs) c->stop();
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    if (core) {
      core->pool.Stop();
      core->upstreams.Clear();
    }
    for (auto& c : iocs) c->ShutdownServices();
  }

  void accept() {
    if (core->open.load() >= core->cap) {
      // Full: new clients wait in the listen backlog until a connection ends
      // (stale ones end by their time limits), rather than being turned away.
      core->acceptPaused.store(true);
      if (core->open.load() >= core->cap || !core->acceptPaused.exchange(false)) return;
    }
    auto& target = *iocs[nextContext++ % iocs.size()];
    acceptor.async_accept(target, [this](beast::error_code ec, detail::tcp::socket s) {
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
        // Out of descriptors and similar: keep accepting after a pause.
        auto t = std::make_shared<asio::steady_timer>(acceptor.get_executor(), std::chrono::milliseconds(50));
        t->async_wait([this, t](beast::error_code) {
          if (acceptor.is_open()) accept();
        });
        return;
      }
      std::make_shared<detail::Session>(std::move(s), core, core->TLSContext())->Start();
      accept();
    });
  }

  // Closes connections whose time limit has passed. One sweep over all
  // connections beats a timer per connection re-armed on every request.
  void sweep() {
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
                   .count();
    std::vector<std::shared_ptr<detail::Session>> due;
    {
      // A tracked session's destructor waits for regMu before its members go.
      std::lock_guard lk(core->regMu);
      for (auto& [p, w] : core->sessions) {
        if (p->Deadline() > now) continue;
        if (auto s = w.lock()) due.push_back(std::move(s));
      }
    }
    for (auto& s : due) asio::post(s->Executor(), [s] { s->Expire(); });
    due.clear();
    sweeper.expires_after(sweepEvery);
    sweeper.async_wait([this](beast::error_code ec) {
      if (!ec && !core->stopped) sweep();
    });
  }

  std::vector<std::unique_ptr<IoContext>> iocs;
  asio::io_context& ioc;
  detail::tcp::acceptor acceptor;
  asio::steady_timer sweeper{acceptor.get_executor()};
  std::chrono::milliseconds sweepEvery{1000};
  std::size_t nextContext = 0;
  std::shared_ptr<detail::Core> core;
  std::vector<std::thread> threads;
  int threadCount = 2;
  std::string addr;
  std::uint16_t port = 0;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;       // guarded by mu
  bool shutdownBegun = false; // guarded by mu
};

namespace {

std::string lowerFirst(std::string s) {
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] + 32);
  return s;
}

// A server context for TLS 1.2 and later from PEM files.
Result<std::shared_ptr<asio::ssl::context>> loadTLS(const std::string& certFile, const std::string& keyFile) {
  std::shared_ptr<asio::ssl::context> ctx;
  try {
    ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
  } catch (const std::exception& e) {
    return Fail(Error::New(std::string("tls: ") + e.what(), Kind::Other));
  }
  SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION);
  // An encrypted key fails to load instead of asking the terminal.
  ctx->set_password_callback([](std::size_t, asio::ssl::context::password_purpose) { return std::string(); });
  beast::error_code ec;
  ctx->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_compression, ec);
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return Fail(Error::New("tls: load certificate " + certFile + ": " + ec.message(), Kind::Invalid));
  ctx->use_private_key_file(keyFile, asio::ssl::context::pem, ec);
  if (ec) return Fail(Error::New("tls: load key " + keyFile + ": " + ec.message(), Kind::Invalid));
  if (SSL_CTX_check_private_key(ctx->native_handle()) != 1) {
    return Fail(Error::New("tls: key " + keyFile + " does not match certificate " + certFile, Kind::Invalid));
  }
  return ctx;
}

}  // namespace

int ConnectionCapFor(long long descriptorLimit) {
  constexpr long long kUnlimited = 1 << 20;
  long long n = descriptorLimit <= 0 || descriptorLimit > kUnlimited ? kUnlimited : descriptorLimit;
  long long reserve = std::clamp<long long>(n / 4, kMinReservedDescriptors, kMaxReservedDescriptors);
  return static_cast<int>(std::max<long long>(1, n - reserve));
}

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

Result<std::unique_ptr<Server>> Server::Listen(std::string_view addr, Handler handler, ServerOptions opts) {
  const std::string a(addr);
  auto parsed = ParseListenAddr(addr);
  if (!parsed) return Fail(parsed.error());
  const std::string& host = parsed->host;
  const std::string& portText = parsed->portText;
  const std::uint16_t portNum = parsed->port;
  std::shared_ptr<asio::ssl::context> tls;
  if (!opts.tlsCertFile.empty() || !opts.tlsKeyFile.empty()) {
    if (opts.tlsCertFile.empty() || opts.tlsKeyFile.empty()) {
      return Fail(Error::New("tls: both a certificate and a key file are needed", Kind::Invalid));
    }
    auto loaded = loadTLS(opts.tlsCertFile, opts.tlsKeyFile);
    if (!loaded) return Fail(loaded.error());
    tls = std::move(*loaded);
  }
  // Sized by the cores this process may run on: pinned to a few, more
  // threads than cores only queue behind each other.
  int threads = opts.ioThreads > 0 ? opts.ioThreads : std::max(2, cpu::Usable());
  auto impl = std::make_unique<Impl>(threads);
  impl->threadCount = threads;
  impl->core = std::make_shared<detail::Core>(impl->ioc, std::move(handler), opts);
  impl->core->tls = std::move(tls);
  {
    const auto& lim = opts.limitsForTest;
    if (lim.maxConnections > 0) {
      impl->core->cap = lim.maxConnections;
    } else {
      rlimit rl{};
      long long n = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                        ? static_cast<long long>(rl.rlim_cur)
                        : -1;
      impl->core->cap = ConnectionCapFor(n);
    }
    auto shortest = std::min(lim.headerTimeout, lim.idleTimeout);
    impl->sweepEvery = std::clamp(shortest / 4, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
    impl->core->resumeAccept = [raw = impl.get()] {
      asio::post(raw->acceptor.get_executor(), [raw] { raw->accept(); });
    };
  }

  auto fail = [&](std::string_view op, const beast::error_code& ec) {
    return Error::New("listen tcp " + a + ": " + std::string(op) + ": " + lowerFirst(ec.message()),
                      Kind::Other);
  };
  beast::error_code ec;
  detail::tcp::endpoint ep;
  if (host.empty()) {
    ep = detail::tcp::endpoint(detail::tcp::v6(), static_cast<std::uint16_t>(portNum));
  } else {
    auto ip = asio::ip::make_address(host, ec);
    if (ec) {
      detail::tcp::resolver res(impl->ioc);
      auto results = res.resolve(host, portText, ec);
      if (ec || results.empty()) {
        return Fail(Error::New("listen tcp: lookup " + host + ": no such host", Kind::NotExist));
      }
      ep = results.begin()->endpoint();
    } else {
      ep = detail::tcp::endpoint(ip, static_cast<std::uint16_t>(portNum));
    }
  }
  auto& acc = impl->acceptor;
  acc.open(ep.protocol(), ec);
  if (ec && host.empty()) {
    ep = detail::tcp::endpoint(detail::tcp::v4(), static_cast<std::uint16_t>(portNum));
    acc.open(ep.protocol(), ec);
  }
  if (ec) return Fail(fail("socket", ec));
  if (ep.protocol() == detail::tcp::v6() && host.empty()) {
    acc.set_option(asio::ip::v6_only(false), ec);
  }
  acc.set_option(asio::socket_base::reuse_address(true), ec);
  acc.bind(ep, ec);
  if (ec) return Fail(fail("bind", ec));
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Fail(fail("listen", ec));
  auto local = acc.local_endpoint(ec);
  impl->port = local.port();
  std::string h = local.address().to_string();
  if (local.address().is_v6()) h = "[" + h + "]";
  impl->addr = h + ":" + std::to_string(impl->port);
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

bool Server::TLS() const { return impl_->core->TLSContext() != nullptr; }

Result<void> Server::ReloadTLS() {
  const auto& o = impl_->core->opts;
  if (!TLS()) return {};
  auto loaded = loadTLS(o.tlsCertFile, o.tlsKeyFile);
  if (!loaded) return Fail(loaded.error().Wrap("reload"));
  std::lock_guard lk(impl_->core->tlsMu);
  impl_->core->tls = std::move(*loaded);
  return {};
}

std::string Server::Addr() const { return impl_->addr; }
std::uint16_t Server::Port() const { return impl_->port; }

Server::Stats Server::CurrentStats() const {
  Stats st;
  if (!impl_->core) return st;
  st.openConnections = impl_->core->open.load(std::memory_order_relaxed);
  st.tunnels = impl_->core->tunnels.load(std::memory_order_relaxed);
  std::tie(st.workers, st.workersBusy) = impl_->core->pool.Counts();
  return st;
}

void Server::Start() {
  std::lock_guard lk(impl_->mu);
  if (impl_->started) return;
  impl_->started = true;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    impl->accept();
    impl->sweep();
  });
  for (int i = 0; i < impl_->threadCount; ++i) {
    impl_->threads.emplace_back([ctx = impl_->iocs[static_cast<std::size_t>(i)].get()] {
      auto guard = asio::make_work_guard(*ctx);
      // A library throw inside a completion handler unwinds that handler
      // only: its connection goes with it and the thread serves on.
      while (true) {
        try {
          ctx->run();
          return;
        } catch (const std::exception& e) {
          log::Print(std::string("http: connection dropped: ") + e.what());
        } catch (...) {
          log::Print("http: connection dropped");
        }
      }
    });
  }
}

void Server::Serve() {
  Start();
  std::unique_lock lk(impl_->mu);
  impl_->cv.wait(lk, [&] { return impl_->shutdownBegun; });
}

Result<void> Server::Shutdown(std::chrono::milliseconds deadline) {
  auto until = std::chrono::steady_clock::now() + deadline;
  {
    std::lock_guard lk(impl_->mu);
    impl_->shutdownBegun = true;
  }
  impl_->cv.notify_all();
  impl_->core->shuttingDown = true;
  asio::post(impl_->acceptor.get_executor(), [impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  auto wait = std::chrono::milliseconds(1);
  while (true) {
    std::vector<std::shared_ptr<detail::Session>> live;
    {
      std::lock_guard lk(impl_->core->regMu);
      for (auto& [p, w] : impl_->core->sessions) {
        if (auto s = w.lock()) live.push_back(std::move(s));
      }
    }
    if (live.empty()) {
      std::lock_guard lk(impl_->core->regMu);
      if (impl_->core->sessions.empty()) return {};
    }
    for (auto& s : live) {
      asio::post(s->Executor(), [s] { s->CloseIfIdle(); });
    }
    live.clear();
    if (std::chrono::steady_clock::now() >= until) return Fail(ErrDeadlineExceeded);
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(wait, until - std::chrono::steady_clock::now()));
    wait = std::min(wait * 2, std::chrono::milliseconds(500));
  }
}

}  // namespace palimor::platform::http
