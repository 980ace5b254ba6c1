#pragma once
// The simulator's HTTP side: every request is logged, checked against the injected faults and
// then answered by the simulated platform. Control endpoints under /__sim/ serve the tests.

#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <httplib.h>

#include "world.hpp"

namespace kelto::sim {

// An injected misbehaviour for the next requests that match `method` and `path`.
struct Fault {
  std::string method; // empty: any method
  std::string path_text;
  std::regex path;           // searched in the request target (path and query)
  std::optional<int> status; // answer with this status instead of the simulated one
  JsonValue body;            // a string is sent as it is, anything else as compact JSON
  JsonValue headers;         // added to the answer, whether faulted or not
  std::chrono::milliseconds delay{0};
  bool drop = false;          // close the connection without an answer
  bool reset = false;         // reset the connection (a TCP RST) without an answer
  std::int64_t remaining = 1; // 0: every matching request
  std::int64_t id = 0;        // in the order added, so a test can tell its faults apart
  std::int64_t used = 0;      // matching requests so far
};

class SimServer {
public:
  explicit SimServer(World world);
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Binds 127.0.0.1:`port` (0 for an ephemeral port), never one another socket listens on; the
  // bound port, or -1 with errno saying why.
  int bind(int port);

  // Serves until `stop` is called.
  void serve();

  // Ends `serve`; safe to call from another thread at any time after `bind`.
  void stop();

private:
  void handle(const httplib::Request& request, httplib::Response& response);
  void control(const httplib::Request& request, httplib::Response& response);
  std::optional<Fault> take_fault(const httplib::Request& request);

  httplib::Server http_;
  std::mutex mutex_; // guards everything below
  World world_;
  JsonValue log_ = JsonValue::array();
  std::vector<Fault> faults_;
  std::int64_t faults_added_ = 0;
};

} // namespace kelto::sim
