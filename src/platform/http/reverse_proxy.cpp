#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>

#include "platform/http/conn.h"
#include "platform/http/response.h"

namespace palimor::platform::http {

namespace {

// Upstream connections probe an idle peer every 30 s, so a vanished
// upstream host is noticed on long-lived (websocket) tunnels too.
void enableKeepAlive(int fd) {
  const int on = 1;
  const int seconds = 30;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

const Error& errInvalidTarget() {
  static const Error e = Error::New("invalid proxy target", Kind::Invalid);
  return e;
}

struct Target {
  std::string scheme;
  std::string host;
  std::string port;
  std::string portGiven;  // as written in the URL, "" when absent
  std::string path;  // decoded
  std::string query;
};

std::optional<Target> parseTarget(std::string_view u) {
  for (unsigned char c : u) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  if (auto hash = u.find('#'); hash != std::string_view::npos) u = u.substr(0, hash);
  std::size_t i = 0;
  if (u.empty() || !std::isalpha(static_cast<unsigned char>(u[0]))) return std::nullopt;
  while (i < u.size() && (std::isalnum(static_cast<unsigned char>(u[i])) || u[i] == '+' || u[i] == '-' || u[i] == '.')) ++i;
  if (i >= u.size() || u[i] != ':') return std::nullopt;
  Target t;
  t.scheme.assign(u.substr(0, i));
  for (char& c : t.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view rest = u.substr(i + 1);
  if (t.scheme != "http" && t.scheme != "https") return std::nullopt;
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::size_t end = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  for (unsigned char c : host) {
    if (c == ' ' || c == '%' ) return std::nullopt;
  }
  if (host.empty()) return std::nullopt;
  t.host.assign(host);
  t.portGiven.assign(port);
  t.port = port.empty() ? (t.scheme == "https" ? "443" : "80") : std::string(port);
  std::string_view path = rest;
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    path = rest.substr(0, q);
    t.query.assign(rest.substr(q + 1));
  }
  auto decoded = DecodePath(path);
  if (!decoded) return std::nullopt;
  t.path = std::move(*decoded);
  return t;
}

std::string joinPath(std::string_view a, std::string_view b) {
  bool aslash = !a.empty() && a.back() == '/';
  bool bslash = !b.empty() && b.front() == '/';
  if (aslash && bslash) return std::string(a) + std::string(b.substr(1));
  if (!aslash && !bslash) return std::string(a) + "/" + std::string(b);
  return std::string(a) + std::string(b);
}

constexpr std::string_view kHopByHop[] = {"Connection", "Proxy-Connection", "Keep-Alive",
                                          "Proxy-Authenticate", "Proxy-Authorization", "Te",
                                          "Trailer", "Transfer-Encoding", "Upgrade"};

void removeHopByHop(Headers& h) {
  std::vector<std::string> listed;
  for (auto v : h.Values("Connection")) {
    for (auto t : SplitTokens(v)) {
      if (!t.empty()) listed.emplace_back(t);
    }
  }
  for (const auto& n : listed) h.Del(n);
  for (auto n : kHopByHop) h.Del(n);
}

bool printable(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The host part of "ip:port" / "[v6]:port"; empty when it cannot be split.
std::string clientIP(std::string_view addr) {
  if (addr.starts_with("[")) {
    auto close = addr.find("]:");
    if (close == std::string_view::npos) return {};
    return std::string(addr.substr(1, close - 1));
  }
  auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return {};
  return std::string(addr.substr(0, colon));
}

std::string upgradeType(const Headers& h) {
  if (!HeaderHasToken(h, "Connection", "upgrade")) return {};
  return std::string(h.Get("Upgrade"));
}

}  // namespace

Result<void> ResponseWriter::Proxy(Request& r, std::string_view target, std::string_view relPath) {
  auto t = parseTarget(target);
  if (!t) return Fail(errInvalidTarget());
  auto plan = std::make_shared<detail::ProxyPlan>();
  plan->tls = t->scheme == "https";
  plan->host = t->host;
  plan->port = t->port;
  plan->method = r.Method();
  std::string rel(relPath);
  if (rel.empty() || rel.front() != '/') rel.insert(rel.begin(), '/');
  plan->target = EscapePath(joinPath(t->path, rel));
  const std::string& q = r.RawQuery();
  if (!t->query.empty() && !q.empty()) {
    plan->target += "?" + t->query + "&" + q;
  } else if (!t->query.empty() || !q.empty()) {
    plan->target += "?" + (t->query.empty() ? q : t->query);
  }

  Headers in = r.Header();
  std::string upType = upgradeType(in);
  bool trailers = false;
  for (auto v : in.Values("Te")) {
    for (auto tok : SplitTokens(v)) trailers = trailers || EqualFold(tok, "trailers");
  }
  removeHopByHop(in);
  if (trailers) in.Set("Te", "trailers");
  if (!upType.empty()) {
    if (!printable(upType)) plan->failNow = true;
    in.Set("Connection", "Upgrade");
    in.Set("Upgrade", upType);
    plan->upgrade = true;
    plan->upgradeType = upType;
  }
  std::string ip = clientIP(r.RemoteAddr());
  if (!ip.empty()) {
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
    if (EqualFold(k, "Host")) continue;
    if (EqualFold(k, "User-Agent") && v.empty()) continue;
    plan->headers.Add(k, v);
  }
  SetProxy(std::move(plan));
  return {};
}

namespace detail {

namespace {
constexpr std::size_t kProxyChunk = 32 * 1024;

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }
}  // namespace

void Session::startProxy() {
  auto plan = ex_->w.ProxyHandoff();
  // https upstreams are not built in: a TLS failure answers the same way.
  if (plan->failNow || plan->tls) {
    proxyFail();
    return;
  }
  upKey_ = plan->host + ":" + plan->port;
  upBodySent_ = false;
  reqChunkedOut_ = parser_ && parser_->chunked();
  proxyConnect(true);
}

void Session::proxyConnect(bool allowReuse) {
  if (allowReuse) {
    if (auto s = core_->upstreams.Take(upKey_)) {
      up_.emplace(std::move(*s));
      upReused_ = true;
      proxySendHead();
      return;
    }
  }
  upReused_ = false;
  upBuf_.clear();
  auto plan = ex_->w.ProxyHandoff();
  up_.emplace(socket_.get_executor());
  resolver_.emplace(socket_.get_executor());
  timer_.emplace(socket_.get_executor(), core_->opts.proxyConnectTimeout);
  auto self = shared_from_this();
  timer_->async_wait([self](beast::error_code ec) {
    if (ec) return;
    self->resolver_->cancel();
    beast::error_code e;
    if (self->up_) self->up_->close(e);
  });
  resolver_->async_resolve(
      plan->host, plan->port,
      onStrand([self](beast::error_code ec, tcp::resolver::results_type results) {
        if (ec || !self->up_) {
          self->timer_->cancel();
          self->proxyFail();
          return;
        }
        asio::async_connect(*self->up_, results,
                            self->onStrand([self](beast::error_code ec2, const tcp::endpoint&) {
                              self->timer_->cancel();
                              if (ec2) {
                                self->proxyFail();
                                return;
                              }
                              beast::error_code e;
                              self->up_->set_option(tcp::no_delay(true), e);
                              enableKeepAlive(self->up_->native_handle());
                              self->proxySendHead();
                            }));
      }));
}

void Session::proxySendHead() {
  auto plan = ex_->w.ProxyHandoff();
  upHead_.clear();
  upHead_ += plan->method + " " + plan->target + " HTTP/1.1\r\n";
  for (const auto& [k, v] : plan->headers.Lines()) {
    upHead_ += k;
    upHead_ += ": ";
    upHead_ += v;
    upHead_ += "\r\n";
  }
  if (reqChunkedOut_) upHead_ += "Transfer-Encoding: chunked\r\n";
  upHead_ += "\r\n";
  asio::async_write(*up_, asio::buffer(upHead_),
                    onStrand([self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        beast::error_code e;
                        self->up_->close(e);
                        if (self->upReused_) {
                          self->proxyConnect(false);
                        } else {
                          self->proxyFail();
                        }
                        return;
                      }
                      if (!self->bodyDone() || !self->upPrefix_.empty()) {
                        self->proxyPumpRequestBody();
                      } else {
                        self->proxyReadHead();
                      }
                    }));
}

void Session::proxyPumpRequestBody() {
  auto self = shared_from_this();
  if (expect100_ && !continueSent_) {
    continueSent_ = true;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    writeAll(asio::buffer(kContinue.data(), kContinue.size()),
                      [self](beast::error_code ec, std::size_t) {
                        if (ec) {
                          self->proxyAbort();
                          return;
                        }
                        self->proxyPumpRequestBody();
                      });
    return;
  }
  // What was read before the handler ran goes first.
  if (!upPrefix_.empty()) {
    upChunk_ = std::vector<char>(upPrefix_.begin(), upPrefix_.end());
    std::string().swap(upPrefix_);
    proxySendBody(upChunk_.data(), upChunk_.size());
    return;
  }
  if (bodyDone()) {
    if (reqChunkedOut_) {
      static constexpr std::string_view kLast = "0\r\n\r\n";
      asio::async_write(*up_, asio::buffer(kLast.data(), kLast.size()),
                        onStrand([self](beast::error_code ec, std::size_t) {
                          if (ec) {
                            self->proxyFail();
                            return;
                          }
                          self->proxyReadHead();
                        }));
      return;
    }
    proxyReadHead();
    return;
  }
  upChunk_.resize(kProxyChunk);
  std::size_t n = 0;
  beast::error_code ec;
  if (feedBody(upChunk_.data(), upChunk_.size(), n, ec)) {
    waitBodyBytes([self](beast::error_code e) {
      if (e == asio::error::timed_out) {
        beast::error_code ignored;
        if (self->up_) self->up_->close(ignored);
        self->bodyTimedOutReply();
      } else if (e) {
        self->proxyAbort();
      } else {
        self->proxyPumpRequestBody();
      }
    });
    return;
  }
  if (ec) {
    proxyAbort();
    return;
  }
  if (n == 0) {
    proxyPumpRequestBody();
    return;
  }
  proxySendBody(upChunk_.data(), n);
}

void Session::proxySendBody(const char* data, std::size_t n) {
  upBodySent_ = true;
  std::array<asio::const_buffer, 3> bufs;
  frame_.clear();
  if (reqChunkedOut_) {
    char hex[24];
    int len = std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    frame_.assign(hex, static_cast<std::size_t>(len));
  }
  static constexpr std::string_view kCRLF = "\r\n";
  bufs[0] = asio::buffer(frame_);
  bufs[1] = asio::buffer(data, n);
  bufs[2] = reqChunkedOut_ ? asio::buffer(kCRLF.data(), 2) : asio::const_buffer();
  asio::async_write(*up_, bufs, onStrand([self = shared_from_this()](beast::error_code ec, std::size_t) {
                      if (ec) {
                        self->proxyFail();
                        return;
                      }
                      self->proxyPumpRequestBody();
                    }));
}

// One read of the upstream into upBuf_; the end of its stream completes a
// reply that runs to the close.
void Session::proxyReadUpstream(std::function<void(beast::error_code)> done) {
  upBuf_.reserve(upBuf_.size() + 4096);
  up_->async_read_some(upBuf_.prepare(kProxyChunk),
                       onStrand([self = shared_from_this(), done = std::move(done)](beast::error_code ec,
                                                                                    std::size_t n) {
                         if (!ec) {
                           self->upBuf_.commit(n);
                         } else if (ec == asio::error::eof && self->upParser_->got_some()) {
                           self->upParser_->put_eof(ec);
                           if (!ec) ec = bhttp::error::end_of_stream;
                         }
                         done(ec);
                       }));
}

void Session::proxyReadHead() {
  upParser_.emplace();
  upParser_->header_limit((1u << 20) + 4096);
  upParser_->body_limit(boost::none);
  if (headRequest()) upParser_->skip(true);
  proxyParseHead();
}

void Session::proxyParseHead() {
  beast::error_code ec = bhttp::error::need_more;
  if (upBuf_.size() > 0) {
    std::size_t used = SafePut(*upParser_, upBuf_.data(), ec);
    upBuf_.consume(used);
  }
  if (ec == bhttp::error::need_more || (!ec && !upParser_->is_header_done())) {
    proxyReadUpstream([self = shared_from_this()](beast::error_code e) {
      if (e) {
        self->proxyHeadFailed();
        return;
      }
      self->proxyParseHead();
    });
    return;
  }
  if (ec) {
    proxyHeadFailed();
    return;
  }
  int st = upParser_->get().result_int();
  if (st == 101) {
    proxyTunnel();
    return;
  }
  if (st >= 100 && st < 200) {
    proxyInterim();
    return;
  }
  proxyRelay();
}

void Session::proxyHeadFailed() {
  beast::error_code e;
  up_->close(e);
  // A pooled connection the upstream had already closed: try once afresh.
  if (upReused_ && !upBodySent_ && bodyDone() && upBuf_.size() == 0 && !upParser_->got_some()) {
    proxyConnect(false);
  } else {
    proxyFail();
  }
}

void Session::proxyInterim() {
  auto& m = upParser_->get();
  int st = m.result_int();
  if (st == 100) {
    proxyReadHead();
    return;
  }
  upHead_ = "HTTP/1.1 " + std::to_string(st) + " " + std::string(StatusText(st)) + "\r\n";
  for (const auto& f : m) {
    upHead_ += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
  }
  upHead_ += "\r\n";
  writeAll(asio::buffer(upHead_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->proxyAbort();
      return;
    }
    self->proxyReadHead();
  });
}

void Session::proxyRelay() {
  auto& m = upParser_->get();
  int st = m.result_int();
  Headers up;
  for (const auto& f : m) up.Add(f.name_string(), f.value());
  removeHopByHop(up);
  Headers& out = ex_->w.Header();
  for (const auto& [k, v] : up.Lines()) out.Add(k, v);
  bool allowed = bodyAllowed(st);
  upChunkedOut_ = false;
  if (allowed && !headRequest() && !upParser_->content_length()) {
    if (ex_->req.ProtoMinor() >= 1) {
      out.Add("Transfer-Encoding", "chunked");
      upChunkedOut_ = true;
    } else {
      keepAlive_ = false;
    }
  }
  if (core_->shuttingDown || peerGone_ || !bodyDone()) keepAlive_ = false;
  buildHead(st, out, 0, false);
  writeAll(asio::buffer(head_), [self = shared_from_this(), allowed](beast::error_code ec, std::size_t) {
    if (ec) {
      self->proxyAbort();
      return;
    }
    if (!allowed || self->headRequest() || self->upParser_->is_done()) {
      self->proxyFinish();
      return;
    }
    self->proxyPumpResponseBody();
  });
}

void Session::proxyPumpResponseBody() {
  downChunk_.resize(kProxyChunk);
  std::size_t n = 0;
  beast::error_code ec;
  if (FeedBody(*upParser_, upBuf_, downChunk_.data(), downChunk_.size(), n, ec) ||
      (!ec && n == 0 && !upParser_->is_done())) {
    proxyReadUpstream([self = shared_from_this()](beast::error_code e) {
      if (e && !(e == bhttp::error::end_of_stream && self->upParser_->is_done())) {
        self->proxyAbort();
        return;
      }
      self->proxyPumpResponseBody();
    });
    return;
  }
  if (ec) {
    proxyAbort();
    return;
  }
  relayResponsePiece(n, upParser_->is_done());
}

void Session::relayResponsePiece(std::size_t n, bool done) {
  frame_.clear();
  if (upChunkedOut_ && n > 0) {
    char hex[24];
    int len = std::snprintf(hex, sizeof hex, "%zx\r\n", n);
    frame_.assign(hex, static_cast<std::size_t>(len));
  }
  static constexpr std::string_view kCRLF = "\r\n";
  static constexpr std::string_view kCRLFLast = "\r\n0\r\n\r\n";
  static constexpr std::string_view kLast = "0\r\n\r\n";
  std::array<asio::const_buffer, 3> bufs;
  bufs[0] = asio::buffer(frame_);
  bufs[1] = asio::buffer(downChunk_.data(), n);
  if (!upChunkedOut_) {
    bufs[2] = asio::const_buffer();
  } else if (n > 0) {
    bufs[2] = done ? asio::buffer(kCRLFLast.data(), kCRLFLast.size()) : asio::buffer(kCRLF.data(), 2);
  } else {
    bufs[2] = asio::buffer(kLast.data(), kLast.size());
  }
  writeAll(bufs, [self = shared_from_this(), done](beast::error_code ec, std::size_t) {
    if (ec) {
      self->proxyAbort();
      return;
    }
    if (done) {
      self->proxyFinish();
    } else {
      self->proxyPumpResponseBody();
    }
  });
}

void Session::proxyFinish() {
  if (up_ && upParser_ && upParser_->is_done() && upParser_->keep_alive() && upBuf_.size() == 0) {
    core_->upstreams.Put(upKey_, std::move(*up_));
  } else if (up_) {
    beast::error_code e;
    up_->close(e);
  }
  up_.reset();
  upParser_.reset();
  afterReply();
}

void Session::proxyFail() {
  if (up_) {
    beast::error_code e;
    up_->close(e);
    up_.reset();
  }
  ResponseWriter fresh;
  fresh.Header() = ex_->w.Header();
  WriteTextError(fresh, 502, "proxy error");
  ex_->w = std::move(fresh);
  finishReply();
}

void Session::proxyAbort() {
  beast::error_code e;
  if (up_) up_->close(e);
  closeNow();
}

void Session::proxyTunnel() {
  auto plan = ex_->w.ProxyHandoff();
  auto& m = upParser_->get();
  Headers up;
  for (const auto& f : m) up.Add(f.name_string(), f.value());
  std::string got = upgradeType(up);
  if (!plan->upgrade || got.empty() || !printable(got) || !EqualFold(got, plan->upgradeType)) {
    proxyFail();
    return;
  }
  upHead_ = "HTTP/1." + std::to_string(m.version() % 10) + " 101 " + std::string(m.reason()) + "\r\n";
  for (const auto& [k, v] : ex_->w.Header().Lines()) upHead_ += k + ": " + v + "\r\n";
  for (const auto& [k, v] : up.Lines()) upHead_ += k + ": " + v + "\r\n";
  upHead_ += "\r\n";
  state_ = State::Tunnel;
  core_->tunnels.fetch_add(1, std::memory_order_relaxed);
  if (tracked_) {
    core_->Untrack(this);
    tracked_ = false;
  }
  writeAll(asio::buffer(upHead_), [self = shared_from_this()](beast::error_code ec, std::size_t) {
    if (ec) {
      self->tunnelEnd();
      return;
    }
    self->tunnelStart();
  });
}

void Session::tunnelStart() {
  auto self = shared_from_this();
  // Bytes that arrived with the heads belong to the tunnel.
  if (upBuf_.size() > 0) {
    writeAll(upBuf_.data(), [self](beast::error_code ec, std::size_t n) {
      if (ec) {
        self->tunnelEnd();
        return;
      }
      self->upBuf_.consume(n);
      self->tunnelStart();
    });
    return;
  }
  if (buf_.size() > 0) {
    asio::async_write(*up_, buf_.data(), onStrand([self](beast::error_code ec, std::size_t n) {
                        if (ec) {
                          self->tunnelEnd();
                          return;
                        }
                        self->buf_.consume(n);
                        self->tunnelStart();
                      }));
    return;
  }
  upChunk_.resize(16 * 1024);
  downChunk_.resize(16 * 1024);
  tunnelPump(true);
  tunnelPump(false);
}

void Session::tunnelPump(bool upward) {
  auto self = shared_from_this();
  std::vector<char>& buf = upward ? upChunk_ : downChunk_;
  auto onRead = [self, upward](beast::error_code ec, std::size_t n) {
    if (ec || self->tunnelClosed_) {
      self->tunnelEnd();
      return;
    }
    std::vector<char>& b = upward ? self->upChunk_ : self->downChunk_;
    auto onWrite = [self, upward](beast::error_code ec2, std::size_t) {
      if (ec2 || self->tunnelClosed_) {
        self->tunnelEnd();
        return;
      }
      self->tunnelPump(upward);
    };
    if (upward) {
      asio::async_write(*self->up_, asio::buffer(b.data(), n), self->onStrand(onWrite));
    } else {
      self->writeAll(asio::buffer(b.data(), n), onWrite);
    }
  };
  if (upward) {
    readSome(asio::buffer(buf), onRead);
  } else {
    up_->async_read_some(asio::buffer(buf), onStrand(onRead));
  }
}

void Session::tunnelEnd() {
  if (tunnelClosed_) return;
  tunnelClosed_ = true;
  if (state_ == State::Tunnel) core_->tunnels.fetch_sub(1, std::memory_order_relaxed);
  beast::error_code e;
  if (up_) up_->close(e);
  socket_.close(e);
}

}  // namespace detail

}  // namespace palimor::platform::http
