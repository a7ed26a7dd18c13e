/*
 * Gives a server process its own temporary folder and sends requests to it under the node's
 * session. The constructor only prepares the home and the process object; Start launches it, so
 * files such as the cluster config can be written in between.
 */
#include "testutil/node.h"

#include <gtest/gtest.h>

#include "platform/fs/fs.h"

namespace palimor::testutil {

namespace fs = platform::fs;

Node::Node(std::string_view name, std::chrono::milliseconds timeout) {
  auto made = fs::MakeTempDir("", "palimor-node-" + std::string(name) + "-");
  EXPECT_TRUE(made) << made.error().Message();
  // A failed MakeTempDir leaves dir empty, which the destructor checks before it removes anything.
  dir = made.value_or(std::string());
  home = fs::Join(dir, "home");
  EXPECT_TRUE(fs::MkdirAll(home));  // a test may fill it before the first start
  proc = std::make_unique<ServerProcess>(PALIMOR_BINARY, home);
  req = std::make_unique<Requester>(proc->BaseURL(), timeout);
}

Node::~Node() {
  // The process object goes first, so that its folder is not removed while it is still in use.
  proc.reset();
  if (!dir.empty()) (void)fs::RemoveAll(dir);
}

bool Node::Start() {
  const bool ok = proc->Start();
  EXPECT_TRUE(ok) << proc->Log();
  return ok;
}

HttpReply Node::Call(std::string_view method, std::string_view path, std::string_view body,
                     std::string_view appToken) const {
  return req->Do(method, path, body, SessionHeaders(session, appToken));
}

void Node::WriteClusterConfig(const std::string& secret, const std::string& peersJSON) const {
  const std::string syncDir = fs::Join({home, "data", "sync"});
  ASSERT_TRUE(fs::MkdirAll(syncDir));
  ASSERT_TRUE(fs::WriteFile(fs::Join(syncDir, "config.json"),
                            R"({"syncSecret":")" + secret + R"(","peers":)" + peersJSON + "}", 0600));
}

std::string Node::NodeID() const { return StringField(Call("GET", "/api/sync/clocks").JSON(), "nodeId"); }

}  // namespace palimor::testutil
