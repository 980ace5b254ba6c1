/*
 * Runs the simulator as a child process and talks to it over HTTP on loopback. start spawns it
 * with its standard output on a pipe and learns the port from the first line it prints; every
 * later call (requests, consoles, faults) opens a fresh client on that port. Faults added as
 * optional are remembered by id. stop checks the simulator's remaining faults against them before
 * sending SIGTERM, so that check needs the process still running.
 */
#include "sim.hpp"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

namespace kelto::test {

std::filesystem::path demo_seed_path() {
  return std::filesystem::path(KELTO_SOURCE_DIR) / "tests" / "sim" / "seed-demo.json";
}

SimProcess::SimProcess(const std::filesystem::path& seed_file) {
  start(seed_file);
}

SimProcess::SimProcess(const JsonValue& seed) {
  // dir_ is declared first, so the temporary directory exists before the seed is written into it.
  const auto seed_file = dir_.path() / "seed.json";
  write_file(seed_file, dump_compact(seed));
  start(seed_file);
}

void SimProcess::start(const std::filesystem::path& seed_file) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The pipe is close-on-exec, so neither end reaches the child except as its standard output,
  // which dup2 creates without that flag.
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const std::string program = PLATFORM_SIM_BIN;
  pid_ = spawn_with_default_signals({program, "--seed", seed_file.string()}, environ, actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (pid_ < 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start " + program);
  }

  // Read up to the end of the first line; the simulator says nothing else on stdout.
  std::string line;
  // The parent's write end is closed above, so once the child exits or closes its stdout, read
  // returns 0 and the loop ends instead of waiting.
  while (line.find('\n') == std::string::npos) {
    pollfd fd{out[0], POLLIN, 0};
    // Each wait lasts up to ten seconds; a timeout makes n 0 and ends the loop with whatever
    // partial line was read, which the check below rejects.
    const int ready = ::poll(&fd, 1, 10'000);
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    char buffer[256];
    const ssize_t n = ready > 0 ? ::read(out[0], buffer, sizeof buffer) : 0;
    if (n <= 0) {
      break;
    }
    line.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  const std::string prefix = "listening on ";
  // A line without the prefix, or one cut off before its newline by a timeout or an early exit,
  // stops the child and throws with the text received.
  if (!line.starts_with(prefix) || line.find('\n') == std::string::npos) {
    stop();
    throw std::runtime_error("platform-sim did not start: " + line);
  }
  // stoi reads the digits after the prefix and stops at the newline, so "listening on 41234\n"
  // gives 41234.
  port_ = std::stoi(line.substr(prefix.size()));
}

SimProcess::~SimProcess() {
  stop();
}

int SimProcess::stop() {
  if (pid_ <= 0) {
    return -1;
  }
  // Faults are read from the running simulator, so this check must come before SIGTERM.
  expect_faults_used();
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  // A normal exit returns its code; death by a signal returns 128 plus the signal, so a simulator
  // ended by SIGTERM gives 143.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string SimProcess::base_url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

namespace {

JsonValue read_control(int port, const std::string& path) {
  httplib::Client client("127.0.0.1", port);
  const auto answer = client.Get(path);
  // A transport failure or any status other than 200 throws; a 200 whose body is not JSON gives
  // null.
  if (!answer || answer->status != 200) {
    throw std::runtime_error("cannot read the simulator's " + path);
  }
  return parse_json(answer->body).value_or(JsonValue());
}

} // namespace

JsonValue SimProcess::requests() const {
  return read_control(port_, "/__sim/requests");
}

JsonValue SimProcess::consoles() const {
  return read_control(port_, "/__sim/consoles");
}

void SimProcess::add_slow_get(const std::string& path, int delay_ms, bool drop) const {
  add_fault({{"method", "GET"}, {"path", path}, {"delay_ms", delay_ms}, {"drop", drop}});
  // With drop, the transport reopens the dropped GET once, so a second drop fault covers that
  // attempt; both are required, so the test fails unless both attempts happen.
  if (drop) {
    add_fault({{"method", "GET"}, {"path", path}, {"drop", true}});
  }
}

void SimProcess::add_fault(const JsonValue& fault, FaultUse use) const {
  httplib::Client client("127.0.0.1", port_);
  const auto answer = client.Post("/__sim/faults", dump_compact(fault), "application/json");
  if (!answer || answer->status != 201) {
    throw std::runtime_error("fault refused: " +
                             (answer ? answer->body : std::string("no answer")));
  }
  // The simulator answers 201 with the new fault; its numeric id is what tells optional faults
  // apart at stop.
  const auto id = parse_json(answer->body).and_then([](const JsonValue& added) {
    return i64_at(added, "/id");
  });
  if (!id) {
    throw std::runtime_error("the simulator gave the fault no id: " + answer->body);
  }
  if (use == FaultUse::optional) {
    optional_faults_.insert(*id);
  }
}

void SimProcess::expect_faults_used() const {
  httplib::Client client("127.0.0.1", port_);
  client.set_read_timeout(10, 0);
  const auto answer = client.Get("/__sim/faults");
  // A failure to read or parse the list, or a list that is not an array, records one failure
  // instead of throwing, since this also runs from the destructor through stop.
  const auto held = answer && answer->status == 200 ? parse_json(answer->body) : std::nullopt;
  if (!held || !held->is_array()) {
    ADD_FAILURE() << "cannot read the simulator's faults";
    return;
  }
  for (const JsonValue& fault : *held) {
    const std::int64_t remaining = i64_at(fault, "/remaining").value_or(0);
    const std::int64_t used = i64_at(fault, "/used").value_or(0);
    // A fault counts as used when it has no uses left and was met at least once; remaining 0 with
    // used 0 is a fault for every request that no request met. A fault for two requests met once
    // has remaining 1 and fails as "1 left".
    if (optional_faults_.contains(i64_at(fault, "/id").value_or(0)) ||
        (remaining == 0 && used > 0)) {
      continue;
    }
    const std::string method = str_at(fault, "/method").value_or("");
    ADD_FAILURE() << "the fault on " << (method.empty() ? "any method" : method) << " "
                  << str_at(fault, "/path").value_or("?") << " was left unused ("
                  << (remaining == 0 ? "every request" : std::to_string(remaining) + " left")
                  << ", used " << used << " time(s))";
  }
}

} // namespace kelto::test
