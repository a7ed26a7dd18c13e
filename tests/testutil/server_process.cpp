/*
 * Runs a server binary as a child process on a loopback port and talks to it over HTTP. Start
 * builds the child's environment, forks, and polls through a Requester until that very child is
 * listening; Kill and Stop end and reap it, after which Start may run again with the same home,
 * port and log. pid_ carries this state: positive while a child is unreaped, -1 otherwise. The
 * functions at the end use a Requester to create a user, install an app and fetch tokens.
 */
#include "testutil/server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/fs/fs.h"
#include "platform/http/headers.h"
#include "testutil/poll.h"

extern char** environ;

namespace palimor::testutil {

namespace {

platform::client::Options requesterOptions(std::chrono::milliseconds timeout, std::string caFile) {
  platform::client::Options o;
  o.timeout = Patient(timeout);
  o.caFile = std::move(caFile);
  // A 3xx reply reaches the caller with its own status and headers, so a cookie set on a redirect
  // stays visible.
  o.followRedirects = false;
  return o;
}

bool bindable(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Connections of an earlier run lingering in TIME_WAIT must not make the port look taken; on
  // Linux a live listener still fails the bind.
  int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// The inodes of the sockets listening on port, from the kernel's tables.
std::set<std::string> listeningInodes(std::uint16_t port) {
  std::set<std::string> out;
  char want[8];
  // Port 8080 gives ":1F90", the form that ends the table's local address; the colon keeps the
  // match from starting inside a longer number.
  std::snprintf(want, sizeof want, ":%04X", static_cast<unsigned>(port));
  // A socket bound to an IPv6 address is listed only in tcp6, so both tables are read and an
  // unreadable one is skipped.
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto text = platform::fs::ReadFile(table);
    if (!text) continue;
    std::istringstream lines(*text);
    std::string line;
    std::getline(lines, line);  // the heading
    while (std::getline(lines, line)) {
      std::istringstream f(line);
      std::string slot, local, remote, state, queues, timer, retrans, uid, timeout, inode;
      if (!(f >> slot >> local >> remote >> state >> queues >> timer >> retrans >> uid >> timeout >> inode)) continue;
      // State 0A is LISTEN; established connections on the same port are listed too and must not
      // count.
      if (state == "0A" && local.ends_with(want)) out.insert(inode);
    }
  }
  return out;
}

// Whether pid itself holds a socket listening on port: an answer on the port
// may come from another test's server that took the port first.
bool listensOn(pid_t pid, std::uint16_t port) {
  const std::set<std::string> inodes = listeningInodes(port);
  if (inodes.empty()) return false;
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  auto names = platform::fs::ReadDirNames(fdDir);
  if (!names) return false;
  for (const auto& n : *names) {
    char target[128];
    // readlink adds no terminator, so the view is built from len. A descriptor closed since the
    // listing fails here and is skipped.
    const ssize_t len = ::readlink((fdDir + "/" + n).c_str(), target, sizeof target - 1);
    if (len <= 0) continue;
    std::string_view t(target, static_cast<std::size_t>(len));
    // For "socket:[12345]", 14 characters long, substr(8, 5) leaves the inode "12345".
    if (t.starts_with("socket:[") && t.ends_with("]") &&
        inodes.contains(std::string(t.substr(8, t.size() - 9)))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::uint16_t FreePort() {
  // Below the kernel's ephemeral range (from 32768 here), so neither another
  // test's bind to port 0 nor any outgoing connection takes a node's port
  // while the node is down for a restart.
  static std::mutex mu;
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    // The lock covers only the shared generator; the bind test runs outside it, so threads don't
    // wait on each other's sockets.
    std::unique_lock lock(mu);
    const auto port = static_cast<std::uint16_t>(pick(rng));
    lock.unlock();
    if (bindable(port)) return port;
  }
  // After 200 taken ports the caller gets 0, which is never a port from the range above.
  return 0;
}

Requester::Requester(std::string baseURL, std::chrono::milliseconds timeout, std::string caFile)
    : baseURL_(std::move(baseURL)), client_(requesterOptions(timeout, std::move(caFile))) {}

HttpReply Requester::Do(std::string_view method, std::string_view path, std::string_view body,
                    const std::vector<std::pair<std::string, std::string>>& headers) const {
  platform::client::Request req;
  req.method = std::string(method);
  req.url = baseURL_ + std::string(path);
  req.headers = headers;
  if (!body.empty() && method != "GET") req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::string(body);
  HttpReply out;
  auto resp = client_.Do(req);
  // A transport failure returns the untouched reply, whose status 0 is what Start's probe loop
  // tests for.
  if (!resp) return out;
  out.status = resp->status;
  out.body = std::move(resp->body);
  for (auto& [k, v] : resp->headers) out.headers.emplace_back(k, v);
  return out;
}

ServerProcess::ServerProcess(std::string binary, std::string home, std::uint16_t port)
    : binary_(std::move(binary)), home_(std::move(home)), port_(port == 0 ? FreePort() : port) {
  logPath_ = home_ + ".log";
}

ServerProcess::~ServerProcess() {
  // Kill also reaps, so no zombie outlives the object, and the child is gone before its log is
  // removed.
  if (pid_ > 0) Kill(SIGKILL);
  // It lies beside the home, which may be a temporary folder of its own.
  (void)::unlink(logPath_.c_str());
}

bool ServerProcess::Start(std::chrono::milliseconds timeout) {
  if (pid_ > 0) return true;
  std::vector<std::string> env;
  // The listed settings of the developer's shell are dropped, so that the child's home, address
  // and proxies come from the values added below.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("PALIMOR_") || kv.starts_with("http_proxy=") ||
        kv.starts_with("https_proxy=") || kv.starts_with("HTTPS_PROXY=") ||
        kv.starts_with("ALL_PROXY=") || kv.starts_with("all_proxy=") ||
        kv.starts_with("no_proxy=") || kv.starts_with("NO_PROXY=")) {
      continue;
    }
    env.emplace_back(kv);
  }
  env.push_back("PALIMOR_HOME=" + home_);
  env.push_back("PALIMOR_ADDR=127.0.0.1:" + std::to_string(port_));
  // Nothing leaves the machine: fetches of outside hosts end at a closed port.
  env.push_back("https_proxy=http://127.0.0.1:1");
  env.push_back("http_proxy=http://127.0.0.1:1");
  // Loopback traffic has to bypass the dead proxy set above, or nodes could not reach each other.
  env.push_back("no_proxy=127.0.0.1,localhost");
  env.push_back("PALIMOR_UPDATE_URL=http://127.0.0.1:1/release.json");
  for (const auto& [k, v] : env_) env.push_back(k + "=" + v);
  // These pointers refer into the strings of env, so env must be complete by now and stay
  // unchanged until execve. Building everything before fork also spares the child from allocating,
  // which is unsafe after forking a threaded process.
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string bin = binary_;
  std::vector<char*> argv{bin.data(), nullptr};

  // O_APPEND keeps the output of earlier runs across restarts. O_CLOEXEC closes this descriptor at
  // execve, while the dup2 copies on 1 and 2 stay open.
  int logFd = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    if (logFd >= 0) {
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
    }
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::execve(bin.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  if (logFd >= 0) ::close(logFd);
  pid_ = pid;

  // BaseURL turns to https once a CA file is set, so SetTLS has to come before Start.
  Requester probe(BaseURL(), std::chrono::milliseconds(1000), caFile_);
  auto deadline = std::chrono::steady_clock::now() + Patient(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // An early exit, including the 127 of a failed execve, ends the wait at once. Resetting pid_
    // matters because the kernel may reuse a reaped pid, and a later Kill would hit a stranger.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    // Any HTTP status counts as an answer, even an error for the missing session. The listening
    // check then rules out a reply from another process on this port.
    if (probe.Do("GET", "/api/auth/me").status != 0 && listensOn(pid_, port_)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill(SIGKILL);
  return false;
}

// Waits without a limit, so sig must be one that ends the child; use Stop where it might not. The
// result is the raw wait status, to be read with WIFSIGNALED and the like, or -1 when no child is
// held.
int ServerProcess::Kill(int sig) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, sig);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

int ServerProcess::Stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + Patient(timeout);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      // Only a normal exit yields a code; death by a signal gives -1, as do the forced kill below
      // and a call with no child.
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Kill(SIGKILL);
  return -1;
}

void ServerProcess::SetEnv(std::string name, std::string value) {
  // Replacing in place keeps one entry per name.
  for (auto& [k, v] : env_) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  env_.emplace_back(std::move(name), std::move(value));
}

std::string ServerProcess::Log() const {
  auto r = platform::fs::ReadFile(logPath_);
  return r ? *r : std::string();
}

std::vector<std::pair<std::string, std::string>> SessionHeaders(std::string_view session,
                                                                 std::string_view appToken) {
  std::vector<std::pair<std::string, std::string>> h;
  if (!session.empty()) h.emplace_back("Authorization", "Bearer " + std::string(session));
  if (!appToken.empty()) h.emplace_back("X-App-Token", std::string(appToken));
  return h;
}

std::string CreateFirstUserAndLogin(const Requester& r, std::string_view username,
                                    std::string_view password) {
  platform::json::Object creds;
  creds["username"] = username;
  creds["password"] = password;
  std::string body = platform::json::Marshal(creds);
  // Anything but 201 stops here, so a refused creation is not followed by a login attempt.
  if (r.Do("POST", "/api/users", body).status != 201) return {};
  HttpReply login = r.Do("POST", "/api/auth/login", body);
  if (login.status != 200) return {};
  auto v = login.JSON();
  // Shape and key are checked before at(), so an unexpected reply ends as "" rather than an error.
  if (!v.is_object() || !v.get_object().contains("token")) return {};
  const auto& t = v.get_object().at("token");
  return t.is_string() ? std::string(t.get_string()) : std::string();
}

HttpReply InstallLocalApp(const Requester& r, std::string_view session, std::string_view path,
                      std::string_view ns) {
  platform::json::Object source;
  source["type"] = "local";
  source["path"] = path;
  platform::json::Object req;
  req["namespace"] = ns;
  req["source"] = std::move(source);
  return r.Do("POST", "/api/admin/apps/install", platform::json::Marshal(req),
              SessionHeaders(session));
}

std::string CookieValue(const HttpReply& reply, std::string_view name) {
  // The "=" in the prefix keeps a search for "sid" from matching a cookie named "sid2".
  const std::string prefix = std::string(name) + "=";
  for (const auto& [k, v] : reply.headers) {
    if (!platform::http::EqualFold(k, "Set-Cookie") || !v.starts_with(prefix)) continue;
    auto end = v.find(';');
    // For "sid=abc; Path=/" the prefix is 4 long and end is 7, which leaves the 3 characters
    // "abc"; without attributes the rest of the header is taken.
    return v.substr(prefix.size(), end == std::string::npos ? std::string::npos : end - prefix.size());
  }
  return {};
}

std::string AppToken(const Requester& r, std::string_view session, std::string_view ns) {
  // This request carries no session; only the snapshot fallback below needs one.
  std::string token = CookieValue(r.Do("GET", "/apps/" + std::string(ns) + "/"), "palimor_app_token");
  if (!token.empty()) return token;
  auto snap = r.Do("GET", "/api/sync/snapshot/system", {}, SessionHeaders(session)).JSON();
  if (!snap.is_object()) return {};
  const auto* apps = snap.get_object().if_contains("apps");
  if (apps == nullptr || !apps->is_array()) return {};
  for (const auto& a : apps->get_array()) {
    if (!a.is_object()) continue;
    const auto* n = a.get_object().if_contains("namespace");
    const auto* t = a.get_object().if_contains("appToken");
    // Entries lacking either field, or holding a non-string there, are passed over, and the first
    // match on ns wins.
    if (n != nullptr && t != nullptr && n->is_string() && t->is_string() && n->get_string() == ns) {
      return std::string(t->get_string());
    }
  }
  return {};
}

}  // namespace palimor::testutil
