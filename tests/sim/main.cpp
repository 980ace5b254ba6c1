// platform-sim: the local stand-in for the platform API that tests and the demo run against.
//   platform-sim [--port N] [--seed FILE] | --help
// Prints "listening on PORT" once it accepts connections and serves until SIGTERM or SIGINT.
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <string_view>
#include <thread>

#include "core/files.hpp"
#include "core/text.hpp"
#include "server.hpp"

namespace {

constexpr const char* k_synopsis = "usage: platform-sim [--port N] [--seed FILE]\n";

constexpr const char* k_help = R"(
A local stand-in for the platform API, for kelto's end-to-end tests and its demo. It serves plain
HTTP on 127.0.0.1, prints "listening on PORT" once it accepts connections, and serves until
SIGTERM or SIGINT (Ctrl-C). Its state lives in memory: a restart starts afresh from the seed.

options:
  --port N      the port to listen on (0, the default, picks a free one)
  --seed FILE   the JSON fixture the simulated platform starts from (tokens, projects, apps, log
                rows, ...; see tests/sim/README.md); without it the platform is empty
  -h, --help    print this help and exit
)";

int usage(const std::string& problem) {
  std::fprintf(stderr, "platform-sim: %s\n%s(platform-sim --help explains the options)\n",
               problem.c_str(), k_synopsis);
  return 2;
}

} // namespace

int main(int argc, char** argv) {
  // Port 0 asks SimServer::bind for a free port, and the port actually bound is what gets printed.
  int port = 0;
  std::string seed_path;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(k_synopsis, stdout);
      std::fputs(k_help, stdout);
      return 0;
    }
    // Checked before the ++i below, so a trailing --port or --seed never reads past argv.
    if ((arg == "--port" || arg == "--seed") && i + 1 == argc) {
      return usage(kelto::visible_text(arg) + " needs a value");
    }
    if (arg == "--port") {
      const std::string_view text = argv[++i];
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
      // The whole argument must be a number from 0 to 65535: "80x" or "-1" are refused with exit
      // status 2, as are unknown arguments.
      if (error != std::errc() || end != text.data() + text.size() || port < 0 || port > 65535) {
        return usage("bad port: " + kelto::visible_text(text));
      }
    } else if (arg == "--seed") {
      seed_path = argv[++i];
    } else {
      return usage("unknown argument: " + kelto::visible_text(arg));
    }
  }

  kelto::JsonValue seed = kelto::JsonValue::object();
  if (!seed_path.empty()) {
    // A seed the benchmarks make may hold a great many log rows.
    const auto text = kelto::read_file(seed_path, 1024 * kelto::k_mib, kelto::FileKind::any);
    if (!text) {
      std::fprintf(stderr, "platform-sim: cannot read seed %s: %s\n", seed_path.c_str(),
                   text.error().message.c_str());
      return 1;
    }
    auto parsed = kelto::parse_json(*text);
    if (!parsed) {
      std::fprintf(stderr, "platform-sim: cannot read seed %s as JSON\n", seed_path.c_str());
      return 1;
    }
    seed = std::move(*parsed);
  }
  auto world = kelto::sim::load_world(seed);
  if (!world) {
    std::fprintf(stderr, "platform-sim: %s\n", world.error().message.c_str());
    return 1;
  }

  // The signals are taken by one waiting thread; every other thread inherits the blocked mask.
  std::signal(SIGPIPE, SIG_IGN);
  // The mask is set before the server or the signal thread exist, so the sigwait below is where
  // SIGTERM and SIGINT arrive; SIGPIPE is ignored so writing to a client that hung up returns an
  // error instead of ending the process.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  kelto::sim::SimServer server(std::move(*world));
  const int bound = server.bind(port);
  if (bound < 0) {
    std::fprintf(stderr, "platform-sim: cannot listen on 127.0.0.1:%d: %s\n", port,
                 std::strerror(errno));
    return 1;
  }
  // The thread holds server by reference, which stays valid because serve keeps main from
  // returning until stop has ended it.
  std::thread([&server, stop_signals] {
    int signal = 0;
    sigwait(&stop_signals, &signal);
    server.stop();
  }).detach();
  // Printed only after bind succeeded; flushed because stdout into a pipe is fully buffered, and a
  // reader would otherwise not see the line until exit.
  std::printf("listening on %d\n", bound);
  std::fflush(stdout);
  server.serve();
  // serve returns only after stop, so a signal ends the process with status 0.
  return 0;
}
