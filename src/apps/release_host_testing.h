/*
 * Answers HTTP requests over real loopback sockets, so that a client under test meets true network
 * behaviour. One thread accepts connections and gives each its own serving thread, which reads a
 * single request, looks up its path and replies once. Routes, hit counts and the thread list share
 * one mutex, while an atomic flag tells the loops to end. Routes may be set or replaced while the
 * host runs, and destruction joins the threads it started.
 */
#pragma once

// Test helper: a small HTTP/1.1 release host on 127.0.0.1 (port 0) serving
// metadata documents and archives, with failure modes a real host shows:
// error statuses, a body cut short, a body that trickles, one that never ends.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace palimor::apps::testing {

class ReleaseHost {
 public:
  enum class Mode { Normal, Cut, Slow, Endless };
  struct Route {
    int status = 200;
    std::string body;
    Mode mode = Mode::Normal;
  };

  ReleaseHost() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    // The kernel picked the port during bind, so it has to be read back before URL() can name it.
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, in the constructor body, when the listening socket is ready and the members
    // declared after acceptor_ already exist.
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  ~ReleaseHost() {
    stop_ = true;
    // Joined before fd_ is closed, as the loop still polls it for up to 50 ms. Once it has ended,
    // nothing adds to conns_.
    acceptor_.join();
    ::close(fd_);
    std::vector<std::thread> conns;
    {
      // The threads are moved out under the lock but joined without it: serve() takes mu_ itself,
      // so joining while holding it could deadlock.
      std::lock_guard lock(mu_);
      conns.swap(conns_);
    }
    for (auto& t : conns) t.join();
  }

  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  void Set(const std::string& path, Route route) {
    std::lock_guard lock(mu_);
    routes_[path] = std::move(route);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    // Indexing adds a zero entry for a path not yet requested, which is why this method is not
    // const.
    return hits_[path];
  }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms limit lets the loop notice stop_ when no client connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard lock(mu_);
      conns_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }

  bool sendAll(int c, const char* data, size_t n) {
    while (n > 0) {
      // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a client that hung
      // up into an error result; otherwise SIGPIPE could end the test process.
      ssize_t w = ::send(c, data, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      data += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }

  void serve(int c) {
    std::string req;
    char buf[4096];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (req.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline && !stop_) {
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = req.find(' ');
    const size_t sp2 = req.find(' ', sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) return;
    // For "GET /x HTTP/1.1" the blanks are at 3 and 6, so two characters from position 4 give
    // "/x".
    const std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Route route{404, "not found"};
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      // The route is copied so that the reply can be sent without the lock, and a later Set() does
      // not change it midway.
      if (auto it = routes_.find(path); it != routes_.end()) route = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(route.status) + " Status\r\nConnection: close\r\n";
    // Without a length, the client can tell the end of the body only by the connection closing.
    if (route.mode != Mode::Endless) head += "Content-Length: " + std::to_string(route.body.size()) + "\r\n";
    head += "\r\n";
    if (!sendAll(c, head.data(), head.size())) return;
    switch (route.mode) {
      case Mode::Normal:
        sendAll(c, route.body.data(), route.body.size());
        break;
      case Mode::Cut:
        // Half the promised body, then the connection drops.
        sendAll(c, route.body.data(), route.body.size() / 2);
        break;
      case Mode::Slow:
        // At one byte per 100 ms, a 50-byte body takes about five seconds.
        for (size_t i = 0; i < route.body.size() && !stop_; ++i) {
          if (!sendAll(c, route.body.data() + i, 1)) return;
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        break;
      case Mode::Endless: {
        // An empty block would make sendAll succeed without sending anything, so blanks stand in
        // for it.
        const std::string block = route.body.empty() ? std::string(16384, ' ') : route.body;
        while (!stop_ && sendAll(c, block.data(), block.size())) {
        }
        break;
      }
    }
    ::shutdown(c, SHUT_WR);
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::map<std::string, Route> routes_;  // guarded by mu_
  std::map<std::string, int> hits_;      // guarded by mu_
  std::vector<std::thread> conns_;       // guarded by mu_
};

}  // namespace palimor::apps::testing
