// delay-proxy TARGET_PORT DELAY_MS: relays 127.0.0.1:PORT (printed as "listening on PORT") to
// 127.0.0.1:TARGET_PORT, holding every chunk DELAY_MS in each direction, until SIGTERM or SIGINT.
// The latency benchmark puts it in front of the simulator to stand in for a distant platform.

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tcp_relay.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: delay-proxy TARGET_PORT DELAY_MS\n");
    return 2;
  }
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  const kelto::test::TcpRelay relay(std::stoi(argv[1]),
                                    std::chrono::milliseconds(std::stoi(argv[2])));
  std::printf("listening on %d\n", relay.port());
  std::fflush(stdout);
  int received = 0;
  sigwait(&stop_signals, &received);
  std::fprintf(stderr, "connections: %d\n", relay.connections());
  return 0;
}
