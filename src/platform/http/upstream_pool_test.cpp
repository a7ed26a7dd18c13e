#include "platform/http/upstream_pool.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

namespace palimor::platform::http::detail {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Connected pairs on loopback: the client end made on ctx.
struct Pair {
  tcp::socket client;
  tcp::socket server;
};

Pair connect(asio::io_context& ctx, tcp::acceptor& acc) {
  tcp::socket c(ctx);
  c.connect(acc.local_endpoint());
  tcp::socket s = acc.accept();
  return {std::move(c), std::move(s)};
}

// A connection is handed the idle socket of its own I/O thread first, and a
// socket from another thread is moved over so that its I/O runs on the taker.
TEST(UpstreamPoolTest, PrefersTheTakersThreadAndMovesOthersOver) {
  asio::io_context a, b;
  tcp::acceptor acc(a, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  UpstreamPool pool(10, std::chrono::seconds(60));
  Pair fromA = connect(a, acc);
  Pair fromB = connect(b, acc);
  auto aPort = fromA.client.local_endpoint().port();
  auto bPort = fromB.client.local_endpoint().port();
  pool.Put("up", std::move(fromA.client));
  pool.Put("up", std::move(fromB.client));  // newest

  auto takenA = pool.Take("up", a.get_executor());
  ASSERT_TRUE(takenA);
  EXPECT_EQ(takenA->local_endpoint().port(), aPort);
  EXPECT_TRUE(takenA->get_executor() == asio::any_io_executor(a.get_executor()));

  auto movedToA = pool.Take("up", a.get_executor());
  ASSERT_TRUE(movedToA);
  EXPECT_EQ(movedToA->local_endpoint().port(), bPort);
  EXPECT_TRUE(movedToA->get_executor() == asio::any_io_executor(a.get_executor()));
  EXPECT_FALSE(pool.Take("up", a.get_executor()));

  // The moved socket still carries the same connection, both ways, on a.
  asio::write(fromB.server, asio::buffer(std::string_view("ping")));
  std::string got(4, '\0');
  std::size_t n = 0;
  movedToA->async_read_some(asio::buffer(got), [&](boost::system::error_code ec, std::size_t k) {
    EXPECT_FALSE(ec);
    n = k;
  });
  a.run_for(std::chrono::seconds(5));
  EXPECT_EQ(got.substr(0, n), "ping");
  asio::write(*movedToA, asio::buffer(std::string_view("pong")));
  std::string back(4, '\0');
  asio::read(fromB.server, asio::buffer(back));
  EXPECT_EQ(back, "pong");

  // A socket whose peer has closed is dropped, wherever it was made.
  pool.Put("up", std::move(*movedToA));
  fromB.server.close();
  EXPECT_FALSE(pool.Take("up", b.get_executor()));
}

}  // namespace
}  // namespace palimor::platform::http::detail
