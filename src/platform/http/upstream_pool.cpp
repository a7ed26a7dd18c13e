/*
 * Keeps idle upstream connections between exchanges. Put appends at the back with a timestamp,
 * Take searches from the back, and eviction trims the front, which keeps the deque oldest first.
 * Take removes a socket from the deque before probing it, so no other thread can pick the same one
 * while the lock is free.
 */
#include "platform/http/upstream_pool.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace palimor::platform::http::detail {

using tcp = boost::asio::ip::tcp;

std::optional<tcp::socket> UpstreamPool::Take(const std::string& key, const boost::asio::any_io_executor& ex) {
  // The first pass accepts only sockets already on ex, the second any socket for key. A candidate
  // that fails the probe is closed and the same pass searches on.
  for (bool sameThread : {true, false}) {
    while (true) {
      std::optional<tcp::socket> s;
      {
        std::lock_guard lk(mu_);
        evictLocked(std::chrono::steady_clock::now());
        for (auto it = idle_.end(); it != idle_.begin();) {
          --it;
          if (it->key != key || (sameThread && it->socket.get_executor() != ex)) continue;
          s.emplace(std::move(it->socket));
          idle_.erase(it);
          break;
        }
      }
      if (!s) break;
      // Checked outside the lock, which every I/O thread takes. Only a quiet
      // socket is reusable: a peer that closed while idle shows as end of
      // stream, and bytes nobody asked for would garble the next reply.
      char c;
      // MSG_PEEK leaves a waiting byte unread, and MSG_DONTWAIT makes a quiet socket fail with
      // EAGAIN instead of blocking.
      const ssize_t n = ::recv(s->native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      boost::system::error_code ec;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (s->get_executor() == ex) return s;
        const auto protocol = s->local_endpoint(ec).protocol();
        if (!ec) {
          tcp::socket moved(ex);
          // From here s no longer owns fd, so a failed assign has to close it by hand.
          const int fd = s->release(ec);
          if (!ec) {
            moved.assign(protocol, fd, ec);
            if (!ec) return moved;
            ::close(fd);
            continue;
          }
        }
      }
      s->close(ec);
    }
  }
  return std::nullopt;
}

void UpstreamPool::Put(const std::string& key, tcp::socket s) {
  std::lock_guard lk(mu_);
  auto now = std::chrono::steady_clock::now();
  evictLocked(now);
  // Returning destroys s, which closes the connection. It also keeps the loop below off an empty
  // deque: with a cap of 0, size 0 >= 0 would hold.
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
