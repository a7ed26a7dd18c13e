// The executable as an operator runs it: flags, environment, start-up
// failures and the graceful stop.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "testutil/poll.h"
#include "testutil/server_process.h"
#include "testutil/temp_home.h"

namespace palimor {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;

// True once the server has read every byte sent on the loopback connection
// fd: its end of the connection shows an empty receive queue.
bool serverReadAll(int fd, std::uint16_t serverPort) {
  // The client's own port picks this connection out of the table, since other connections to the
  // same server share the server's port.
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return false;
  auto table = fs::ReadFile("/proc/net/tcp");
  if (!table) return false;
  char want[32];
  // The table prints ports as four upper-case hex digits, so 8080 becomes ":1F90 ". The colon and
  // the trailing space keep the match to a whole port field.
  std::snprintf(want, sizeof want, ":%04X ", static_cast<unsigned>(serverPort));
  char peer[32];
  std::snprintf(peer, sizeof peer, ":%04X ", static_cast<unsigned>(ntohs(local.sin_port)));
  std::size_t at = 0;
  // Starting at the first newline skips the header row. The ++at below steps past that newline, so
  // the next search begins inside the row just examined.
  while ((at = table->find('\n', at)) != std::string::npos) {
    const std::size_t end = table->find('\n', ++at);
    const std::string line = table->substr(at, end == std::string::npos ? std::string::npos : end - at);
    // "sl local rem st tx_queue:rx_queue ...": the server's end has the
    // server port as local and ours as remote.
    const std::size_t l = line.find(want);
    const std::size_t r = line.find(peer);
    // Both ends of a loopback connection are listed. The client's row has the two ports the other
    // way round, so r < l rejects it.
    if (l == std::string::npos || r == std::string::npos || r < l) continue;
    // From r, the port field with its space takes 6 characters and the state with its space 3, so
    // tx_queue starts at r + 9. Searching from r + 10 lands inside it, and the next colon is the
    // one before rx_queue.
    const std::size_t colon = line.find(':', r + 10);
    if (colon == std::string::npos) return false;
    return std::strtoul(line.c_str() + colon + 1, nullptr, 16) == 0;
  }
  // A connection that is not in the table counts as unread, so a polling caller simply tries
  // again.
  return false;
}

struct ChildRun {
  int status = -1;  // exit status, -1 when killed
  std::string err;
};

// Runs the binary in dir with a clean environment plus env, collecting
// standard error; kills it after timeout.
ChildRun runBinary(const std::vector<std::string>& args, const std::vector<std::string>& env,
              const std::string& dir, std::chrono::milliseconds timeout) {
  std::string errPath = dir + "/stderr.log";
  pid_t pid = ::fork();
  if (pid == 0) {
    // _exit leaves the child without running the exit handlers or flushing the stdio buffers it
    // inherited from the test process. Status 127 marks a failure before the binary ran.
    if (::chdir(dir.c_str()) != 0) ::_exit(127);
    FILE* f = std::fopen(errPath.c_str(), "w");
    ::dup2(::fileno(f), 2);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Both entries are appended before any pointer is taken, because growing the vector could move
    // the strings that envp points into.
    std::vector<std::string> envs = env;
    // HTTPS requests that honour this variable go to loopback port 1 instead of the outside
    // network, while no_proxy keeps local addresses direct.
    envs.push_back("https_proxy=http://127.0.0.1:1");
    envs.push_back("no_proxy=127.0.0.1,localhost");
    std::vector<char*> envp;
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    ::execve(args[0].c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ChildRun out;
  auto until = std::chrono::steady_clock::now() + testutil::Patient(timeout);
  int ws = 0;
  while (true) {
    // WNOHANG returns 0 while the child still runs, which lets the loop check the deadline between
    // polls.
    pid_t r = ::waitpid(pid, &ws, WNOHANG);
    if (r == pid) {
      out.status = WIFEXITED(ws) ? WEXITSTATUS(ws) : -1;
      break;
    }
    // On timeout the blocking waitpid reaps the killed child, and status keeps its initial -1.
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &ws, 0);
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  // The child has been reaped by now, so its log is complete. A file that can't be read yields an
  // empty string.
  auto text = fs::ReadFile(errPath);
  out.err = text ? *text : "";
  return out;
}

TEST(ProcessTest, FlagErrorsAndHelp) {
  testutil::TempHome dir;
  // args leaves out the program path, which the loop puts in front as argv[0].
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-x"}, 2, "flag provided but not defined: -x"},
      {{"-dev=yes"}, 2, "invalid boolean value \"yes\" for -dev: parse error"},
      {{"-h"}, 0, "Usage of " + std::string(PALIMOR_BINARY) + ":"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::vector<std::string> args{PALIMOR_BINARY};
    args.insert(args.end(), c.args.begin(), c.args.end());
    ChildRun r = runBinary(args, {}, dir.Path(), 10s);
    EXPECT_EQ(r.status, c.status);
    // Without a newline, find returns npos and substr takes the whole text, so a one-line message
    // still compares.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.firstLine) << r.err;
    // The flag list is expected in all three cases, after an error as well as for -h.
    EXPECT_NE(r.err.find("  -dev\n    \tEnable development mode (permissive CORS)\n"),
              std::string::npos);
  }
}

// Holds a loopback port open for the whole run of the child, so its own bind to that port must
// fail.
TEST(ProcessTest, AddressInUseIsFatal) {
  testutil::TempHome dir;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // The bind used port 0, which lets the kernel choose a free port; getsockname then writes the
  // chosen one into addr.
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string port = std::to_string(ntohs(addr.sin_port));

  ChildRun r = runBinary({PALIMOR_BINARY}, {"PALIMOR_ADDR=127.0.0.1:" + port, "PALIMOR_HOME="},
                    dir.Path(), 30s);
  ::close(fd);
  EXPECT_EQ(r.status, 1);
  // The listening line is expected even though the bind fails, so it is no proof that the server
  // accepts connections.
  EXPECT_NE(r.err.find("Palimor Main Server listening on 127.0.0.1:" + port + "\n"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("server error: listen tcp 127.0.0.1:" + port + ": bind: address already in use"),
            std::string::npos)
      << r.err;
  // An empty home setting means the default folder under the working directory.
  EXPECT_TRUE(fs::IsDir(dir.Path() + "/palimor-data/data"));
  EXPECT_NE(r.err.find("system app install skipped: "), std::string::npos) << r.err;
}

// Takes the port in host byte order and returns a connected socket that the caller must close, or
// -1 when the connection fails.
int connectTo(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  // Limits each blocking read to 10 seconds, so a server that stays silent can't hang the reply
  // loop.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// SIGTERM while a request is still arriving: the request finishes, then the
// process exits 0.
TEST(ProcessTest, SigtermLetsTheRequestInFlightFinish) {
  testutil::TempHome home;
  testutil::ServerProcess proc(PALIMOR_BINARY, home.Path());
  ASSERT_TRUE(proc.Start()) << proc.Log();

  const std::string body = R"({"username":"first","password":"a-long-password"})";
  int fd = connectTo(proc.Port());
  ASSERT_GE(fd, 0);
  std::string head = "POST /api/users HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                     "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  // The headers announce 49 bytes but only the first 10, {"username, go out now, so the server has
  // to wait for the other 39.
  std::string firstHalf = head + body.substr(0, 10);
  ASSERT_EQ(::write(fd, firstHalf.data(), firstHalf.size()), static_cast<ssize_t>(firstHalf.size()));
  // Signalling before the server has read these bytes could stop it with no request begun, which
  // would test a different case.
  ASSERT_TRUE(testutil::Eventually([&] { return serverReadAll(fd, proc.Port()); }, 10s));

  ASSERT_EQ(::kill(proc.Pid(), SIGTERM), 0);
  // The stop has begun once the listener is closed.
  ASSERT_TRUE(testutil::Eventually([&] {
    // Each probe is a new connection, so a failure shows the listener is gone while the earlier
    // connection on fd stays open.
    int probe = connectTo(proc.Port());
    if (probe >= 0) ::close(probe);
    return probe < 0;
  }, 10s));
  std::string rest = body.substr(10);
  ASSERT_EQ(::write(fd, rest.data(), rest.size()), static_cast<ssize_t>(rest.size()));

  std::string reply;
  char buf[4096];
  // Reads until the server closes the connection, or until an error or the receive timeout makes
  // read return -1.
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_EQ(reply.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << reply;
  EXPECT_NE(reply.find("\"username\":\"first\""), std::string::npos) << reply;

  int status = proc.Stop(15s);
  EXPECT_EQ(status, 0) << proc.Log();
  // The account made it to disk before the exit.
  auto users = fs::ReadFile(home.Path() + "/data/users.json");
  ASSERT_TRUE(users);
  EXPECT_NE(users->find("\"first\""), std::string::npos);
}

// Health answers "stopping" from the stop signal on, while the drain keeps
// everything else served; a second signal cuts the drain short.
TEST(ProcessTest, HealthThroughAGracefulStop) {
  testutil::TempHome home;
  testutil::ServerProcess proc(PALIMOR_BINARY, home.Path());
  // The drain is set far longer than the 15 seconds given to Stop below, so a timely exit shows
  // that the second signal ended it. It has to be set before Start to reach the process.
  proc.SetEnv("PALIMOR_DRAIN_SECONDS", "60");
  ASSERT_TRUE(proc.Start()) << proc.Log();
  testutil::Requester req(proc.BaseURL());

  testutil::HttpReply h = req.Do("GET", "/api/health");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");

  ASSERT_EQ(::kill(proc.Pid(), SIGTERM), 0);
  const auto deadline = std::chrono::steady_clock::now() + testutil::Patient(10s);
  // h keeps the last reply: the first one that isn't 200, or a 200 at the deadline, which then
  // fails the 503 check.
  while ((h = req.Do("GET", "/api/health")).status == 200 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(h.status, 503);
  EXPECT_EQ(h.body, "{\"status\":\"stopping\"}\n");
  // No session is sent, so 401 is the ordinary answer of this route and shows it is still being
  // handled.
  EXPECT_EQ(req.Do("GET", "/api/auth/me").status, 401) << "still serving while draining";

  // Stop sends the second SIGTERM; -1 would mean it outlasted 15 s.
  EXPECT_EQ(proc.Stop(15s), 0) << proc.Log();

  // A drain value that is not a number must stop start-up with status 1 and an error naming the
  // variable. Port 0 and a separate home rule out a clash over the address or the data.
  ChildRun bad = runBinary({PALIMOR_BINARY}, {"PALIMOR_HOME=" + home.Path() + "/h2",
                                              "PALIMOR_ADDR=127.0.0.1:0", "PALIMOR_DRAIN_SECONDS=soon"},
                           home.Path(), 10s);
  EXPECT_EQ(bad.status, 1);
  EXPECT_NE(bad.err.find("PALIMOR_DRAIN_SECONDS"), std::string::npos) << bad.err;
}

}  // namespace
}  // namespace palimor
