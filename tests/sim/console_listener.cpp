#include "console_listener.hpp"

// GCC 12 in C++20 and later trips over Asio's coroutine support unless <utility> comes first.
#include <utility>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace kelto::sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

// What a session's client sent, for tests that check what reached the VM.
struct Received {
  std::string bytes;
  std::uint64_t count = 0;
  bool ended = false;
};

struct Sessions {
  std::mutex mutex;
  std::map<std::string, ConsoleScript> scripts;
  // In the order the clients attached.
  std::vector<std::pair<std::string, Received>> received;
  std::uint64_t next = 0;
};

Sessions& sessions() {
  // Never destroyed: connection threads may still look sessions up while the process exits.
  static auto* instance = new Sessions;
  return *instance;
}

// The session token a websocket path names; empty when it names none.
std::string token_of(std::string_view target) {
  constexpr std::string_view prefix = "/session/";
  if (!target.starts_with(prefix)) {
    return {};
  }
  const std::string token(target.substr(prefix.size()));
  Sessions& all = sessions();
  std::lock_guard lock(all.mutex);
  return all.scripts.contains(token) ? token : std::string();
}

ConsoleScript script_of(const std::string& token) {
  Sessions& all = sessions();
  std::lock_guard lock(all.mutex);
  return all.scripts.at(token);
}

void record(const std::string& token, std::string_view bytes, bool ended) {
  Sessions& all = sessions();
  std::lock_guard lock(all.mutex);
  auto found = std::ranges::find(all.received, token, &std::pair<std::string, Received>::first);
  if (found == all.received.end()) {
    found = all.received.insert(found, {token, {}});
  }
  Received& received = found->second;
  received.bytes += bytes.substr(0, k_kept_input - std::min(k_kept_input, received.bytes.size()));
  received.count += bytes.size();
  received.ended = received.ended || ended;
}

// Marks the session ended however its connection's thread leaves.
struct EndOnExit {
  const std::string& token;
  ~EndOnExit() { record(token, {}, true); }
};

// How long a broken session holds its connection without reading: far longer than any test
// waits, yet the thread ends by itself.
constexpr std::chrono::seconds k_hold{60};

// Output without end, as from a VM running `yes`, and the client's input read and recorded beside
// it, until the client goes.
void flood(asio::io_context& io, ws::stream<tcp::socket>& stream, const std::string& token) {
  std::string output;
  for (int i = 0; i < 2048; ++i) {
    output += "y\n";
  }
  beast::flat_buffer message;
  std::function<void()> write_more = [&] {
    stream.async_write(asio::buffer(output), [&](beast::error_code error, std::size_t) {
      if (!error) {
        write_more();
      }
    });
  };
  std::function<void()> read_more = [&] {
    stream.async_read(message, [&](beast::error_code error, std::size_t) {
      if (error) {
        beast::error_code ignored;
        beast::get_lowest_layer(stream).close(ignored);
        return;
      }
      record(token, beast::buffers_to_string(message.data()), false);
      message.consume(message.size());
      read_more();
    });
  };
  write_more();
  read_more();
  io.run();
}

void serve_connection(tcp::socket accepted) {
  // A connection of its own to run, so that a flood's reads and writes need no other thread.
  asio::io_context io;
  tcp::socket socket(io, tcp::v4(), accepted.release());
  beast::error_code error;
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  http::read(socket, buffer, request, error);
  if (error) {
    return;
  }
  const std::string token =
      token_of(std::string_view(request.target().data(), request.target().size()));
  if (token.empty() || !ws::is_upgrade(request)) {
    http::response<http::string_body> refusal{http::status::not_found, request.version()};
    refusal.set(http::field::content_type, "application/json");
    refusal.body() = R"({"detail":"no such console session"})";
    refusal.prepare_payload();
    http::write(socket, refusal, error);
    return;
  }
  const ConsoleScript script = script_of(token);
  record(token, {}, false);
  const EndOnExit end{token};
  ws::stream<tcp::socket> stream(std::move(socket));
  stream.accept(request, error);
  if (error) {
    return;
  }
  stream.binary(true);
  if (!script.banner.empty()) {
    stream.write(asio::buffer(script.banner), error);
  }
  std::string lines;
  for (std::size_t line = 0; line < script.numbered_lines && !error; ++line) {
    lines += fmt::format("{:08}\n", line);
    if (lines.size() >= (64 << 10) - 9 || line + 1 == script.numbered_lines) {
      stream.write(asio::buffer(lines), error);
      lines.clear();
    }
  }
  if (script.flood) {
    flood(io, stream, token);
    return;
  }
  if (script.stop_reading) {
    if (script.close_after.count() > 0) {
      std::this_thread::sleep_for(script.close_after);
      asio::write(stream.next_layer(), asio::buffer("\x88\x00", 2), error);
    }
    std::this_thread::sleep_for(k_hold);
    return;
  }
  // The end of the input so far, as much as may hold the start of `close_on`.
  std::string tail;
  while (!error) {
    if (script.read_delay.count() > 0) {
      std::this_thread::sleep_for(script.read_delay);
    }
    beast::flat_buffer message;
    stream.read(message, error);
    if (error) {
      return;
    }
    const std::string bytes = beast::buffers_to_string(message.data());
    record(token, bytes, false);
    stream.write(asio::buffer(bytes), error);
    if (script.close_on.empty()) {
      continue;
    }
    tail += bytes;
    if (tail.find(script.close_on) == std::string::npos) {
      tail.erase(0, tail.size() - std::min(tail.size(), script.close_on.size() - 1));
      continue;
    }
    if (script.keep_open) {
      // A bare Close frame (FIN, opcode 8, no payload), then nothing: no reply is awaited and
      // the TCP connection stays open.
      asio::write(stream.next_layer(), asio::buffer("\x88\x00", 2), error);
      std::this_thread::sleep_for(k_hold);
      return;
    }
    stream.close(ws::close_code::normal, error);
    return;
  }
}

int start_listener() {
  try {
    // Never destroyed, like the threads that use it.
    static auto* io = new asio::io_context;
    static auto* acceptor = new tcp::acceptor(*io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread([] {
      while (true) {
        beast::error_code error;
        tcp::socket socket(*io);
        acceptor->accept(socket, error);
        if (error) {
          continue;
        }
        std::thread(serve_connection, std::move(socket)).detach();
      }
    }).detach();
    return acceptor->local_endpoint().port();
  } catch (const std::exception&) {
    return -1;
  }
}

} // namespace

int console_listener_port() {
  static const int port = start_listener();
  return port;
}

std::string open_console_session(ConsoleScript script) {
  Sessions& all = sessions();
  std::lock_guard lock(all.mutex);
  std::string token = "c" + std::to_string(++all.next);
  all.scripts[token] = std::move(script);
  return token;
}

JsonValue console_inputs() {
  Sessions& all = sessions();
  std::lock_guard lock(all.mutex);
  JsonValue inputs = JsonValue::array();
  for (const auto& [token, received] : all.received) {
    inputs.push_back({{"session", token},
                      {"received", received.bytes},
                      {"received_bytes", received.count},
                      {"ended", received.ended}});
  }
  return inputs;
}

} // namespace kelto::sim
