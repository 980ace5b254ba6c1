/*
 * Forwards each accepted loopback connection to the target port through four one-way workers. For
 * each direction, a reader queues chunks in a Pipe with a due time and a writer sends them on once
 * due. The listener calls relay for each connection; relay runs the downstream writer itself,
 * waits for the other three workers, then closes its socket to the target.
 */
#include "tcp_relay.hpp"

#include <arpa/inet.h>
#include <condition_variable>
#include <deque>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace kelto::test {
namespace {

using Clock = std::chrono::steady_clock;

// Chunks read from one side, each due on the other side at a fixed time after it arrived.
struct Pipe {
  // mutex guards chunks and ended; changed wakes the writer whenever either of them changes.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::pair<Clock::time_point, std::string>> chunks;
  bool ended = false;
};

void no_delay(int fd) {
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

// Reads `from` until it ends, queueing each chunk in `pipe` with its due time.
void read_side(int from, Pipe& pipe, std::chrono::milliseconds delay,
               const LoopbackListener& listener) {
  char buffer[65536];
  while (!listener.stopping()) {
    pollfd ready{from, POLLIN, 0};
    // The 50 ms poll lets the reader notice the listener stopping even when no data arrives.
    if (::poll(&ready, 1, 50) == 0) {
      continue;
    }
    const ssize_t got = ::recv(from, buffer, sizeof buffer, 0);
    const std::lock_guard lock(pipe.mutex);
    // Zero is the peer's orderly close and a negative value a failure; either ends this direction.
    if (got <= 0) {
      break;
    }
    // Each chunk is due delay after it arrived, not after the previous one was sent: with a 100 ms
    // delay, chunks arriving 10 ms apart leave 10 ms apart, each 100 ms late.
    pipe.chunks.emplace_back(Clock::now() + delay,
                             std::string(buffer, static_cast<std::size_t>(got)));
    pipe.changed.notify_all();
  }
  const std::lock_guard lock(pipe.mutex);
  pipe.ended = true;
  pipe.changed.notify_all();
}

// Writes the chunks of `pipe` to `to` when each is due; half-closes `to` once the pipe ended.
void write_side(int to, Pipe& pipe) {
  std::unique_lock lock(pipe.mutex);
  while (true) {
    pipe.changed.wait(lock, [&] { return !pipe.chunks.empty() || pipe.ended; });
    // Waking with no chunks means the reader ended; chunks queued before the end are still sent
    // first.
    if (pipe.chunks.empty()) {
      break;
    }
    auto [due, chunk] = std::move(pipe.chunks.front());
    pipe.chunks.pop_front();
    // The lock is released while sleeping and sending, so the reader can keep queueing meanwhile.
    lock.unlock();
    std::this_thread::sleep_until(due);
    const bool sent =
        ::send(to, chunk.data(), chunk.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(chunk.size());
    lock.lock();
    if (!sent) {
      break;
    }
  }
  ::shutdown(to, SHUT_WR);
}

} // namespace

TcpRelay::TcpRelay(int target_port, std::chrono::milliseconds delay)
    : target_port_(target_port), delay_(delay), listener_([this](int fd) { relay(fd); }, "relay") {}

void TcpRelay::relay(int client_fd) {
  const int server_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(target_port_));
  // If the target cannot be reached, the client is shut down so it sees the connection close at
  // once.
  if (server_fd < 0 ||
      ::connect(server_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::shutdown(client_fd, SHUT_RDWR);
    if (server_fd >= 0) {
      ::close(server_fd);
    }
    return;
  }
  // no_delay keeps Nagle's algorithm from holding small chunks, which would add its own delay to
  // the one being simulated.
  no_delay(client_fd);
  no_delay(server_fd);
  Pipe upstream;
  Pipe downstream;
  std::thread up_reader([&] { read_side(client_fd, upstream, delay_, listener_); });
  std::thread down_reader([&] { read_side(server_fd, downstream, delay_, listener_); });
  std::thread up_writer([&] { write_side(server_fd, upstream); });
  // The downstream writer returns only after the server's side has ended and its chunks were sent,
  // then the joins wait for the rest; the Pipes live on this stack, so no worker may outlive this
  // call.
  write_side(client_fd, downstream);
  up_reader.join();
  down_reader.join();
  up_writer.join();
  ::close(server_fd);
}

} // namespace kelto::test
