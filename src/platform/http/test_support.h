/*
 * A small blocking HTTP client for tests. RawConn sends bytes unchanged and collects what arrives
 * in buf_; its readers take what they need from there and leave the rest, so replies to pipelined
 * requests can be read one after another. Read splits a reply into status, headers and body and
 * undoes chunked framing. Exchange and Get shorten the common case of one request on a new
 * connection.
 */
#pragma once

// Raw-socket helpers for the HTTP tests: exact bytes out, parsed replies in.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/headers.h"

namespace palimor::platform::http::testing {

// The body is stored without chunk framing; raw includes the blank line that ends the head.
struct Reply {
  int status = 0;
  std::string statusLine;
  Headers headers;
  std::string body;
  std::string raw;  // head as received
};

class RawConn {
 public:
  explicit RawConn(std::uint16_t port, int timeoutMs = 5000) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Splits milliseconds into seconds and microseconds: 1500 gives 1 s and 500000 us. The limit
    // applies to each receive, not to a whole reply.
    timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect doesn't throw; it shows in Connected() and in later calls that fail.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawConn() { Close(); }
  // A copy would close the same descriptor a second time.
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second Close, such as the destructor's, do nothing.
    fd_ = -1;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      // The kernel may take part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
      // error return instead of a SIGPIPE that kills the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Reads one reply; head=true for replies without a body (HEAD).
  std::optional<Reply> Read(bool head = false) {
    Reply r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return std::nullopt;
    }
    r.raw = buf_.substr(0, end + 4);
    buf_.erase(0, end + 4);
    std::string_view h = r.raw;
    std::size_t eol = h.find("\r\n");
    r.statusLine = std::string(h.substr(0, eol));
    // In "HTTP/1.1 200 OK" the code fills positions 9 to 11, so 12 characters are the least that
    // hold it.
    if (r.statusLine.size() >= 12) r.status = std::stoi(r.statusLine.substr(9, 3));
    h.remove_prefix(eol + 2);
    // The head still ends in a blank line, so a leading CRLF means the headers are used up.
    while (!h.empty() && !h.starts_with("\r\n")) {
      eol = h.find("\r\n");
      std::string_view line = h.substr(0, eol);
      auto colon = line.find(':');
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      r.headers.Add(line.substr(0, colon), v);
      h.remove_prefix(eol + 2);
    }
    // These statuses have no body whatever the headers say; waiting for one would run into the
    // time-out.
    if (head || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (auto cl = r.headers.Get("Content-Length"); !cl.empty()) {
      std::size_t n = std::stoul(std::string(cl));
      while (buf_.size() < n) {
        if (!fill()) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (EqualFold(r.headers.Get("Transfer-Encoding"), "chunked")) {
      while (true) {
        std::size_t le;
        while ((le = buf_.find("\r\n")) == std::string::npos) {
          if (!fill()) return std::nullopt;
        }
        std::size_t n = std::stoul(buf_.substr(0, le), nullptr, 16);
        // Waits for the whole chunk: size line, CRLF, data, CRLF. For "8\r\npiece 0;\r\n", le is 1
        // and n is 8, so 13 bytes are needed.
        while (buf_.size() < le + 2 + n + 2) {
          if (!fill()) return std::nullopt;
        }
        r.body += buf_.substr(le + 2, n);
        buf_.erase(0, le + 2 + n + 2);
        if (n == 0) break;
      }
    } else {
      // With neither header the body runs until the peer closes; a time-out ends it the same way.
      while (fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }

  // Everything until the peer closes (or the time-out).
  std::string ReadAll() {
    while (fill()) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }
  // At least n bytes (or what arrived before close / time-out).
  std::string ReadN(std::size_t n) {
    while (buf_.size() < n && fill()) {
    }
    std::string out = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, out.size());
    return out;
  }
  // True when the peer has closed the connection.
  bool PeerClosed() {
    // Waits for up to the time-out. A byte that arrives goes back to the buffer and the answer is
    // false, as it is on a time-out or a reset.
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n > 0) buf_.push_back(c);
    return n == 0;
  }
  int Fd() const { return fd_; }

 private:
  // Close, error and time-out all give false, so callers can't tell them apart.
  bool fill() {
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// One request on a fresh connection.
inline std::optional<Reply> Exchange(std::uint16_t port, std::string_view request, bool head = false) {
  RawConn c(port);
  if (!c.Send(request)) return std::nullopt;
  return c.Read(head);
}

// extra takes whole header lines, each with its own CRLF, such as "X: 1\r\n"; the last CRLF here
// ends the head.
inline std::string Get(std::string_view path, std::string_view extra = {}) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "\r\n";
}

}  // namespace palimor::platform::http::testing
