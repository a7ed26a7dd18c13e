// HTTPS on the real server: a test CA made with the openssl tool signs the
// server certificate, and the client trusts only that CA.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/http/cookie.h"
#include "platform/http/server.h"
#include "platform/http/tls_testing.h"

namespace palimor::platform::http {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
namespace stdfs = std::filesystem;
using testing::TestPKI;

// A client connection that trusts exactly one CA file and checks the name.
class TLSClient {
 public:
  // Connects and shakes hands in blocking calls, so io_ is never run. The outcome is kept for Ok()
  // and Error() instead of thrown, because some tests expect a refusal.
  TLSClient(std::uint16_t port, const std::string& caFile) : ctx_(ssl::context::tls_client), s_(io_, ctx_) {
    boost::system::error_code ec;
    ctx_.load_verify_file(caFile, ec);
    // Without this the client would accept any certificate, and the checks against a foreign CA
    // would prove nothing.
    s_.set_verify_mode(ssl::verify_peer);
    s_.set_verify_callback(ssl::host_name_verification("127.0.0.1"));
    s_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    // Skipped after a failed connect, so ec keeps the error that came first.
    if (!ec) s_.handshake(ssl::stream_base::client, ec);
    ok_ = !ec;
    error_ = ec.message();
  }
  bool Ok() const { return ok_; }
  const std::string& Error() const { return error_; }
  void Send(std::string_view data) {
    boost::system::error_code ec;
    // A write error is dropped here; it shows up as a short or empty read afterwards.
    asio::write(s_, asio::buffer(data.data(), data.size()), ec);
  }
  // Bytes until the text `until` has arrived (or the stream ends).
  std::string ReadUntil(std::string_view until) {
    while (buf_.find(until) == std::string::npos) {
      char tmp[16384];
      boost::system::error_code ec;
      std::size_t n = s_.read_some(asio::buffer(tmp), ec);
      if (ec) break;
      buf_.append(tmp, n);
    }
    std::size_t end = buf_.find(until);
    // When the text never came, everything received is returned, which lets a failed check print
    // it. Otherwise bytes after the text stay in buf_ for the next call.
    end = end == std::string::npos ? buf_.size() : end + until.size();
    std::string out = buf_.substr(0, end);
    buf_.erase(0, end);
    return out;
  }
  // A whole reply with a Content-Length body.
  std::string ReadReply() {
    std::string head = ReadUntil("\r\n\r\n");
    std::size_t at = head.find("Content-Length: ");
    // 16 is the length of "Content-Length: ", and stoul stops at the CR after the digits. Without
    // the header, n is 0 and the head alone is returned.
    std::size_t n = at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
    while (buf_.size() < n) {
      char tmp[16384];
      boost::system::error_code ec;
      std::size_t got = s_.read_some(asio::buffer(tmp), ec);
      if (ec) break;
      buf_.append(tmp, got);
    }
    std::string body = buf_.substr(0, std::min(n, buf_.size()));
    buf_.erase(0, body.size());
    return head + body;
  }

 private:
  // The order matters: the stream is built from io_ and ctx_, so both must be constructed before
  // it and destroyed after it.
  asio::io_context io_;
  ssl::context ctx_;
  ssl::stream<tcp::socket> s_;
  bool ok_ = false;
  std::string error_;
  std::string buf_;
};

// Gives null when Listen fails, so each test asserts the result before using it. The server gets
// the paths of the two files, which is what lets a later reload find new contents there.
std::unique_ptr<Server> startTLS(const TestPKI& pki, Handler h) {
  ServerOptions o;
  o.tlsCertFile = pki.Path("cert.pem");
  o.tlsKeyFile = pki.Path("key.pem");
  auto s = Server::Listen("127.0.0.1:0", std::move(h), o);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  if (!s) return nullptr;
  (*s)->Start();
  return std::move(*s);
}

TEST(TLSTest, ServesRequestsBodiesFilesAndSecureCookies) {
  TestPKI pki;
  ASSERT_TRUE(pki.Issue("ca1"));
  // A TLS record carries at most 16384 bytes of data, so this file needs at least 19 of them and
  // exercises writes that span many records.
  const std::string file(300000, 'f');
  // The temporary stream closes at the end of the statement, so the file is complete before the
  // server opens it.
  std::ofstream(pki.Path("big.txt")) << file;
  auto srv = startTLS(pki, [&](Request& r, ResponseWriter& w) {
    if (r.Path() == "/big.txt") {
      w.ServeFile(r, pki.Path(""), "/big.txt");
      return;
    }
    // Nothing here asks for Secure, yet the check below expects it in the header: SetCookie has to
    // add it for a TLS connection.
    Cookie c;
    c.name = "session";
    c.value = "v";
    c.path = "/";
    c.httpOnly = true;
    SetCookie(w, c);
    auto body = r.ReadBodyLimited(1 << 20);
    // The first word reports how the handler sees the connection, the second echoes the body, so
    // one reply checks both.
    w.Write(std::string(r.TLS() ? "tls " : "plain ") + (body ? *body : "error"));
  });
  ASSERT_TRUE(srv);
  EXPECT_TRUE(srv->TLS());
  TLSClient c(srv->Port(), pki.Path("ca1.pem"));
  ASSERT_TRUE(c.Ok()) << c.Error();
  // Keep-alive: three requests on one connection, a body, then a file.
  c.Send("POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello");
  std::string r1 = c.ReadReply();
  EXPECT_TRUE(r1.starts_with("HTTP/1.1 200 OK\r\n")) << r1;
  EXPECT_NE(r1.find("Set-Cookie: session=v; Path=/; HttpOnly; Secure\r\n"), std::string::npos) << r1;
  EXPECT_TRUE(r1.ends_with("\r\n\r\ntls hello")) << r1;
  c.Send("GET /big.txt HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string r2 = c.ReadReply();
  EXPECT_TRUE(r2.starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(r2.ends_with("\r\n\r\n" + file));
  c.Send("GET /again HTTP/1.1\r\nHost: h\r\n\r\n");
  // A request without a body leaves just the prefix. It also shows that the connection survived
  // the large file.
  EXPECT_TRUE(c.ReadReply().ends_with("tls "));

  // A client that trusts another CA refuses the server; a plain-HTTP client
  // gets no HTTP reply.
  TestPKI other;
  ASSERT_TRUE(other.Issue("ca2"));
  TLSClient stranger(srv->Port(), other.Path("ca2.pem"));
  // The server is the same one that just served c, so the refusal comes from the client's choice
  // of CA.
  EXPECT_FALSE(stranger.Ok());
  tcp::iostream plain("127.0.0.1", std::to_string(srv->Port()));
  plain << "GET / HTTP/1.1\r\nHost: h\r\n\r\n" << std::flush;
  std::string line;
  std::getline(plain, line);
  // Holds as well when the server closes without a word, since line then stays empty.
  EXPECT_FALSE(line.starts_with("HTTP/1.1 200"));
}

// The client speaks TLS to the server while the upstream is a plain socket, so the bytes are
// decrypted on the way out and encrypted on the way back.
TEST(TLSTest, WebsocketThroughTheProxy) {
  TestPKI pki;
  ASSERT_TRUE(pki.Issue("ca1"));
  // An upstream that upgrades and then echoes.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the system for a free one; getsockname below writes the chosen port back
  // into a.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(lfd, 4);
  socklen_t len = sizeof a;
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string target = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  // Serves one connection. The head is read byte by byte so that bytes after the blank line are
  // left for the echo loop, which runs until the connection ends.
  std::thread up([lfd] {
    int c = ::accept(lfd, nullptr, nullptr);
    std::string head;
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
    std::string reply = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
    ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    char buf[256];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) ::send(c, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    ::close(c);
  });
  auto srv = startTLS(pki, [&](Request& r, ResponseWriter& w) {
    // Proxy's result is turned into a 500, so a failed upgrade shows up in the head check below.
    if (!w.Proxy(r, target, r.Path())) w.WriteHeader(500);
  });
  ASSERT_TRUE(srv);
  {
    // The inner scope closes the client before the join. The upstream's echo loop ends when its
    // own connection does, so with the client still open the join would wait forever.
    TLSClient c(srv->Port(), pki.Path("ca1.pem"));
    ASSERT_TRUE(c.Ok()) << c.Error();
    c.Send("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
           "Sec-WebSocket-Key: K\r\nSec-WebSocket-Version: 13\r\n\r\n");
    std::string head = c.ReadUntil("\r\n\r\n");
    EXPECT_TRUE(head.starts_with("HTTP/1.1 101 Switching Protocols\r\n")) << head;
    // These aren't real websocket frames: once the 101 has passed, the bytes are expected to go
    // through unread. Waiting for each echo keeps the two messages apart.
    for (std::string msg : {"ping", "a longer frame of bytes"}) {
      c.Send(msg);
      EXPECT_EQ(c.ReadUntil(msg), msg);
    }
  }
  up.join();
  ::close(lfd);
}

TEST(TLSTest, ReloadTakesNewFilesAndKeepsTheOldOnFailure) {
  TestPKI pki;
  ASSERT_TRUE(pki.Issue("ca1"));
  auto srv = startTLS(pki, [](Request&, ResponseWriter& w) { w.Write("ok"); });
  ASSERT_TRUE(srv);
  // Opens a new connection for each call, because a certificate is presented during the handshake
  // and an existing connection would say nothing about a reload.
  auto works = [&](const std::string& ca) {
    TLSClient c(srv->Port(), pki.Path(ca));
    if (!c.Ok()) return false;
    c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
    return c.ReadReply().ends_with("ok");
  };
  ASSERT_TRUE(works("ca1.pem"));
  // Broken files: the reload fails and the current pair stays in service.
  std::string cert;
  {
    std::ifstream in(pki.Path("cert.pem"));
    cert.assign(std::istreambuf_iterator<char>(in), {});
  }
  // Overwrites the file in place, since a reload reads the same path again. The key file is left
  // as it was.
  std::ofstream(pki.Path("cert.pem")) << "not a certificate";
  auto bad = srv->ReloadTLS();
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().Message().find("load certificate"), std::string::npos) << bad.error().Message();
  // The file on disk is still broken, so this success has to come from the pair already in memory.
  EXPECT_TRUE(works("ca1.pem"));
  // A certificate from another CA: new connections get it.
  ASSERT_TRUE(pki.Issue("ca2"));
  // Takes no paths, so the new pair has to be in the files named when the server was started.
  ASSERT_TRUE(srv->ReloadTLS().has_value());
  EXPECT_TRUE(works("ca2.pem"));
  // The old CA must now fail; otherwise the server could still be presenting the earlier
  // certificate.
  EXPECT_FALSE(works("ca1.pem"));
}

TEST(TLSTest, ListenRefusesIncompleteOrWrongSettings) {
  TestPKI pki;
  ASSERT_TRUE(pki.Issue("ca1"));
  TestPKI other;
  ASSERT_TRUE(other.Issue("ca2"));
  // message is the expected start of the error, as the text after it may come from the TLS
  // library. In the last case both files are valid on their own, so the error must name the key
  // that doesn't fit.
  struct Case {
    const char* name;
    std::string cert, key, message;
  } cases[] = {
      {"key missing", pki.Path("cert.pem"), "", "tls: both a certificate and a key file are needed"},
      {"no such file", pki.Path("nope.pem"), pki.Path("key.pem"), "tls: load certificate " + pki.Path("nope.pem")},
      {"key of another certificate", pki.Path("cert.pem"), other.Path("key.pem"), "tls: load key"},
  };
  for (const auto& c : cases) {
    // Adds the case's name to a failure, which would otherwise point to the same line for all of
    // them.
    SCOPED_TRACE(c.name);
    ServerOptions o;
    o.tlsCertFile = c.cert;
    o.tlsKeyFile = c.key;
    // The handler can be empty: Listen must fail before a request could reach it.
    auto s = Server::Listen("127.0.0.1:0", [](Request&, ResponseWriter&) {}, o);
    ASSERT_FALSE(s.has_value());
    EXPECT_TRUE(s.error().Message().starts_with(c.message)) << s.error().Message();
  }
}

}  // namespace
}  // namespace palimor::platform::http
