// The console's websocket client against a websocket server on the loopback interface.
#include <gtest/gtest.h>

// GCC 12 in C++20 and later trips over Asio's coroutine support unless <utility> comes first.
#include <utility>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "loopback_listener.hpp"
#include "platform/websocket.hpp"
#include "tls.hpp"

namespace kelto {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using namespace std::chrono_literals;

// A websocket server that takes no message until told to, then records every message it gets.
class HeldServer {
public:
  HeldServer() : listener_([this](int fd) { serve(fd); }, "websocket server") {}

  std::string url() const { return "ws://127.0.0.1:" + std::to_string(listener_.port()) + "/"; }
  void start_reading() { reading_ = true; }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex_);
    return messages_;
  }

private:
  void serve(int fd) {
    asio::io_context io;
    beast::websocket::stream<asio::ip::tcp::socket> stream(
        asio::ip::tcp::socket(io, asio::ip::tcp::v4(), ::dup(fd)));
    beast::error_code error;
    stream.accept(error);
    while (!error && !reading_ && !listener_.stopping()) {
      std::this_thread::sleep_for(10ms);
    }
    while (!error) {
      beast::flat_buffer message;
      stream.read(message, error);
      if (!error) {
        std::lock_guard lock(mutex_);
        messages_.push_back(beast::buffers_to_string(message.data()));
      }
    }
  }

  std::atomic<bool> reading_{false};
  std::mutex mutex_;
  std::vector<std::string> messages_;
  test::LoopbackListener listener_; // last: its threads stop before the rest goes
};

// Carries the send under way on until it is no longer under way; false after ten seconds.
bool finish_send(WebSocket& socket) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (socket.send_state().kind == WsSendKind::sending) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    socket.read(10ms);
  }
  return socket.send_state().kind == WsSendKind::idle;
}

TEST(WebSocket, RefusesASecondSendWhileOneIsUnderWay) {
  HeldServer server;
  auto connected = WebSocket::connect(server.url(), test::compiled_in_roots());
  ASSERT_TRUE(connected) << connected.error();
  WebSocket& socket = *connected;

  // Far more than the connection's buffers hold, so the send stays under way while the server
  // takes nothing.
  const std::string first(8 << 20, 'a');
  ASSERT_TRUE(socket.send_or_drop(std::string(first)));
  socket.poll();
  ASSERT_EQ(socket.send_state().kind, WsSendKind::sending);
  std::string second = "second";
  EXPECT_FALSE(socket.send_or_drop(std::move(second)));
  EXPECT_EQ(second, "second"); // still the caller's, to send later

  server.start_reading();
  ASSERT_TRUE(finish_send(socket));
  ASSERT_TRUE(socket.send_or_drop(std::move(second)));
  ASSERT_TRUE(finish_send(socket));
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (server.messages().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  const std::vector<std::string> got = server.messages();
  ASSERT_EQ(got.size(), 2U);
  EXPECT_TRUE(got[0] == first) << "the first message arrived changed, " << got[0].size()
                               << " bytes";
  EXPECT_EQ(got[1], "second");
}

} // namespace
} // namespace kelto
