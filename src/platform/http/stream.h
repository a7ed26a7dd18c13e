#pragma once

// A reply that stays open after its handler returns (an event stream). The
// handler sets status and headers, opens the stream and returns; producers
// on any thread then queue bytes, and the connection writes them out
// without holding a worker.

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace palimor::platform::http {

class Stream {
 public:
  explicit Stream(std::size_t maxQueued) : maxQueued_(maxQueued) {}
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Queues data. False once the stream has ended; a client that lags by
  // more than maxQueued bytes ends it (what was queued is dropped).
  bool Send(std::string_view data);
  // Ends the stream once what is queued has been written.
  void Close();
  bool Closed() const;
  // Bytes queued and not yet taken by the connection.
  std::size_t Queued() const;
  // fn runs once, on whatever thread ends the stream (client gone, Close
  // done, lag, server shutdown); at once when it has ended already.
  void OnClose(std::function<void()> fn);

  // ---- used by the connection ----
  // wake is called, from any thread and without locks held, whenever data
  // is queued or the stream is closed.
  void Attach(std::function<void()> wake);
  // Moves what is queued into out. False when the stream is closed and
  // nothing is left, so the connection should end.
  bool Take(std::string& out);
  // The connection is gone.
  void Ended();

 private:
  void endLocked(std::unique_lock<std::mutex>& lock);

  const std::size_t maxQueued_;
  mutable std::mutex mu_;
  std::string queue_;                            // guarded by mu_
  bool closing_ = false;                         // guarded by mu_
  bool ended_ = false;                           // guarded by mu_
  std::function<void()> wake_;                   // guarded by mu_
  std::vector<std::function<void()>> onClose_;   // guarded by mu_
};

}  // namespace palimor::platform::http
