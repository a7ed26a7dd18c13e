#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/error/error.h"
#include "platform/http/handler.h"

namespace palimor::platform::http {

// Limits on connections that are not doing useful work.
// A request head must be complete this long after its first byte; a new
// connection that sends nothing is closed after the same time.
inline constexpr std::chrono::seconds kHeaderTimeout{10};
// A keep-alive connection may wait this long for its next request.
inline constexpr std::chrono::seconds kIdleTimeout{120};
// A request body may pause this long between bytes; then 408 and close.
inline constexpr std::chrono::seconds kBodyIdleTimeout{10};
// Bodies up to this size are read before the handler runs, so a dawdling
// client waits on the connection's thread, never on a worker.
inline constexpr std::size_t kBufferedBodyBytes = 1 << 20;
// Descriptors kept free for files, event logs and outbound calls: a quarter
// of the process limit, within these bounds. The rest caps open connections.
inline constexpr int kMinReservedDescriptors = 64;
inline constexpr int kMaxReservedDescriptors = 1024;

// The connection cap for a descriptor limit (soft RLIMIT_NOFILE).
int ConnectionCapFor(long long descriptorLimit);

struct ServerOptions {
  int ioThreads = 0;         // 0: max(2, hardware threads)
  int maxWorkers = 256;      // handler threads; the pool grows while all are busy
  // Reverse-proxy transport.
  std::chrono::milliseconds proxyConnectTimeout{30000};
  int proxyMaxIdle = 100;
  std::chrono::milliseconds proxyIdleTimeout{90000};
  // Requests whose body the handler takes as it arrives (uploads handed to
  // the reverse proxy); called with the head only. Every other body is read,
  // up to kBufferedBodyBytes, before the handler runs.
  std::function<bool(const Request&)> streamsBody;
  // Bodiless requests this says yes to (called with the head only) are
  // answered on the connection's own thread, without the hand-off to a
  // worker and back: for handlers that take microseconds and never wait for
  // another request, a lock held across I/O or a peer.
  std::function<bool(const Request&)> runsInline;
  // HTTPS: PEM files of the certificate chain and its private key; both
  // empty serves plain HTTP. Reloaded by ReloadTLS.
  std::string tlsCertFile;
  std::string tlsKeyFile;
  // Tests shrink these; the server itself always runs with the defaults.
  struct Limits {
    std::chrono::milliseconds headerTimeout = kHeaderTimeout;
    std::chrono::milliseconds idleTimeout = kIdleTimeout;
    std::chrono::milliseconds bodyIdleTimeout = kBodyIdleTimeout;
    int maxConnections = 0;  // 0: ConnectionCapFor(the process descriptor limit)
  } limitsForTest;
};

inline const Error ErrDeadlineExceeded = Error::New("context deadline exceeded", Kind::Timeout);

// HTTP/1.x server. Handlers run on a worker pool (cheap ones on the
// connection's thread, see runsInline); connection I/O, file
// streaming and proxying run asynchronously on a strand per connection.
class Server {
 public:
  // Binds and listens on "host:port" (":23032" = all interfaces, port 0 = any).
  // Errors read like "listen tcp :23032: bind: address already in use".
  static Result<std::unique_ptr<Server>> Listen(std::string_view addr, Handler handler,
                                                ServerOptions opts = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The bound address ("127.0.0.1:41234", "[::]:23032").
  std::string Addr() const;
  std::uint16_t Port() const;

  // What a metrics scrape reads: open client connections (tunnels included),
  // upgraded tunnels, handler threads and those busy.
  struct Stats {
    int openConnections = 0;
    int tunnels = 0;
    int workers = 0;
    int workersBusy = 0;
  };
  Stats CurrentStats() const;

  // Whether connections speak TLS.
  bool TLS() const;
  // Reads the certificate and key files again; new connections use them,
  // open ones keep theirs. On failure the old pair stays in use.
  Result<void> ReloadTLS();

  // Starts accepting on background threads and returns.
  void Start();
  // Start(), then block until Shutdown begins (a quiet end).
  void Serve();
  // Stops accepting, closes idle connections, lets requests in progress
  // finish (their connections close after the reply) and waits until no
  // tracked connection is left. Upgraded tunnels are not waited for.
  // After the deadline: ErrDeadlineExceeded.
  Result<void> Shutdown(std::chrono::milliseconds deadline = std::chrono::seconds(10));

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace palimor::platform::http
