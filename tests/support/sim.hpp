#pragma once
// Runs platform-sim for one test: started with a seed, stopped with SIGTERM when it goes away.

#include <filesystem>
#include <string>

#include <sys/types.h>

#include "core/json.hpp"
#include "process.hpp"

namespace kelto::test {

// The demo fixture that ships with the simulator.
std::filesystem::path demo_seed_path();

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
  // Injects a fault (POST /__sim/faults with `fault`).
  void add_fault(const JsonValue& fault) const;
  // Holds the next GET of `path` (a pattern) for `delay_ms` before it answers, or, with `drop`,
  // before its connection drops; a dropped GET is reopened once by the transport, and that attempt
  // is dropped too.
  void add_slow_get(const std::string& path, int delay_ms, bool drop) const;
  // Sends SIGTERM and waits; the exit status, or -1 when it was already stopped.
  int stop();

private:
  void start(const std::filesystem::path& seed_file);

  TempDir dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

} // namespace kelto::test
