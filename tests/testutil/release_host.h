#pragma once

// A small HTTP/1.1 release host on 127.0.0.1 (port 0), plain or HTTPS,
// serving documents and archives with the failure modes a real host shows:
// error statuses, a body cut short, one that trickles, one that never ends,
// one that stalls after its head.

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace palimor::testutil {

class ReleaseHost {
 public:
  enum class Mode {
    Normal,
    Cut,      // half the promised body, then the connection drops
    Slow,     // one byte every 100 ms
    Endless,  // no length, blocks of the body (or blanks) until the client leaves
    Stall,    // the body, then waits up to 10 s with a million bytes still promised
  };
  struct Route {
    int status = 200;
    std::string body = {};
    Mode mode = Mode::Normal;
    std::string reason = {};  // empty: the usual phrase of the status
  };

  // Plain HTTP.
  ReleaseHost();
  // HTTPS with the given PEM certificate chain and key.
  ReleaseHost(const std::string& certFile, const std::string& keyFile);
  ~ReleaseHost();
  ReleaseHost(const ReleaseHost&) = delete;
  ReleaseHost& operator=(const ReleaseHost&) = delete;

  void Set(const std::string& path, Route route);
  // The URL of path; the scheme defaults to the one the host speaks.
  std::string URL(std::string_view path, std::string_view scheme = {}) const;
  int Hits(const std::string& path);
  int Connections() const { return connections_; }
  // True once a Stall reply has sent its head and body.
  bool Stalling() const { return stalling_; }

 private:
  struct Conn;
  void start();
  void acceptLoop();
  void serve(Conn& c);

  void* tls_ = nullptr;  // SSL_CTX*, null for plain HTTP
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalling_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::map<std::string, Route> routes_;  // guarded by mu_
  std::map<std::string, int> hits_;      // guarded by mu_
  std::vector<std::thread> conns_;       // guarded by mu_
};

}  // namespace palimor::testutil
