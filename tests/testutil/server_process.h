#pragma once

// The built server executable run as a child process over its own home
// directory and a loopback port, for tests that kill, restart and partition
// real nodes. Outbound fetches of the child (the built-in system-app release)
// are pointed at a closed local port so tests stay on 127.0.0.1.

#include <sys/types.h>

#include <csignal>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/client/client.h"
#include "platform/json/json.h"
#include "testutil/http_client.h"

namespace palimor::testutil {

// A loopback port that was free a moment ago.
std::uint16_t FreePort();

// Plain requests that report transport failures as status 0 (no reply)
// instead of a test failure (a request cut by a kill is expected here).
class Requester {
 public:
  // caFile: a trust anchor for an https base URL.
  explicit Requester(std::string baseURL, std::chrono::milliseconds timeout = std::chrono::seconds(10),
                     std::string caFile = {});
  HttpReply Do(std::string_view method, std::string_view path, std::string_view body = {},
           const std::vector<std::pair<std::string, std::string>>& headers = {}) const;
  const std::string& BaseURL() const { return baseURL_; }

 private:
  std::string baseURL_;
  platform::client::Client client_;
};

class ServerProcess {
 public:
  // binary: the server executable; home: the PALIMOR_HOME of the child;
  // port 0 picks a free one.
  ServerProcess(std::string binary, std::string home, std::uint16_t port = 0);
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Spawns the child and waits until it answers HTTP. False when it exited
  // or stayed silent; Log() then tells why.
  bool Start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends sig and reaps the child; returns its wait status.
  int Kill(int sig = SIGKILL);
  // SIGTERM, then waits up to timeout for a clean exit; the exit status, or
  // -1 when it had to be killed.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool Running() const { return pid_ > 0; }
  pid_t Pid() const { return pid_; }

  std::uint16_t Port() const { return port_; }
  std::string BaseURL() const {
    return (caFile_.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(port_);
  }
  // The child serves HTTPS with a certificate this CA file vouches for.
  void SetTLS(std::string caFile) { caFile_ = std::move(caFile); }
  const std::string& Home() const { return home_; }
  // Everything the child wrote to standard error so far (all runs).
  std::string Log() const;
  // Extra environment for the next Start; a name set again takes the new value.
  void SetEnv(std::string name, std::string value);

 private:
  std::string binary_;
  std::string home_;
  std::uint16_t port_;
  std::string caFile_;
  std::string logPath_;
  pid_t pid_ = -1;
  std::vector<std::pair<std::string, std::string>> env_;
};

// Bearer session header, optionally with an app token.
std::vector<std::pair<std::string, std::string>> SessionHeaders(std::string_view session,
                                                                 std::string_view appToken = {});

// The first account (POST /api/users while none exists) and a login; the
// session token, or "" when either step failed.
std::string CreateFirstUserAndLogin(const Requester& r, std::string_view username,
                                    std::string_view password);
// Installs the app folder at path (a local source); the reply.
HttpReply InstallLocalApp(const Requester& r, std::string_view session, std::string_view path,
                      std::string_view ns = {});
// The app's token as a browser gets it (the palimor_app_token cookie of
// GET /apps/{ns}/), else from the system snapshot a session may read; ""
// when neither has it.
std::string AppToken(const Requester& r, std::string_view session, std::string_view ns);
// The value of the first "Set-Cookie" named name, "" when none.
std::string CookieValue(const HttpReply& reply, std::string_view name);

}  // namespace palimor::testutil
