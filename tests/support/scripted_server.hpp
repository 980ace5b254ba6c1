#pragma once
// An HTTP server inside the test process that answers exactly as a test scripts it and records
// every request it receives, for answers a realistic service would never give.

#include <httplib.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelto::test {

struct ReceivedRequest {
  std::string method;
  std::string path; // with the query, as sent
  httplib::Headers headers;
  std::string body;

  // The value of header `name` (any case), or the empty text.
  std::string header(const std::string& name) const;
  // True when a header `name` (any case) was sent.
  bool has_header(const std::string& name) const { return headers.count(name) > 0; }
};

// Register routes on `server()` before `start()`; the destructor stops the server.
class ScriptedServer {
public:
  ScriptedServer();
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  httplib::Server& server() { return server_; }

  // Binds an ephemeral port on 127.0.0.1 and serves on a thread until destruction.
  void start();

  // "http://127.0.0.1:PORT".
  std::string url() const;
  int port() const { return port_; }

  // Every request received so far, in order.
  std::vector<ReceivedRequest> requests() const;

private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<ReceivedRequest> requests_;
};

// A port on 127.0.0.1 that refuses connections (bound once, then released).
int refused_port();

// A listening socket on 127.0.0.1 that accepts connections into its backlog and never answers.
class SilentListener {
public:
  SilentListener();
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  int port() const { return port_; }

private:
  int fd_ = -1;
  int port_ = 0;
};

} // namespace kelto::test
