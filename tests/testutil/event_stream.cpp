/*
 * Reads one server-sent event reply over a blocking loopback socket. The constructor connects,
 * sends the request and parses the reply head; whatever arrived after the head stays in buf_,
 * where the line reader picks it up. Next and NextComment both pull lines from that buffer through
 * line(), which calls fill() for more bytes when no full line is there. They share the buffer and
 * the comment counters, so a line read by one is gone for the other.
 */
#include "testutil/event_stream.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

namespace palimor::testutil {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

EventStream::EventStream(std::string_view baseURL, std::string_view path,
                         const std::vector<std::pair<std::string, std::string>>& headers) {
  auto colon = baseURL.rfind(':');
  const int port = std::stoi(std::string(baseURL.substr(colon + 1)));
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ended_ = true;
    return;
  }
  std::string req = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/event-stream\r\n";
  for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  req += "\r\n";
  // send may take only part of the request, so the loop drops what was sent and goes on with the
  // rest.
  for (std::string_view rest = req; !rest.empty();) {
    ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      ended_ = true;
      return;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(until)) return;
  }
  std::string head = buf_.substr(0, end);
  // Drops the head and its blank line (4 bytes) but keeps any body bytes that came in the same
  // read.
  buf_.erase(0, end + 4);
  // In "HTTP/1.1 200 OK" the status code is the three characters from index 9.
  if (head.size() >= 12) status_ = std::stoi(head.substr(9, 3));
  std::size_t pos = head.find("\r\n");
  // pos stands on the line break before each header, so the status line is skipped; the last
  // header has no break after it and runs to the end of head.
  while (pos != std::string::npos) {
    std::size_t next = head.find("\r\n", pos + 2);
    std::string l = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
    if (auto c = l.find(':'); c != std::string::npos) {
      std::size_t v = c + 1;
      while (v < l.size() && l[v] == ' ') ++v;
      headers_.emplace_back(lower(l.substr(0, c)), l.substr(v));
    }
    pos = next;
  }
  // An error reply is read up to its Content-Length, under the same 10 s deadline as the head.
  // Without that header the length is 0 and the body stays empty.
  if (status_ != 200) {
    std::size_t len = std::stoul(Header("content-length").empty() ? "0" : Header("content-length"));
    while (buf_.size() < len && fill(until)) {
    }
    body_ = buf_.substr(0, len);
  }
}

EventStream::~EventStream() { Close(); }

void EventStream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string EventStream::Header(std::string_view name) const {
  const std::string n = lower(name);
  for (const auto& [k, v] : headers_) {
    if (k == n) return v;
  }
  return {};
}

// Does at most one poll and one recv. A time-out returns false but leaves ended_ unset, so a later
// call can go on reading; a close or a socket error sets ended_ for good.
bool EventStream::fill(std::chrono::steady_clock::time_point until) {
  if (fd_ < 0 || ended_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
  char tmp[16384];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  buf_.append(tmp, static_cast<std::size_t>(n));
  return true;
}

// On a time-out a partial line stays in buf_, and the next call completes it.
std::optional<std::string> EventStream::line(std::chrono::steady_clock::time_point until) {
  std::size_t eol;
  while ((eol = buf_.find('\n')) == std::string::npos) {
    if (!fill(until)) return std::nullopt;
  }
  std::string l = buf_.substr(0, eol);
  buf_.erase(0, eol + 1);
  return l;
}

std::optional<StreamEvent> EventStream::Next(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  StreamEvent ev;
  bool any = false;
  while (auto l = line(until)) {
    if (l->empty()) {
      // A blank line ends an event only if a known field came before it; blank lines after a
      // comment are passed over.
      if (any) return ev;
      continue;
    }
    if ((*l)[0] == ':') {
      ++comments_;
      continue;
    }
    // A line without a colon is a field name with an empty value, since substr up to npos takes it
    // whole.
    auto c = l->find(':');
    std::string field = l->substr(0, c);
    std::string value = c == std::string::npos ? "" : l->substr(c + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (field == "id") ev.id = value;
    else if (field == "event") ev.event = value;
    else if (field == "data") ev.data += (ev.data.empty() ? "" : "\n") + value;
    else continue;
    any = true;
  }
  return std::nullopt;
}

bool EventStream::NextComment(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Comments that Next passed over count here too: after it skipped two, two calls return true
  // without reading. Event lines met while waiting are consumed and not kept for Next.
  while (comments_ <= commentsTaken_) {
    auto l = line(until);
    if (!l) return false;
    if (!l->empty() && (*l)[0] == ':') ++comments_;
  }
  ++commentsTaken_;
  return true;
}

}  // namespace palimor::testutil
