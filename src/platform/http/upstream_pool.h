#pragma once

// Idle connections to reverse-proxy upstreams, kept for the next exchange.

#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>

namespace palimor::platform::http::detail {

// Idle upstream connections kept for reuse.
class UpstreamPool {
 public:
  UpstreamPool(int maxIdle, std::chrono::milliseconds idleTimeout)
      : maxIdle_(maxIdle), idleTimeout_(idleTimeout) {}
  // An idle connection to key for a connection running on ex: one made on
  // the same I/O thread when there is one (its completions then need no
  // hand-over between threads), else another moved over to ex.
  std::optional<boost::asio::ip::tcp::socket> Take(const std::string& key, const boost::asio::any_io_executor& ex);
  void Put(const std::string& key, boost::asio::ip::tcp::socket s);
  void Clear();

 private:
  struct Entry {
    std::string key;
    boost::asio::ip::tcp::socket socket;
    std::chrono::steady_clock::time_point since;
  };
  void evictLocked(std::chrono::steady_clock::time_point now);
  std::mutex mu_;
  std::deque<Entry> idle_;  // guarded by mu_, oldest first
  int maxIdle_;
  std::chrono::milliseconds idleTimeout_;
};

}  // namespace palimor::platform::http::detail
