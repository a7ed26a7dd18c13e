#pragma once

// One real server process over its own temporary home, with a requester and
// the session a test logs in with, for tests that run several nodes. Tests
// derive their own Node with the reads they need.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "testutil/server_process.h"

namespace palimor::testutil {

struct Node {
  // name tags the temporary folder; timeout bounds each request.
  explicit Node(std::string_view name, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  virtual ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Starts the process; a failure is a test failure with the node's log.
  bool Start();
  std::string URL() const { return proc->BaseURL(); }
  // A request with the session and, when given, an app token.
  HttpReply Call(std::string_view method, std::string_view path, std::string_view body = {},
                 std::string_view appToken = {}) const;
  std::string NodeID() const;
  // The config file the process reads at start: secret and peer list.
  void WriteClusterConfig(const std::string& secret, const std::string& peersJSON) const;

  std::string dir;   // the temporary folder, removed with the node
  std::string home;  // the process's home inside it (its log lies beside)
  std::unique_ptr<ServerProcess> proc;
  std::unique_ptr<Requester> req;
  std::string session;  // a session valid on this node
};

}  // namespace palimor::testutil
