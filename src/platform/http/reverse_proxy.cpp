/*
 * Forwards a request to an upstream server in two phases. ResponseWriter::Proxy only computes a
 * plan, with the upstream address, request target and headers, and later the connection's Session
 * starts a ProxyExchange that carries it out. The exchange is a chain of asynchronous steps:
 * connect, send the head and body, read the reply head, relay the reply. Each write or read
 * continues in a completion handler, and failures meet in one place that picks a retry, a 502 or a
 * closed connection. After a 101 reply, a Tunnel takes over both sockets and copies bytes in both
 * directions.
 */
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>

#include "platform/http/conn.h"
#include "platform/http/response.h"
#include "platform/url/url.h"

namespace palimor::platform::http {

namespace {

// Upstream connections probe an idle peer every 30 s, so a vanished
// upstream host is noticed on long-lived (websocket) tunnels too.
void enableKeepAlive(int fd) {
  // Failures of these calls are ignored: the connection works without probes and only the loss of
  // a peer is noticed later. How many probes may go unanswered is left to the system setting.
  const int on = 1;
  const int seconds = 30;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

// Built on the first call and then shared, so the returned reference stays valid.
const Error& errInvalidTarget() {
  static const Error e = Error::New("invalid proxy target", Kind::Invalid);
  return e;
}

struct Target {
  std::string scheme;
  std::string host;  // without brackets
  std::string port;
  std::string portGiven;  // as written in the URL, "" when absent
  std::string rawPath;    // escaped as written
  std::string query;
};

// An absolute http or https URL with a host, parsed by the one URL parser.
std::optional<Target> parseTarget(std::string_view raw) {
  auto u = url::ParseURL(raw);
  if (!u || (u->Scheme != "http" && u->Scheme != "https") || !u->Opaque.empty()) return std::nullopt;
  Target t;
  t.scheme = u->Scheme;
  t.host = u->Hostname();
  // The port and path alone do not say where to connect, so a URL without a host is refused here.
  if (t.host.empty()) return std::nullopt;
  t.portGiven = u->Port();
  t.port = t.portGiven.empty() ? (t.scheme == "https" ? "443" : "80") : t.portGiven;
  t.rawPath = u->EscapedPath();
  t.query = u->RawQuery;
  return t;
}

// Whether p holds only what a URL path may carry as it is: unreserved
// bytes, sub-delimiters, ":", "@", "/" and escapes ("%" starts one).
bool escapedForm(std::string_view p) {
  for (unsigned char c : p) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    // A "%" passes without a look at its digits; clientTail has already had DecodePath refuse bad
    // escapes when it asks.
    if (std::string_view("-._~!$&'()*+,;=:@/%").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

// The part of the client's path, escaped as the client sent it, that decodes
// to rel (a tail of the decoded path); the canonical escape of rel otherwise.
std::string clientTail(const Request& r, std::string_view rel) {
  const std::string& dec = r.Path();
  // RawPath is empty when the sent path was the canonical escape, so escaping the decoded path
  // gives back what was sent.
  const std::string raw = r.RawPath().empty() ? EscapePath(dec) : r.RawPath();
  if (dec.ends_with(rel)) {
    std::size_t skip = dec.size() - rel.size();
    std::size_t i = 0;
    // Walks the raw path by decoded bytes, an escape counting three raw bytes for one. With raw
    // "/apps/x/..%2Fy" and rel "/../y", 7 decoded bytes are skipped and the tail is "/..%2Fy".
    for (std::size_t d = 0; d < skip && i < raw.size(); ++d) i += raw[i] == '%' ? 3 : 1;
    if (i <= raw.size()) {
      std::string_view tail = std::string_view(raw).substr(i);
      // The tail is used only if it decodes back to exactly rel and holds nothing that must be
      // escaped; otherwise the canonical escape below takes its place.
      if (auto back = DecodePath(tail); back && *back == rel && escapedForm(tail)) return std::string(tail);
    }
  }
  return EscapePath(rel);
}

// Methods whose requests carry a body by definition: for the others an
// empty body goes without a length.
bool expectsBody(std::string_view method) { return method == "POST" || method == "PUT" || method == "PATCH"; }

// Joins with exactly one slash at the seam: "/base/" and "/x", or "/base" and "x", both give
// "/base/x". Further slashes inside either part stay.
std::string joinPath(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

// These fields describe a single connection, not the message, so neither side's values may be
// passed on. Proxy puts back the Te and Upgrade values that it supports.
constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection", "Keep-Alive",
                                          "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                          "Trailer", "Transfer-Encoding", "Upgrade"};

void removeHopByHop(Headers& h) {
  // Fields named in Connection are hop-by-hop too: "Connection: close, X-A" also removes X-A. The
  // names are copied out before the first Del, so no header is deleted while values are being
  // walked.
  std::vector<std::string> listed;
  for (auto v : h.Values("Connection")) {
    for (auto t : SplitTokens(v)) {
      if (!t.empty()) listed.emplace_back(t);
    }
  }
  for (const auto& n : listed) h.Del(n);
  for (auto n : kHopByHop) h.Del(n);
}

// Accepts printable ASCII and the empty string. It keeps control bytes such as line ends out of
// the Upgrade value that is written into a head.
bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The host part of "ip:port" / "[v6]:port"; empty when it cannot be split.
std::string clientIP(std::string_view addr) {
  // For "[::1]:80" the bracket closes at index 4, and the three characters after the opening one
  // give "::1".
  if (addr.starts_with("[")) {
    auto close = addr.find("]:");
    if (close == std::string_view::npos) return {};
    return std::string(addr.substr(1, close - 1));
  }
  auto colon = addr.rfind(':');
  // More than one colon without brackets leaves it open where the address ends, so the result is
  // empty and Proxy adds no forwarding entry.
  if (colon == std::string_view::npos || addr.find(':') != colon) return {};
  return std::string(addr.substr(0, colon));
}

// An Upgrade field counts only when Connection lists "upgrade" as well. It has to be read before
// removeHopByHop, which deletes both.
std::string upgradeType(const Headers& h) {
  if (!HeaderHasToken(h, "Connection", "upgrade")) return {};
  return std::string(h.Get("Upgrade"));
}

}  // namespace

// Works on a copy of the client's headers, so the request itself stays unchanged. The plan is
// attached only at the end, so a refused target leaves the reply untouched.
Result<void> ResponseWriter::Proxy(Request& r, std::string_view target, std::string_view relPath) {
  auto t = parseTarget(target);
  if (!t) return Fail(errInvalidTarget());
  auto plan = std::make_shared<detail::ProxyPlan>();
  plan->tls = t->scheme == "https";
  plan->host = t->host;
  plan->port = t->port;
  plan->method = r.Method();
  std::string rel(relPath);
  // With a leading slash, rel can match a whole-segment tail of the decoded request path in
  // clientTail.
  if (rel.empty() || rel.front() != '/') rel.insert(rel.begin(), '/');
  // The client's escapes pass as sent: re-escaping the decoded path would
  // turn "..%2F" into "../" and climb out of the target's path.
  plan->target = joinPath(t->rawPath, clientTail(r, rel));
  if (plan->target.empty() || plan->target.front() != '/') plan->target.insert(plan->target.begin(), '/');
  const std::string& q = r.RawQuery();
  // The target's own query comes first: "a=1" in the target and "b=2" from the client give
  // "?a=1&b=2".
  if (!t->query.empty() && !q.empty()) {
    plan->target += "?" + t->query + "&" + q;
  } else if (!t->query.empty() || !q.empty()) {
    plan->target += "?" + (t->query.empty() ? q : t->query);
  }

  Headers in = r.Header();
  std::string upType = upgradeType(in);
  bool trailers = false;
  // Only "trailers" survives from Te; other transfer codings concern the client's connection
  // alone. It is noted here because the removal below deletes the field.
  for (auto v : in.Values("Te")) {
    for (auto tok : SplitTokens(v)) trailers = trailers || EqualFold(tok, "trailers");
  }
  removeHopByHop(in);
  if (trailers) in.Set("Te", "trailers");
  // A GET with "Content-Length: 0" goes out without a length, while a POST keeps it so the
  // upstream knows that the body is empty. An undeclared length does not compare equal to 0.
  if (r.ContentLength() == 0 && !expectsBody(r.Method())) in.Del("Content-Length");
  if (!upType.empty()) {
    // The plan is still handed over, but Start sees failNow and answers 502 without opening a
    // connection.
    if (!printable(upType)) plan->failNow = true;
    in.Set("Connection", "Upgrade");
    in.Set("Upgrade", upType);
    plan->upgrade = true;
    plan->upgradeType = upType;
  }
  std::string ip = clientIP(r.RemoteAddr());
  if (!ip.empty()) {
    // Folds existing values into one line and appends the peer, so that "a" and "b" seen from c
    // become "a, b, c".
    std::string xff;
    for (auto v : in.Values("X-Forwarded-For")) {
      if (!xff.empty()) xff += ", ";
      xff += v;
    }
    xff = xff.empty() ? ip : xff + ", " + ip;
    in.Set("X-Forwarded-For", xff);
  }
  // A client without Host (HTTP/1.0) gets the target's.
  std::string hostPort = t->host.find(':') != std::string::npos ? "[" + t->host + "]" : t->host;
  if (!t->portGiven.empty()) hostPort += ":" + t->portGiven;
  plan->headers.Add("Host", r.Host().empty() ? hostPort : r.Host());
  for (const auto& [k, v] : in.Lines()) {
    // Host was added above as the first header, and a second one would make the request ambiguous.
    // An empty User-Agent is dropped.
    if (EqualFold(k, "Host")) continue;
    if (EqualFold(k, "User-Agent") && v.empty()) continue;
    plan->headers.Add(k, v);
  }
  SetProxy(std::move(plan));
  return {};
}

namespace detail {

namespace {
// Size of one relayed piece in either direction. The next piece is produced only after the
// previous one is written, so a slow receiver slows the sender down.
constexpr std::size_t kProxyChunk = 32 * 1024;

}  // namespace

// The exchange is made at the hand-off and lives until the next one; the
// connection no longer needs it once the reply is through.
void Session::startProxy() {
  // The state is set before Start, because a plan that fails at once reaches finishReply before
  // Start returns.
  setReply(Reply::Proxying);
  proxy_ = std::make_shared<ProxyExchange>(*this, ex_->w.ProxyHandoff(), std::move(upPrefix_));
  proxy_->Start();
}

ProxyExchange::ProxyExchange(Session& s, std::shared_ptr<ProxyPlan> plan, std::string prefix)
    : s_(s), plan_(std::move(plan)), upPrefix_(std::move(prefix)) {}

void ProxyExchange::Start() {
  // https upstreams are not built in: a TLS failure answers the same way.
  if (plan_->failNow || plan_->tls) {
    fail(Step::Plan, {});
    return;
  }
  // The same key finds an idle connection in connect and stores it again in finish.
  upKey_ = plan_->host + ":" + plan_->port;
  upBodySent_ = false;
  // A request that came chunked is sent on chunked. Otherwise its Content-Length, if any, travels
  // with the plan's headers and the body goes unframed.
  reqChunkedOut_ = s_.parser_ && s_.parser_->chunked();
  connect(true);
}

// Takes an idle upstream connection when allowed, else resolves and connects. The retries in fail
// pass false, which also clears upReused_, so a request is retried at most once.
void ProxyExchange::connect(bool allowReuse) {
  if (allowReuse) {
    if (auto s = s_.core_->upstreams.Take(upKey_, s_.socket_.get_executor())) {
      up_.emplace(std::move(*s));
      upReused_ = true;
      sendHead();
      return;
    }
  }
  upReused_ = false;
  upBuf_.clear();
  up_.emplace(s_.socket_.get_executor());
  resolver_.emplace(s_.socket_.get_executor());
  // One timer covers both the name lookup and the connect.
  timer_.emplace(s_.socket_.get_executor(), s_.core_->opts.proxyConnectTimeout);
  timer_->async_wait(then<&ProxyExchange::onConnectTimeout>());
  resolver_->async_resolve(plan_->host, plan_->port, s_.onStrand(then<&ProxyExchange::onResolved>()));
}

void ProxyExchange::onConnectTimeout(beast::error_code ec) {
  if (ec) return;  // cancelled: the connect ended in time
  // The timeout does not answer the client itself. Cancelling the lookup and closing the socket
  // make the pending operation end in an error, and its handler calls fail.
  resolver_->cancel();
  beast::error_code e;
  if (up_) up_->close(e);
}

void ProxyExchange::onResolved(beast::error_code ec, tcp::resolver::results_type results) {
  if (ec || !up_) {
    timer_->cancel();
    fail(Step::Resolve, ec);
    return;
  }
  // Tries the resolved addresses in turn until one accepts.
  asio::async_connect(*up_, results, s_.onStrand(then<&ProxyExchange::onConnected>()));
}

void ProxyExchange::onConnected(beast::error_code ec, const tcp::endpoint&) {
  timer_->cancel();
  if (ec) {
    fail(Step::Connect, ec);
    return;
  }
  beast::error_code e;
  // Head and body go out as separate writes, and small ones should not wait for an acknowledgement
  // of the previous one.
  up_->set_option(tcp::no_delay(true), e);
  enableKeepAlive(up_->native_handle());
  sendHead();
}

void ProxyExchange::sendHead() {
  auto& plan = plan_;
  // The head is built in a member because the asynchronous write reads it after this method
  // returns. The plan is left unchanged, so a retry can build the same head again.
  upHead_.clear();
  upHead_ += plan->method + " " + plan->target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : plan->headers.Lines()) {
    upHead_ += k;
    upHead_ += ": ";
    upHead_ += v;
    upHead_ += "\r\n";
  }
  // Transfer-Encoding was removed from the client's headers as hop-by-hop, so it is added anew for
  // this connection.
  if (reqChunkedOut_) upHead_ += "Transfer-Encoding: chunked\r\n";
  upHead_ += "\r\n";
  asio::async_write(*up_, asio::buffer(upHead_), s_.onStrand(step<&ProxyExchange::afterHead>(Step::SendHead)));
}

void ProxyExchange::afterHead() {
  if (!s_.bodyDone() || !upPrefix_.empty()) {
    pumpRequestBody();
  } else {
    readHead();
  }
}

// One turn of the request body loop, entered again after each write or wait. It first settles an
// owed 100 Continue, then sends the bytes read early, then ends the body or fetches the next
// piece.
void ProxyExchange::pumpRequestBody() {
  // A client that expects 100 Continue may hold its body back until it arrives, so waiting for
  // body bytes first could stall both sides.
  if (s_.continueOwed_) {
    s_.sendContinue(step<&ProxyExchange::pumpRequestBody>(Step::Continue));
    return;
  }
  // What was read before the handler ran goes first.
  if (!upPrefix_.empty()) {
    // The bytes move to upChunk_, which stays alive during the write. Emptying the prefix makes
    // the next turn go past this branch.
    upChunk_ = std::vector<char>(upPrefix_.begin(), upPrefix_.end());
    std::string().swap(upPrefix_);
    sendBody(upChunk_.data(), upChunk_.size());
    return;
  }
  if (s_.bodyDone()) {
    if (reqChunkedOut_) {
      // A chunk of size zero followed by an empty line ends a chunked body.
      static constexpr std::string_view kLast = "0\r\n\r\n";
      asio::async_write(*up_, asio::buffer(kLast.data(), kLast.size()),
                        s_.onStrand(step<&ProxyExchange::readHead>(Step::SendBody)));
      return;
    }
    readHead();
    return;
  }
  upChunk_.resize(kProxyChunk);
  std::size_t n = 0;
  beast::error_code ec;
  // True means that the parser needs more bytes from the client, so the loop resumes when they
  // arrive.
  if (s_.feedBody(upChunk_.data(), upChunk_.size(), n, ec)) {
    s_.waitBodyBytes(step<&ProxyExchange::pumpRequestBody>(Step::ClientBody));
    return;
  }
  if (ec) {
    fail(Step::ClientBody, ec);
    return;
  }
  // The parser advanced without yielding data. An empty piece must not be sent: framed as a chunk
  // it would read "0" and two line ends, which is the end of the body.
  if (n == 0) {
    pumpRequestBody();
    return;
  }
  sendBody(upChunk_.data(), n);
}

void ProxyExchange::sendBody(const char* data, std::size_t n) {
  // From here on the request cannot be replayed on another connection, since its body bytes are
  // not kept. The ReadHead case in fail checks this flag.
  upBodySent_ = true;
  std::array<asio::const_buffer, 3> bufs;
  frame_.clear();
  if (reqChunkedOut_) {
    char hex[24];
    // The chunk size is written in hex, so a full piece of 32768 bytes is announced as "8000".
    int len = std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    frame_.assign(hex, static_cast<std::size_t>(len));
  }
  static constexpr std::string_view kCRLF = "\r\n";
  bufs[0] = asio::buffer(frame_);
  bufs[1] = asio::buffer(data, n);
  bufs[2] = reqChunkedOut_ ? asio::buffer(kCRLF.data(), 2) : asio::const_buffer();
  asio::async_write(*up_, bufs, s_.onStrand(step<&ProxyExchange::pumpRequestBody>(Step::SendBody)));
}

// One read of the upstream into upBuf_; the end of its stream completes a
// reply that runs to the close.
void ProxyExchange::readUpstream(std::function<void(beast::error_code)> done) {
  upBuf_.reserve(upBuf_.size() + 4096);
  up_->async_read_some(upBuf_.prepare(kProxyChunk), s_.onStrand(then<&ProxyExchange::onUpstreamBytes>(std::move(done))));
}

void ProxyExchange::onUpstreamBytes(std::function<void(beast::error_code)> done, beast::error_code ec,
                                    std::size_t n) {
  if (!ec) {
    upBuf_.commit(n);
  } else if (ec == asio::error::eof && upParser_->got_some()) {
    upParser_->put_eof(ec);
    if (!ec) ec = bhttp::error::end_of_stream;
  }
  done(ec);
}

void ProxyExchange::readHead() {
  // A parser handles one message, so each interim reply is followed by a new one. The head limit
  // is 1048576 + 4096 bytes, and the body has no limit because it is relayed in pieces.
  upParser_.emplace();
  upParser_->header_limit((1u << 20) + 4096);
  upParser_->body_limit(boost::none);
  // A reply to HEAD may declare a length without sending a body; without this the parser would
  // wait for it.
  if (s_.headRequest()) upParser_->skip(true);
  parseHead();
}

void ProxyExchange::parseHead() {
  // Starting from need_more sends an empty buffer straight to a read. Bytes left after an interim
  // reply are parsed first, as they may already hold the next head.
  beast::error_code ec = bhttp::error::need_more;
  if (upBuf_.size() > 0) {
    std::size_t used = SafePut(*upParser_, upBuf_.data(), ec);
    upBuf_.consume(used);
  }
  if (ec == bhttp::error::need_more || (!ec && !upParser_->is_header_done())) {
    readUpstream(step<&ProxyExchange::parseHead>(Step::ReadHead));
    return;
  }
  if (ec) {
    fail(Step::ReadHead, ec);
    return;
  }
  int st = upParser_->get().result_int();
  // Has to come before the 1xx range below, since 101 ends the HTTP exchange and the other codes
  // announce a later reply.
  if (st == 101) {
    tunnel();
    return;
  }
  if (st >= 100 && st < 200) {
    interim();
    return;
  }
  relay();
}

void ProxyExchange::interim() {
  auto& m = upParser_->get();
  int st = m.result_int();
  // The session sends the client its own 100 Continue, so the upstream's is dropped.
  if (st == 100) {
    readHead();
    return;
  }
  // The request head has been sent by now, so its buffer is reused. Once this reply is written,
  // readHead waits for the following one.
  upHead_ = "HTTP/1.1 " + std::to_string(st) + " " + std::string(StatusText(st)) + "\r\n";
  for (const auto& f : m) {
    upHead_ += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
  }
  upHead_ += "\r\n";
  s_.writeAll(asio::buffer(upHead_), step<&ProxyExchange::readHead>(Step::Interim));
}

void ProxyExchange::relay() {
  auto& m = upParser_->get();
  int st = m.result_int();
  Headers up;
  for (const auto& f : m) up.Add(f.name_string(), f.value());
  removeHopByHop(up);
  // The upstream's headers are added to those the handler already set; neither replaces the other.
  Headers& out = s_.ex_->w.Header();
  for (const auto& [k, v] : up.Lines()) out.Add(k, v);
  bool allowed = BodyAllowedFor(st);
  upChunkedOut_ = false;
  // Without a length the body needs another way to show its end: chunks for an HTTP/1.1 client,
  // closing the connection for an HTTP/1.0 one.
  if (allowed && !s_.headRequest() && !upParser_->content_length()) {
    if (s_.ex_->req.ProtoMinor() >= 1) {
      out.Add("Transfer-Encoding", "chunked");
      upChunkedOut_ = true;
    } else {
      s_.keepAlive_ = false;
    }
  }
  // An unread rest of the request body would be taken for the next request, so the connection
  // cannot be kept. This is settled before the head is built.
  if (s_.core_->shuttingDown || s_.peerGone_ || !s_.bodyDone()) s_.keepAlive_ = false;
  s_.buildHead(st, out, 0, false);
  // Body bytes that came with the upstream's head leave with the reply head:
  // one write for a small reply.
  earlyBodyEc_ = {};
  if (allowed && !s_.headRequest() && !upParser_->is_done() && upBuf_.size() > 0) {
    downChunk_.resize(kProxyChunk);
    std::size_t n = 0;
    bool wait = FeedBody(*upParser_, upBuf_, downChunk_.data(), downChunk_.size(), n, earlyBodyEc_);
    if (!wait && !earlyBodyEc_ && n > 0) {
      relayPiece(n, upParser_->is_done(), true);
      return;
    }
  }
  s_.writeAll(asio::buffer(s_.head_), step<&ProxyExchange::afterReplyHead>(Step::ReplyHead, allowed));
}

void ProxyExchange::afterReplyHead(bool bodyAllowed) {
  // The upstream's head is already with the client, so an error found while decoding the early
  // bytes can only cut the connection.
  if (earlyBodyEc_) {
    fail(Step::ReadBody, earlyBodyEc_);
    return;
  }
  if (!bodyAllowed || s_.headRequest() || upParser_->is_done()) {
    finish();
    return;
  }
  pumpResponseBody();
}

void ProxyExchange::pumpResponseBody() {
  downChunk_.resize(kProxyChunk);
  std::size_t n = 0;
  beast::error_code ec;
  // Reads more when the parser asks for input, and also when it advanced without yielding data and
  // is not done.
  if (FeedBody(*upParser_, upBuf_, downChunk_.data(), downChunk_.size(), n, ec) ||
      (!ec && n == 0 && !upParser_->is_done())) {
    readUpstream(then<&ProxyExchange::onResponseBytes>());
    return;
  }
  if (ec) {
    fail(Step::ReadBody, ec);
    return;
  }
  relayPiece(n, upParser_->is_done());
}

// The upstream's end is no failure when it ends a body that runs to the close.
void ProxyExchange::onResponseBytes(beast::error_code ec) {
  if (ec && !(ec == bhttp::error::end_of_stream && upParser_->is_done())) {
    fail(Step::ReadBody, ec);
    return;
  }
  pumpResponseBody();
}

// Writes one piece with its framing in a single gathered write. With chunks, 5 final bytes go out
// as "5", the data, and then the closing chunk. An n of 0 writes only the closing chunk, so
// callers may pass it only when the body is done.
void ProxyExchange::relayPiece(std::size_t n, bool done, bool withHead) {
  frame_.clear();
  if (upChunkedOut_ && n > 0) {
    char hex[24];
    int len = std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    frame_.assign(hex, static_cast<std::size_t>(len));
  }
  static constexpr std::string_view kCRLF = "\r\n";
  static constexpr std::string_view kCRLFLast = "\r\n0\r\n\r\n";
  static constexpr std::string_view kLast = "0\r\n\r\n";
  std::array<asio::const_buffer, 4> bufs;
  bufs[0] = withHead ? asio::buffer(s_.head_) : asio::const_buffer();
  bufs[1] = asio::buffer(frame_);
  bufs[2] = asio::buffer(downChunk_.data(), n);
  if (!upChunkedOut_) {
    bufs[3] = asio::const_buffer();
  } else if (n > 0) {
    bufs[3] = done ? asio::buffer(kCRLFLast.data(), kCRLFLast.size()) : asio::buffer(kCRLF.data(), 2);
  } else {
    bufs[3] = asio::buffer(kLast.data(), kLast.size());
  }
  s_.writeAll(bufs, step<&ProxyExchange::afterPiece>(withHead ? Step::ReplyHead : Step::ReplyBody, done));
}

void ProxyExchange::afterPiece(bool done) {
  if (done) {
    finish();
  } else {
    pumpResponseBody();
  }
}

void ProxyExchange::finish() {
  // The connection is reused only after a complete reply that allows it, with nothing left in the
  // buffer; stray bytes would be read as the start of the next reply.
  if (up_ && upParser_ && upParser_->is_done() && upParser_->keep_alive() && upBuf_.size() == 0) {
    s_.core_->upstreams.Put(upKey_, std::move(*up_));
  } else if (up_) {
    beast::error_code e;
    up_->close(e);
  }
  up_.reset();
  upParser_.reset();
  // Comes last, after the upstream state is cleared, because the session may go on to the next
  // request from here.
  s_.afterReply();
}

// Closes the upstream first, then lets the step decide. Before any part of the final reply is
// sent, a 502 or a retry is possible; later the client can only learn of the failure from a closed
// connection.
void ProxyExchange::fail(Step where, beast::error_code ec) {
  static constexpr std::string_view kStep[] = {
      "proxy plan",         "proxy resolve",      "proxy connect",
      "proxy send head",    "proxy send body",    "proxy read head",
      "proxy upgrade",      "proxy send 100 continue",
      "proxy read client body", "proxy relay interim reply",
      "proxy relay head",   "proxy read body",    "proxy relay body"};
  // Checks only the count: the names must also stay in the order of the Step values.
  static_assert(std::size(kStep) == static_cast<std::size_t>(Step::ReplyBody) + 1);
  LogUnusual(kStep[static_cast<int>(where)], ec);
  if (up_) {
    beast::error_code e;
    up_->close(e);
    up_.reset();
  }
  switch (where) {
    case Step::SendHead:
      // A pooled connection the upstream had already closed: try once afresh.
      if (upReused_) {
        connect(false);
        return;
      }
      break;
    case Step::ReadHead:
      // Retried only when the connection was reused, the request carried no body bytes and not one
      // byte of a reply came back.
      if (upReused_ && !upBodySent_ && s_.bodyDone() && upBuf_.size() == 0 && !upParser_->got_some()) {
        connect(false);
        return;
      }
      break;
    case Step::ClientBody:
      // No reply has started yet, so a client that is merely too slow can still be answered. On
      // other errors its connection is closed.
      if (ec == asio::error::timed_out) {
        s_.bodyTimedOutReply();
        return;
      }
      s_.closeNow();
      return;
    // These steps write to the client or follow the reply head, so a 502 could land in the middle
    // of another message.
    case Step::Continue:
    case Step::Interim:
    case Step::ReplyHead:
    case Step::ReadBody:
    case Step::ReplyBody:
      s_.closeNow();
      return;
    case Step::Plan:
    case Step::Resolve:
    case Step::Connect:
    case Step::SendBody:
    case Step::Upgrade:
      break;
  }
  badGateway();
}

void ProxyExchange::badGateway() {
  // A new writer drops the proxy plan and keeps the handler's headers, so finishReply sees an
  // ordinary buffered reply.
  ResponseWriter fresh;
  fresh.Header() = s_.ex_->w.Header();
  WriteTextError(fresh, 502, "proxy error");
  s_.ex_->w = std::move(fresh);
  s_.finishReply();
}

void ProxyExchange::tunnel() {
  auto& plan = plan_;
  auto& m = upParser_->get();
  Headers up;
  for (const auto& f : m) up.Add(f.name_string(), f.value());
  std::string got = upgradeType(up);
  // The client must have asked for an upgrade and the upstream must name the same protocol,
  // ignoring case. Otherwise the two ends would speak different protocols over the tunnel.
  if (!plan->upgrade || got.empty() || !printable(got) || !EqualFold(got, plan->upgradeType)) {
    fail(Step::Upgrade, {});
    return;
  }
  // The version is 10 or 11, so the remainder gives the minor digit. The upstream's Connection and
  // Upgrade fields are kept here, because they complete the handshake.
  upHead_ = "HTTP/1." + std::to_string(m.version() % 10) + " 101 " + std::string(m.reason()) + "\r\n";
  for (const auto& [k, v] : s_.ex_->w.Header().Lines()) upHead_ += k + ": " + v + "\r\n";
  for (const auto& [k, v] : up.Lines()) upHead_ += k + ": " + v + "\r\n";
  upHead_ += "\r\n";
  s_.state_ = Session::State::Tunnel;
  // Balanced by the single decrement in Tunnel::end.
  s_.core_->tunnels.fetch_add(1, std::memory_order_relaxed);
  if (s_.tracked_) {
    s_.core_->Untrack(&s_);
    s_.tracked_ = false;
  }
  // The tunnel takes the upstream connection and what was read past its head.
  auto t = std::make_shared<Tunnel>(s_, std::move(*up_), std::move(upBuf_));
  // The socket was moved out, so the exchange must no longer treat it as its own.
  up_.reset();
  s_.tunnel_ = t;
  t->Start(std::move(upHead_));
}

// Runs two independent loops, one per direction, each reading a piece and writing it before
// reading again. Either one ending closes both sockets.
Tunnel::Tunnel(Session& s, tcp::socket up, beast::flat_buffer upBuf)
    : s_(s), up_(std::move(up)), upBuf_(std::move(upBuf)) {}

void Tunnel::Start(std::string head) {
  // Kept in a member for the duration of the write. Tunnel bytes start only once the 101 head is
  // through.
  head_ = std::move(head);
  s_.writeAll(asio::buffer(head_), step<&Tunnel::start>(Step::Head));
}

void Tunnel::start() {
  // Bytes that arrived with the heads belong to the tunnel.
  if (upBuf_.size() > 0) {
    // Early bytes go out before the loops start, or later data could overtake them. Each handler
    // consumes what was written and calls start again, so both buffers are drained in turn.
    s_.writeAll(upBuf_.data(), then<&Tunnel::onEarlyDown>());
    return;
  }
  if (s_.buf_.size() > 0) {
    asio::async_write(*up_, s_.buf_.data(), s_.onStrand(then<&Tunnel::onEarlyUp>()));
    return;
  }
  // Both directions run at the same time and therefore need separate buffers.
  upChunk_.resize(16 * 1024);
  downChunk_.resize(16 * 1024);
  pump(true);
  pump(false);
}

void Tunnel::onEarlyDown(beast::error_code ec, std::size_t n) {
  if (ec) {
    fail(Step::Head, ec);
    return;
  }
  upBuf_.consume(n);
  start();
}

void Tunnel::onEarlyUp(beast::error_code ec, std::size_t n) {
  if (ec) {
    fail(Step::Head, ec);
    return;
  }
  s_.buf_.consume(n);
  start();
}

void Tunnel::pump(bool upward) {
  if (upward) {
    s_.readSome(asio::buffer(upChunk_), then<&Tunnel::onRead>(true));
  } else {
    up_->async_read_some(asio::buffer(downChunk_), s_.onStrand(then<&Tunnel::onRead>(false)));
  }
}

void Tunnel::onRead(bool upward, beast::error_code ec, std::size_t n) {
  // The end of one direction ends the tunnel; there is no half-closed state. closed_ covers an
  // operation that succeeded just as the other direction ended it.
  if (ec || closed_) {
    fail(Step::Relay, ec);
    return;
  }
  if (upward) {
    asio::async_write(*up_, asio::buffer(upChunk_.data(), n), s_.onStrand(then<&Tunnel::onWritten>(true)));
  } else {
    s_.writeAll(asio::buffer(downChunk_.data(), n), then<&Tunnel::onWritten>(false));
  }
}

void Tunnel::onWritten(bool upward, beast::error_code ec, std::size_t) {
  if (ec || closed_) {
    fail(Step::Relay, ec);
    return;
  }
  pump(upward);
}

void Tunnel::fail(Step where, beast::error_code ec) {
  static constexpr std::string_view kStep[] = {"tunnel head", "tunnel relay"};
  static_assert(std::size(kStep) == static_cast<std::size_t>(Step::Relay) + 1);
  LogUnusual(kStep[static_cast<int>(where)], ec);
  end();
}

void Tunnel::end() {
  // Closing the sockets makes the other direction's pending operation fail and arrive here too, so
  // the guard keeps the tunnel count from dropping twice.
  if (closed_) return;
  closed_ = true;
  s_.core_->tunnels.fetch_sub(1, std::memory_order_relaxed);
  beast::error_code e;
  if (up_) up_->close(e);
  s_.socket_.close(e);
}

}  // namespace detail

}  // namespace palimor::platform::http
