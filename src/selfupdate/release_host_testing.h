#pragma once

// Test-only: an HTTPS release host on 127.0.0.1 with a test CA made at run
// time, and helpers to build release archives and documents.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "selfupdate/service.h"

namespace palimor::selfupdate::testing {

namespace fs = platform::fs;
using namespace std::chrono_literals;

inline std::string readFile(const std::string& path) {
  auto r = fs::ReadFile(path);
  return r ? *r : std::string("<missing>");
}

inline void writeFile(const std::string& path, std::string_view data) {
  ASSERT_TRUE(fs::WriteFile(path, data, 0755));
}

inline int run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

// A release host speaking HTTPS on 127.0.0.1, one connection at a time.
class ReleaseHost {
 public:
  struct Reply {
    int status = 200;
    std::string reason = "OK";
    std::string body;
    bool stall = false;  // send a few bytes, then hold the connection open
  };

  ReleaseHost(const std::string& cert, const std::string& key) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    EXPECT_EQ(SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM), 1);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~ReleaseHost() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }

  std::string URL(std::string_view path, std::string_view scheme = "https") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  void Set(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(r);
  }
  int Hits(const std::string& path) {
    std::lock_guard lock(mu_);
    return hits_[path];
  }
  int Connections() const { return connections_; }
  bool Stalling() const { return stalling_; }

 private:
  void loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      timeval tv{2, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) serve(ssl, c);
      SSL_free(ssl);
      ::close(c);
    }
  }

  void serve(SSL* ssl, int c) {
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos && req.size() < 65536) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = req.find(' ');
    const size_t sp2 = req.find(' ', sp1 + 1);
    const std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    Reply r;
    {
      std::lock_guard lock(mu_);
      ++hits_[path];
      auto it = replies_.find(path);
      if (it != replies_.end()) {
        r = it->second;
      } else {
        r = Reply{404, "Not Found", "not found\n", false};
      }
    }
    const std::size_t length = r.stall ? r.body.size() + 1000000 : r.body.size();
    std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\nContent-Length: " +
                      std::to_string(length) + "\r\nConnection: close\r\n\r\n" + r.body;
    if (SSL_write(ssl, out.data(), static_cast<int>(out.size())) <= 0) return;
    if (r.stall) {
      stalling_ = true;
      // Hold on until the client hangs up (or 10 s pass).
      auto deadline = std::chrono::steady_clock::now() + 10s;
      while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) > 0) break;
      }
      return;
    }
    SSL_shutdown(ssl);
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> stalling_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::map<std::string, Reply> replies_;  // guarded by mu_
  std::map<std::string, int> hits_;       // guarded by mu_
  std::thread thread_;
};

// A test CA and a host certificate for 127.0.0.1, made once per run.
struct Pki {
  std::string dir, ca, cert, key;
};

inline const Pki& pki() {
  static const Pki p = [] {
    Pki k;
    auto d = fs::MakeTempDir("", "selfupdate-pki-");
    EXPECT_TRUE(d);
    k.dir = *d;
    k.ca = k.dir + "/ca.pem";
    k.cert = k.dir + "/host.pem";
    k.key = k.dir + "/host.key";
    EXPECT_TRUE(fs::WriteFile(k.dir + "/ca.cnf",
                              "[req]\ndistinguished_name = dn\nx509_extensions = v3_ca\nprompt = no\n"
                              "[dn]\nCN = Test Release CA\n"
                              "[v3_ca]\nbasicConstraints = critical,CA:TRUE\n"
                              "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n",
                              0644));
    EXPECT_TRUE(fs::WriteFile(k.dir + "/host.ext",
                              "subjectAltName = IP:127.0.0.1\nbasicConstraints = CA:FALSE\n"
                              "extendedKeyUsage = serverAuth\n",
                              0644));
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cd = "cd " + k.dir + " && ";
    EXPECT_EQ(run(cd + "openssl req -x509 -config ca.cnf" + ec + " -keyout ca.key -out ca.pem -days 2"), 0);
    EXPECT_EQ(run(cd + "openssl req -new -config ca.cnf" + ec +
                  " -subj /CN=127.0.0.1 -keyout host.key -out host.csr"),
              0);
    EXPECT_EQ(run(cd + "openssl x509 -req -in host.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
                       " -days 2 -extfile host.ext -out host.pem"),
              0);
    return k;
  }();
  return p;
}

// One file to pack: its path inside the archive and its bytes.
struct Packed {
  std::string name;
  std::string data;
};

inline std::string makeArchive(const std::string& work, const std::vector<Packed>& files, bool gzip = true) {
  const std::string src = work + "/pack-src";
  EXPECT_TRUE(fs::RemoveAll(src));
  std::string names;
  for (const Packed& f : files) {
    const std::string p = src + "/" + f.name;
    EXPECT_TRUE(fs::MkdirAll(std::filesystem::path(p).parent_path().string()));
    EXPECT_TRUE(fs::WriteFile(p, f.data, 0755));
    names += " '" + f.name + "'";
  }
  const std::string out = work + "/pack.out";
  EXPECT_EQ(run(std::string("tar -") + (gzip ? "czf" : "cf") + " " + out + " -C " + src + names), 0);
  auto bytes = fs::ReadFile(out);
  EXPECT_TRUE(bytes);
  return bytes ? *bytes : std::string();
}

inline std::string releaseDoc(std::string_view version, std::string_view url, std::string_view extra = "") {
  return std::string("{\"version\":\"") + std::string(version) + "\",\"published\":\"2024-05-01\"," +
         "\"notes\":\"faster\",\"downloads\":{\"" + platformKey() + "\":\"" + std::string(url) + "\"}" +
         std::string(extra) + "}";
}

}  // namespace palimor::selfupdate::testing
