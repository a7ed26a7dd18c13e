#include "platform/http/upstream_pool.h"

#include <sys/socket.h>

#include <cerrno>

namespace palimor::platform::http::detail {

using tcp = boost::asio::ip::tcp;

std::optional<tcp::socket> UpstreamPool::Take(const std::string& key) {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  evictLocked(now);
  for (auto it = idle_.end(); it != idle_.begin();) {
    --it;
    if (it->key != key) continue;
    tcp::socket s = std::move(it->socket);
    it = idle_.erase(it);
    // Only a quiet socket is reusable: a peer that closed while idle shows
    // as end of stream, and bytes nobody asked for would garble the next reply.
    char c;
    const ssize_t n = ::recv(s.native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return s;
    boost::system::error_code ec;
    s.close(ec);
  }
  return std::nullopt;
}

void UpstreamPool::Put(const std::string& key, tcp::socket s) {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  evictLocked(now);
  if (maxIdle_ <= 0) return;
  while (static_cast<int>(idle_.size()) >= maxIdle_) idle_.pop_front();
  idle_.push_back({key, std::move(s), now});
}

void UpstreamPool::evictLocked(std::chrono::steady_clock::time_point now) {
  while (!idle_.empty() && now - idle_.front().since > idleTimeout_) idle_.pop_front();
}

void UpstreamPool::Clear() {
  std::lock_guard lk(mu_);
  idle_.clear();
}

}  // namespace palimor::platform::http::detail
