/*
 * Runs a scripted HTTP server for tests, with one thread that accepts connections and one more per
 * connection. Each connection thread does the TLS handshake if there is a context, reads one
 * request head, looks up the route under mu_ and plays the route's mode, then closes. Every wait
 * is short or checks stop_, which lets the destructor join all threads without waiting for a
 * client to leave.
 */
#include "testutil/release_host.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

namespace palimor::testutil {

namespace {

std::string reasonFor(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

}  // namespace

// One accepted connection, plain or under TLS.
struct ReleaseHost::Conn {
  int fd = -1;
  SSL* ssl = nullptr;

  // Up to n bytes, waiting at most 50 ms; 0 on time-out, -1 at the end.
  long Read(char* buf, std::size_t n) {
    // TLS may already hold decrypted bytes that poll on the socket cannot see, so the wait is
    // skipped when some are pending.
    if (ssl == nullptr || SSL_pending(ssl) == 0) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) return 0;
    }
    const long got = ssl != nullptr ? SSL_read(ssl, buf, static_cast<int>(n)) : ::recv(fd, buf, n, 0);
    // A close and an error both become -1, which keeps 0 free to mean that nothing came in time.
    return got > 0 ? got : -1;
  }
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const long w = ssl != nullptr ? SSL_write(ssl, data.data(), static_cast<int>(data.size()))
                                    : ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }
};

ReleaseHost::ReleaseHost() { start(); }

ReleaseHost::ReleaseHost(const std::string& certFile, const std::string& keyFile) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str());
  SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM);
  tls_ = ctx;
  start();
}

void ReleaseHost::start() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(fd_, 64);
  // Binding to port 0 lets the kernel choose a free port; getsockname then tells which one it was.
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop needs the listening socket to be ready.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ReleaseHost::~ReleaseHost() {
  // Order matters: once the acceptor is joined, no new connection thread can be added to conns_.
  stop_ = true;
  acceptor_.join();
  ::close(fd_);
  std::vector<std::thread> conns;
  {
    std::lock_guard lock(mu_);
    // The threads are moved out and joined without the lock, since serve takes mu_ and a join
    // under it could deadlock. The TLS context is freed only after they have all finished.
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  if (tls_ != nullptr) SSL_CTX_free(static_cast<SSL_CTX*>(tls_));
}

void ReleaseHost::Set(const std::string& path, Route route) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(route);
}

std::string ReleaseHost::URL(std::string_view path, std::string_view scheme) const {
  if (scheme.empty()) scheme = tls_ != nullptr ? "https" : "http";
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

int ReleaseHost::Hits(const std::string& path) {
  std::lock_guard lock(mu_);
  // A path never asked for gets a zero entry here, so the lookup changes the map and needs the
  // lock.
  return hits_[path];
}

void ReleaseHost::acceptLoop() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 20 ms limit is what lets the loop notice stop_ when nobody connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ++connections_;
    std::lock_guard lock(mu_);
    conns_.emplace_back([this, c] {
      Conn conn{c, nullptr};
      bool ok = true;
      if (tls_ != nullptr) {
        // The handshake does not go through Conn::Read and its poll, so a receive time-out of 2 s
        // keeps a silent client from holding this thread.
        timeval tv{2, 0};
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        conn.ssl = SSL_new(static_cast<SSL_CTX*>(tls_));
        SSL_set_fd(conn.ssl, c);
        ok = SSL_accept(conn.ssl) == 1;
      }
      if (ok) serve(conn);
      if (conn.ssl != nullptr) SSL_free(conn.ssl);
      ::close(c);
    });
  }
}

void ReleaseHost::serve(Conn& c) {
  std::string req;
  char buf[4096];
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Reading ends at the blank line after the head, at 64 KiB, at the 5 s deadline or on stop_. A
  // Read of 0 appends nothing and the conditions are checked again.
  while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536 && !stop_ &&
         std::chrono::steady_clock::now() < deadline) {
    const long n = c.Read(buf, sizeof buf);
    if (n < 0) return;
    req.append(buf, static_cast<std::size_t>(n));
  }
  // The path lies between the first two spaces: in "GET /a HTTP/1.1" they are at 3 and 6, which
  // gives "/a". A query string would be part of the key.
  const std::size_t sp1 = req.find(' ');
  const std::size_t sp2 = req.find(' ', sp1 + 1);
  if (sp1 == std::string::npos || sp2 == std::string::npos) return;
  const std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
  Route route{404, "not found\n"};
  {
    std::lock_guard lock(mu_);
    // Hits are counted for paths without a route too, which get the 404 above.
    ++hits_[path];
    // The route is copied, so a slow body is sent without the lock and a Set meanwhile does not
    // affect this reply.
    if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
  }
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " +
                     (route.reason.empty() ? reasonFor(route.status) : route.reason) + "\r\nConnection: close\r\n";
  if (route.mode != Mode::Endless) {
    // Cut still promises the full length, so a 10-byte body sends 5 bytes and comes up short.
    // Stall with the same body promises 1000010.
    const std::size_t promised = route.body.size() + (route.mode == Mode::Stall ? 1000000 : 0);
    head += "Content-Length: " + std::to_string(promised) + "\r\n";
  }
  head += "\r\n";
  if (!c.Send(head)) return;
  switch (route.mode) {
    case Mode::Normal:
      c.Send(route.body);
      break;
    case Mode::Cut:
      c.Send(std::string_view(route.body).substr(0, route.body.size() / 2));
      break;
    case Mode::Slow:
      for (std::size_t i = 0; i < route.body.size() && !stop_; ++i) {
        if (!c.Send(std::string_view(route.body).substr(i, 1))) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      break;
    case Mode::Endless: {
      const std::string block = route.body.empty() ? std::string(16384, ' ') : route.body;
      while (!stop_ && c.Send(block)) {
      }
      break;
    }
    case Mode::Stall: {
      if (!c.Send(route.body)) return;
      // Set only after the body has gone out, so a test that waits for Stalling() knows the client
      // is now waiting for the rest.
      stalling_ = true;
      // Until the client hangs up, or 10 s pass.
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (!stop_ && std::chrono::steady_clock::now() < until) {
        pollfd p{c.fd, POLLIN, 0};
        // Readable means the client closed or sent something more; either one ends the stall.
        if (::poll(&p, 1, 20) > 0) break;
      }
      return;
    }
  }
  // Ends the sending side in the way each transport has: a TLS close notice, or a half-close of
  // the socket.
  if (c.ssl != nullptr) {
    SSL_shutdown(c.ssl);
  } else {
    ::shutdown(c.fd, SHUT_WR);
  }
}

}  // namespace palimor::testutil
