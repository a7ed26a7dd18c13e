#pragma once

// Connection internals shared by server.cpp and reverse_proxy.cpp only.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/http/handler.h"
#include "platform/http/internal.h"
#include "platform/http/server.h"
#include "platform/http/upstream_pool.h"
#include "platform/http/worker_pool.h"

namespace palimor::platform::http::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

class Session;

struct Core {
  Core(asio::io_context& c, Handler h, const ServerOptions& o)
      : ioc(c), handler(std::move(h)), opts(o), pool(o.maxWorkers),
        upstreams(o.proxyMaxIdle, o.proxyIdleTimeout) {}
  asio::io_context& ioc;
  Handler handler;
  ServerOptions opts;
  WorkerPool pool;
  UpstreamPool upstreams;
  std::atomic<bool> shuttingDown{false};
  std::atomic<bool> stopped{false};

  // Open client connections (tunnels included) against the cap; the acceptor
  // pauses at the cap and the connection that closes below it resumes it.
  int cap = 1;
  std::atomic<int> open{0};
  std::atomic<bool> acceptPaused{false};
  std::atomic<int> tunnels{0};  // upgraded connections relaying bytes (metrics)
  std::function<void()> resumeAccept;  // set before the first accept
  void ConnOpened() { open.fetch_add(1); }
  void ConnClosed() {
    if (open.fetch_sub(1) - 1 < cap && acceptPaused.exchange(false) && !stopped && resumeAccept) {
      resumeAccept();
    }
  }

  // The TLS settings new connections take; null for plain HTTP.
  std::mutex tlsMu;
  std::shared_ptr<asio::ssl::context> tls;  // guarded by tlsMu
  std::shared_ptr<asio::ssl::context> TLSContext() {
    std::lock_guard lk(tlsMu);
    return tls;
  }

  std::mutex regMu;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;  // guarded by regMu
  void Track(Session* s, std::weak_ptr<Session> w) {
    std::lock_guard lk(regMu);
    sessions.emplace(s, std::move(w));
  }
  void Untrack(Session* s) {
    std::lock_guard lk(regMu);
    sessions.erase(s);
  }
};

struct Exchange {
  Request req;
  ResponseWriter w;
};

class ConnBody;
class ProxyExchange;
class Tunnel;

// Parser input, with the library's exceptions turned into errors: a field
// beyond what the header type can hold throws, and that is the client's fault.
template <class Parser>
std::size_t SafePut(Parser& p, asio::const_buffer b, beast::error_code& ec) noexcept {
  try {
    return p.put(b, ec);
  } catch (const std::length_error&) {
    ec = bhttp::error::header_limit;
  } catch (...) {
    ec = bhttp::error::bad_value;
  }
  return 0;
}

// Body framing (a chunk line, trailers) that may wait in the read buffer
// before the parser accepts it; more is a refused request.
inline constexpr std::size_t kFramingLimit = 64 * 1024;

// Parses the buffered bytes into out[0, n) and consumes them. True when the
// parser needs bytes that have not arrived; false with produced set (maybe 0
// when the body ends) or with ec.
template <class Parser>
bool FeedBody(Parser& p, beast::flat_buffer& buf, char* out, std::size_t n, std::size_t& produced,
              beast::error_code& ec) {
  produced = 0;
  ec = {};
  while (produced < n && !p.is_done()) {
    if (buf.size() == 0) return produced == 0;
    auto& body = p.get().body();
    body.data = out + produced;
    body.size = n - produced;
    body.more = true;
    std::size_t used = SafePut(p, buf.data(), ec);
    buf.consume(used);
    produced = n - body.size;
    if (ec == bhttp::error::need_buffer) {
      ec = {};
      break;
    }
    if (ec == bhttp::error::need_more || (!ec && used == 0)) {
      ec = {};
      if (buf.size() > kFramingLimit) {
        ec = bhttp::error::bad_chunk;
        return false;
      }
      return produced == 0;
    }
    if (ec) return false;
  }
  return false;
}

// What a completion of an object that runs on a connection holds: the
// object and the connection.
template <class T>
struct Held {
  std::shared_ptr<T> self;
  std::shared_ptr<Session> conn;
  T* get() const { return self.get(); }
};

// Completion handlers are named members bound here, not lambdas written
// inline: then<&C::m>(args...) calls m(args..., results...), and
// step<&C::m>(where, args...) calls m(args...) when the operation succeeded
// and otherwise the class's one failure path, fail(where, ec). Both hold()
// the object (a shared pointer, or a Held) until they have run. A handler
// of the connection stays two pointers small: the worker pool's queue keeps
// one that size without allocating.
template <class Derived>
class Completions {
 protected:
  template <auto Member, class... Bound>
  auto then(Bound... bound) {
    return [held = static_cast<Derived&>(*this).hold(), ... bound = std::move(bound)](auto&&... result) mutable {
      ((*held.get()).*Member)(std::move(bound)..., std::forward<decltype(result)>(result)...);
    };
  }
  template <auto Member, class Step, class... Bound>
  auto step(Step where, Bound... bound) {
    return [held = static_cast<Derived&>(*this).hold(), where,
            ... bound = std::move(bound)](beast::error_code ec, auto&&...) mutable {
      if (ec) {
        held.get()->fail(where, ec);
        return;
      }
      ((*held.get()).*Member)(std::move(bound)...);
    };
  }
};

// Prints a failure that is neither a peer's doing (ends, resets, time-outs,
// bad input) nor our own close: what an operator would want to hear of.
void LogUnusual(std::string_view where, const beast::error_code& ec);

class Session : public std::enable_shared_from_this<Session>, private Completions<Session> {
 public:
  Session(tcp::socket s, std::shared_ptr<Core> core, std::shared_ptr<asio::ssl::context> tls);
  ~Session();
  void Start();
  // On the strand: closes a connection waiting for its next request.
  void CloseIfIdle();
  // From a worker: one piece of the request body.
  void ReadBodyFor(std::shared_ptr<ConnBody> b, char* buf, std::size_t n);
  asio::any_io_executor Executor() { return socket_.get_executor(); }
  // Steady-clock nanoseconds after which the connection is closed; kNever
  // while a request is being handled, its body read or its reply written.
  static constexpr std::int64_t kNever = INT64_MAX;
  std::int64_t Deadline() const { return deadline_.load(std::memory_order_relaxed); }
  // On the strand: closes the connection if its deadline has passed.
  void Expire();

 private:
  // Where the connection is, for the time limits and for a graceful stop:
  //   Fresh  --first byte-->            Active  (head time-out from the accept)
  //   Idle   --first byte-->            Active  (idle time-out while waiting)
  //   Active --reply through, keep-alive--> Idle (or Active again when the
  //            next head is already buffered); --close--> gone.
  //   Active --upstream 101-->          Tunnel  (untracked, no time-outs;
  //            a Tunnel object pumps both ways until either side ends)
  //   Active --stream hand-off-->       Stream  (ends with the connection)
  // Within Active the request's reply moves through Reply below.
  enum class State { Fresh, Idle, Active, Tunnel, Stream };

  // Where the current request's reply is. Moved on the strand only, except
  // while a bodiless request's handler races its background read (*): then
  // the worker and the strand each move it once by an atomic exchange, and
  // whichever of them comes second carries on with the connection.
  //
  //   state         what is going on               next
  //   Head          head read and parsed           Body, Handling, Racing;
  //                                                Writing (answered without
  //                                                a handler); gone (raw error)
  //   Body          body read ahead (408 on idle)  Handling; gone (raw error)
  //   Handling      handler on a worker, or on     Ready
  //                 the strand (runsInline)
  //   Racing*       handler on a worker, the       ReadFirst (strand),
  //                 background read armed          WorkerWrote, HandedBack
  //   ReadFirst*    the read ended first           WorkerWrote (the worker
  //                                                posts the next wait),
  //                                                HandedBack
  //   WorkerWrote*  the worker wrote the reply     Head (once the read ends)
  //   HandedBack*   the worker left the reply to   Ready
  //                 the strand
  //   Ready         the reply is on the strand; a  Writing, Proxying
  //                 pending read is cancelled and
  //                 ended first
  //   Writing       reply written (buffer, file),  Draining, Head, gone
  //                 or the stream hand-off         (Stream ends with it)
  //   Proxying      a ProxyExchange has it         Writing (its 502), Draining,
  //                                                Head, gone, Tunnel (State)
  //   Draining      reply through; the unread      Head, gone
  //                 rest of the body is dropped
  // Ready and later mean the handler's reply has reached the strand.
  enum class Reply : std::uint8_t {
    Head, Body, Handling, Racing, ReadFirst, WorkerWrote, HandedBack, Ready, Writing, Proxying, Draining
  };
  // What the connection was doing when an operation failed.
  enum class Step { Handshake, Head, ErrorReply, Continue, Body, Reply, File, Drain, Stream, Source };

  friend class Completions<Session>;
  std::shared_ptr<Session> hold() { return shared_from_this(); }
  // The one way out after a failed operation: the connection closes (a
  // stream attached to it learns that it ended).
  void fail(Step where, beast::error_code ec);
  using Parser = bhttp::request_parser<bhttp::buffer_body>;

  void waitRequest();
  void readMore();
  void onHeadBytes(beast::error_code ec, std::size_t n);
  void parseHeader();
  void onHeader(beast::error_code ec);
  void rawError(std::string_view statusLine, std::string_view body);
  void dispatch();
  void runHandler();
  void callHandler();
  void runInline();
  bool tryFastReply();
  void afterFastReply();
  void onHandlerDone();
  void finishReply();
  void writeReply();
  void streamFile(std::size_t part, std::uint64_t done, bool prefixSent);
  void afterFileHead(std::size_t part, std::uint64_t done, bool prefixSent);
  void afterReply();
  void drainBody(std::size_t budget);
  void closeNow();  // also the ends that are no failure: Connection: close, a stop
  void lingerAfterError();
  void lingerClose(std::size_t budget);
  void onLingerBytes(std::size_t budget, beast::error_code ec, std::size_t n);
  void onWatchWanted();  // the handler asked to hear when the client leaves
  void startBackgroundRead();
  void onBackgroundRead(beast::error_code ec, std::size_t n);
  void onContinueForBody(std::shared_ptr<ConnBody> b, char* buf, std::size_t n, beast::error_code ec,
                         std::size_t);
  void bodyChunk(std::shared_ptr<ConnBody> b, char* buf, std::size_t n);
  void onBodyChunkBytes(std::shared_ptr<ConnBody> b, char* buf, std::size_t n, beast::error_code ec);
  // Request body: what is buffered, then one read of the client with the
  // body idle time-out; done gets timed_out when it passed.
  bool feedBody(char* out, std::size_t n, std::size_t& produced, beast::error_code& ec) {
    return FeedBody(*parser_, buf_, out, n, produced, ec);
  }
  void waitBodyBytes(std::function<void(beast::error_code)> done, bool idleDeadline = true);
  void onBodyBytes(std::function<void(beast::error_code)> done, beast::error_code ec, std::size_t n);
  // Sends the "100 Continue" the client waits for before its body; next gets
  // the write's completion. Only while continueOwed_.
  template <class Next>
  void sendContinue(Next next) {
    continueOwed_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    writeAll(asio::buffer(kContinue.data(), kContinue.size()), std::move(next));
  }
  void preReadBody();
  void onBodyAheadBytes(beast::error_code ec);
  void bodyTimedOutReply();
  // Writes the status line and headers into head_ (its capacity is reused).
  void buildHead(int status, Headers& h, std::size_t bodyLen, bool bodyKnown);
  bool bodyDone() const { return !parser_ || parser_->is_done(); }
  void setDeadline(std::chrono::steady_clock::duration after);
  void clearDeadline() { deadline_.store(kNever, std::memory_order_relaxed); }
  bool headRequest() const { return ex_ && ex_->req.Method() == "HEAD"; }
  Reply reply() const { return reply_.load(std::memory_order_acquire); }
  void setReply(Reply r) { reply_.store(r, std::memory_order_release); }
  bool replied() const { return reply() >= Reply::Ready; }

  // Long-lived streamed replies (stream_conn.cpp).
  void startStream();
  void pumpStream();
  void onStreamWritten(beast::error_code ec, std::size_t);
  void watchStream();

  // Bodies made piece by piece (source_conn.cpp).
  void startSource();
  void produceSource();
  void makeSourcePiece(std::shared_ptr<BodyProducer> source);  // on a worker
  void sendSourcePiece(std::string piece, Result<bool> more);
  void onSourceWritten(bool done, beast::error_code ec, std::size_t);
  void afterSourcePiece(bool done);

  // Reverse proxy (reverse_proxy.cpp): hands the exchange to a ProxyExchange.
  void startProxy();
  friend class ProxyExchange;
  friend class Tunnel;

  // Client I/O, through TLS when the connection speaks it. Paths that use the
  // descriptor directly (the worker's own write, sendfile, the background
  // read) are for plain connections only.
  template <class Buffers, class F>
  void readSome(const Buffers& b, F&& f) {
    if (tls_) {
      tls_->async_read_some(b, std::forward<F>(f));
    } else {
      socket_.async_read_some(b, std::forward<F>(f));
    }
  }
  template <class Buffers, class F>
  void writeAll(const Buffers& b, F&& f) {
    if (tls_) {
      asio::async_write(*tls_, b, std::forward<F>(f));
    } else {
      asio::async_write(socket_, b, std::forward<F>(f));
    }
  }
  template <class F>
  auto onStrand(F&& f) {
    return asio::bind_executor(socket_.get_executor(), std::forward<F>(f));
  }

  std::shared_ptr<Core> core_;
  tcp::socket socket_;
  std::shared_ptr<asio::ssl::context> tlsCtx_;
  std::optional<asio::ssl::stream<tcp::socket&>> tls_;
  beast::flat_buffer buf_;
  std::optional<Parser> parser_;
  std::shared_ptr<Exchange> ex_;
  State state_ = State::Fresh;
  std::chrono::steady_clock::time_point born_;
  std::atomic<std::int64_t> deadline_{kNever};
  bool headStarted_ = false;  // a byte of the next request head has arrived
  bool tracked_ = false;
  bool keepAlive_ = true;
  bool continueOwed_ = false;  // a "100 Continue" is due before the body is read
  bool bgPending_ = false;
  bool watchWanted_ = false;
  bool peerGone_ = false;
  bool bodyWait_ = false;      // a read for request body bytes is pending
  bool bodyTimedOut_ = false;  // the body idle time-out passed
  std::shared_ptr<ConnBody> body_;  // the request body's source, when there is a body
  std::atomic<Reply> reply_{Reply::Head};
  std::size_t sent_ = 0;  // reply bytes the worker already wrote
  std::string head_;
  std::string remote_;
  std::vector<char> chunk_;

  // Stream state.
  std::shared_ptr<Stream> stream_;
  std::string streamOut_;
  bool streamWriting_ = false;

  // Body source state.
  std::shared_ptr<BodyProducer> source_;
  std::string sourceOut_;
  bool sourceChunked_ = false;

  std::string upPrefix_;  // body bytes read before the handler ran, still to forward
  std::shared_ptr<ProxyExchange> proxy_;  // the last hand-off to an upstream
  std::shared_ptr<Tunnel> tunnel_;        // after an upgrade, the rest of the connection
};

// One request handed to an upstream: made when the handler hands the request
// over, it owns the upstream connection and the buffers of both directions,
// and runs on the connection's strand. Client-side I/O goes through the
// connection (which it must not outlive: every completion holds both).
class ProxyExchange : public std::enable_shared_from_this<ProxyExchange>, private Completions<ProxyExchange> {
 public:
  ProxyExchange(Session& s, std::shared_ptr<ProxyPlan> plan, std::string prefix);
  void Start();

 private:
  friend class Completions<ProxyExchange>;
  Held<ProxyExchange> hold() { return {shared_from_this(), s_.shared_from_this()}; }
  // Where an exchange failed; fail() answers from it.
  enum class Step {
    Plan, Resolve, Connect, SendHead, SendBody, ReadHead, Upgrade,  // upstream, before the reply
    Continue, ClientBody, Interim, ReplyHead,                       // the client's side
    ReadBody, ReplyBody                                             // the reply has begun
  };

  void connect(bool allowReuse);
  void onConnectTimeout(beast::error_code ec);
  void onResolved(beast::error_code ec, tcp::resolver::results_type results);
  void onConnected(beast::error_code ec, const tcp::endpoint&);
  void sendHead();
  void afterHead();
  void pumpRequestBody();
  void sendBody(const char* data, std::size_t n);
  void readUpstream(std::function<void(beast::error_code)> done);
  void onUpstreamBytes(std::function<void(beast::error_code)> done, beast::error_code ec, std::size_t n);
  void readHead();
  void parseHead();
  void interim();
  void relay();
  void afterReplyHead(bool bodyAllowed);
  void pumpResponseBody();
  void onResponseBytes(beast::error_code ec);
  // One piece of the reply body (with the reply head when withHead).
  void relayPiece(std::size_t n, bool done, bool withHead = false);
  void afterPiece(bool done);
  void tunnel();
  // The ways out: the reply is through (the connection goes on), or the one
  // failure path. That drops the upstream connection, then: a pooled one
  // found closed is replaced once while nothing depends on it; a client
  // whose own body stalled gets its 408; a failure of the client's side, or
  // one after the reply's head went out, cuts the connection; any other
  // answers 502.
  void finish();
  void fail(Step where, beast::error_code ec);
  void badGateway();

  Session& s_;
  std::shared_ptr<ProxyPlan> plan_;
  std::string upPrefix_;  // body bytes read before the handler ran, still to forward
  std::optional<tcp::socket> up_;
  std::string upKey_;
  bool upReused_ = false;
  bool upBodySent_ = false;
  std::optional<tcp::resolver> resolver_;
  std::optional<asio::steady_timer> timer_;
  beast::flat_buffer upBuf_;
  std::optional<bhttp::response_parser<bhttp::buffer_body>> upParser_;
  bool upChunkedOut_ = false;   // framing toward the client
  bool reqChunkedOut_ = false;  // framing toward the upstream
  std::vector<char> upChunk_;
  std::vector<char> downChunk_;
  beast::error_code earlyBodyEc_;  // the body bytes that came with the head were malformed
  std::string upHead_;
  std::string frame_;
};

// The two byte streams of an upgraded connection, pumped both ways until
// either side ends. Made at the upstream's 101; owns the upstream socket.
class Tunnel : public std::enable_shared_from_this<Tunnel>, private Completions<Tunnel> {
 public:
  Tunnel(Session& s, tcp::socket up, beast::flat_buffer upBuf);
  // Sends the 101 head to the client, then pumps.
  void Start(std::string head);

 private:
  friend class Completions<Tunnel>;
  Held<Tunnel> hold() { return {shared_from_this(), s_.shared_from_this()}; }
  enum class Step { Head, Relay };

  void start();
  void onEarlyDown(beast::error_code ec, std::size_t n);
  void onEarlyUp(beast::error_code ec, std::size_t n);
  void pump(bool upward);
  void onRead(bool upward, beast::error_code ec, std::size_t n);
  void onWritten(bool upward, beast::error_code ec, std::size_t);
  // Either side's end (or failure) ends both.
  void fail(Step where, beast::error_code ec);
  void end();

  Session& s_;
  std::optional<tcp::socket> up_;
  beast::flat_buffer upBuf_;  // upstream bytes that came with its head
  std::string head_;
  std::vector<char> upChunk_;
  std::vector<char> downChunk_;
  bool closed_ = false;
};

std::string_view HTTPDateNow();

}  // namespace palimor::platform::http::detail
