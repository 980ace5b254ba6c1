#pragma once
// Runs platform-sim for one test: started with a seed, stopped with SIGTERM when it goes away.
// A fault the test injected and the program never met fails the test when the simulator stops:
// a test whose fault is not exercised no longer tests what it says.

#include <cstdint>
#include <filesystem>
#include <set>
#include <string>

#include <sys/types.h>

#include "core/json.hpp"
#include "process.hpp"

namespace kelto::test {

// The demo fixture that ships with the simulator.
std::filesystem::path demo_seed_path();

// Whether a test fails when a fault it injected is never met.
enum class FaultUse {
  required,
  // For a request the program may or may not send (a race the test does not control).
  optional,
};

class SimProcess {
public:
  // Starts the simulator seeded from the fixture file `seed_file`.
  explicit SimProcess(const std::filesystem::path& seed_file);
  // Starts the simulator seeded with `seed`, written to a temporary file first.
  explicit SimProcess(const JsonValue& seed);
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT", the API base to give the program under test.
  std::string base_url() const;
  // Every API request the simulator received so far, in order (GET /__sim/requests).
  JsonValue requests() const;
  // Every console session a client attached to, in the order they attached: its `session`, the
  // bytes it `received` and whether its connection has `ended` (GET /__sim/consoles).
  JsonValue consoles() const;
  // Injects a fault (POST /__sim/faults with `fault`). Unless `use` is optional, the test fails
  // when the simulator stops with the fault left: a fault with a count not used that many times,
  // one that applies to every request never used.
  void add_fault(const JsonValue& fault, FaultUse use = FaultUse::required) const;
  // Holds the next GET of `path` (a pattern) for `delay_ms` before it answers, or, with `drop`,
  // before its connection drops; a dropped GET is reopened once by the transport, and that attempt
  // is dropped too.
  void add_slow_get(const std::string& path, int delay_ms, bool drop) const;
  // Checks that every required fault was used, then sends SIGTERM and waits; the exit status, or
  // -1 when it was already stopped.
  int stop();

private:
  void start(const std::filesystem::path& seed_file);
  // Records a test failure for each required fault the simulator still holds unused.
  void expect_faults_used() const;

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  // The ids of the optional faults; injecting a fault is not a change to the process itself.
  mutable std::set<std::int64_t> optional_faults_;
};

} // namespace kelto::test
