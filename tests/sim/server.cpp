#include "server.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <filesystem>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>

#include "console_listener.hpp"

namespace kelto::sim {
namespace {

void send_json(httplib::Response& response, int status, const JsonValue& body) {
  response.status = status;
  response.set_content(dump_compact(body), "application/json");
}

std::string lower(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return text;
}

// The request as the log keeps it. The server's own REMOTE_ADDR-style entries are not headers the
// client sent, so they stay out.
JsonValue log_entry(const httplib::Request& request) {
  // Header names are lowercased and repeats joined with ", ", so two X-Tag headers become one
  // "x-tag": "a, b".
  JsonValue headers = JsonValue::object();
  for (const auto& [name, value] : request.headers) {
    const std::string key = lower(name);
    if (key == "remote_addr" || key == "remote_port" || key == "local_addr" ||
        key == "local_port") {
      continue;
    }
    if (headers.contains(key)) {
      headers[key] = headers[key].get<std::string>() + ", " + value;
    } else {
      headers[key] = value;
    }
  }
  return {{"method", request.method},
          {"path", request.target},
          {"headers", std::move(headers)},
          {"body", request.body}};
}

// The socket of the client's connection: the server library keeps it to itself, so it is found
// by its two port numbers. -1 when it is gone.
int connection_fd(const httplib::Request& request) {
  std::error_code error;
  // Each entry of /proc/self/fd is tried: non-numeric names, sockets that are not IPv4 and
  // unconnected ones are skipped, and a match needs both the local and the peer port to equal the
  // request's.
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    try {
      fd = std::stoi(entry.path().filename().string());
    } catch (const std::exception&) {
      continue;
    }
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 ||
        local.sin_family != AF_INET) {
      continue;
    }
    length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) {
      continue;
    }
    if (ntohs(local.sin_port) == request.local_port &&
        ntohs(peer.sin_port) == request.remote_port) {
      return fd;
    }
  }
  return -1;
}

// Ends the client's connection before anything is written: with a hang-up (FIN), or with a reset
// (RST). Disconnecting a TCP socket resets its connection and leaves the descriptor open, which
// the server library still owns and closes later.
void end_connection(const httplib::Request& request, bool reset) {
  const int fd = connection_fd(request);
  if (fd < 0) {
    return;
  }
  if (reset) {
    sockaddr unspecified{};
    unspecified.sa_family = AF_UNSPEC;
    ::connect(fd, &unspecified, sizeof unspecified);
  } else {
    ::shutdown(fd, SHUT_RDWR);
  }
}

// The fault described by the control request body `spec`, or the reason it is unusable.
std::optional<Fault> parse_fault(const JsonValue& spec, std::string& error) {
  const auto path = str_at(spec, "/path");
  if (!spec.is_object() || !path) {
    error = "a fault needs a string path";
    return std::nullopt;
  }
  Fault fault;
  fault.path_text = *path;
  try {
    fault.path = std::regex(*path, std::regex::ECMAScript);
  } catch (const std::regex_error& e) {
    error = std::string("bad path pattern: ") + e.what();
    return std::nullopt;
  }
  fault.method = str_at(spec, "/method").value_or("");
  // status is optional: without it the fault only delays and adds headers, and the request still
  // reaches the API.
  if (spec.contains("status")) {
    const auto status = i64_at(spec, "/status");
    if (!status || *status < 100 || *status > 999) {
      error = "status must be an HTTP status number";
      return std::nullopt;
    }
    fault.status = static_cast<int>(*status);
  }
  // A string body is later sent as text/plain, any other non-null body as compact JSON.
  fault.body = spec.contains("body") ? spec["body"] : JsonValue();
  fault.headers = spec.contains("headers") ? spec["headers"] : JsonValue::object();
  if (!fault.headers.is_object() ||
      std::any_of(fault.headers.begin(), fault.headers.end(),
                  [](const JsonValue& v) { return !v.is_string(); })) {
    error = "headers must be an object of strings";
    return std::nullopt;
  }
  fault.delay =
      std::chrono::milliseconds(std::max<std::int64_t>(0, i64_at(spec, "/delay_ms").value_or(0)));
  fault.drop = bool_at(spec, "/drop").value_or(false);
  fault.reset = bool_at(spec, "/reset").value_or(false);
  // count defaults to 1 and negatives become 0; a count of 0 never runs out, so that fault applies
  // to every matching request until the faults are cleared.
  fault.remaining = std::max<std::int64_t>(0, i64_at(spec, "/count").value_or(1));
  return fault;
}

} // namespace

SimServer::SimServer(World world) : world_(std::move(world)) {
  // The library's default adds SO_REUSEPORT, with which a second simulator could listen on a port
  // in use and take half of its connections to a platform of its own.
  http_.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // Every method is registered with the pattern .*, so all paths, control ones included, reach
  // handle.
  const auto handler = [this](const httplib::Request& request, httplib::Response& response) {
    handle(request, response);
  };
  http_.Get(".*", handler);
  http_.Post(".*", handler);
  http_.Put(".*", handler);
  http_.Patch(".*", handler);
  http_.Delete(".*", handler);
  http_.Options(".*", handler);
}

int SimServer::bind(int port) {
  // For port 0 the library picks a free port and returns it, or -1 on failure; otherwise the
  // requested port is returned on success.
  if (port == 0) {
    return http_.bind_to_any_port("127.0.0.1");
  }
  return http_.bind_to_port("127.0.0.1", port) ? port : -1;
}

void SimServer::serve() {
  http_.listen_after_bind();
}

void SimServer::stop() {
  // A stop that comes before the server runs would be lost, and the server would never end.
  while (!http_.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  http_.stop();
}

// Called with mutex_ held. The first fault, in the order added, whose method is empty or equal and
// whose pattern is found anywhere in the target, query included, is used. With count 2 the first
// match leaves remaining 1 and the second erases the fault; the returned copy already counts this
// match in used.
std::optional<Fault> SimServer::take_fault(const httplib::Request& request) {
  for (auto it = faults_.begin(); it != faults_.end(); ++it) {
    if ((!it->method.empty() && it->method != request.method) ||
        !std::regex_search(request.target, it->path)) {
      continue;
    }
    ++it->used;
    Fault fault = *it;
    if (it->remaining > 0 && --it->remaining == 0) {
      faults_.erase(it);
    }
    return fault;
  }
  return std::nullopt;
}

void SimServer::handle(const httplib::Request& request, httplib::Response& response) {
  // Control requests are not logged, and no fault applies to them.
  if (request.path.starts_with("/__sim/")) {
    control(request, response);
    return;
  }
  std::optional<Fault> fault;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(log_entry(request));
    fault = take_fault(request);
  }
  if (fault) {
    // The delay runs outside the lock, so other requests are served meanwhile.
    std::this_thread::sleep_for(fault->delay);
    // Drop or reset ends the connection before anything is written; reset wins when both are set.
    if (fault->drop || fault->reset) {
      end_connection(request, fault->reset);
      return;
    }
    for (const auto& [name, value] : fault->headers.items()) {
      response.set_header(name, value.get<std::string>());
    }
    if (fault->status) {
      response.status = *fault->status;
      if (fault->body.is_string()) {
        response.set_content(fault->body.get<std::string>(), "text/plain");
      } else if (!fault->body.is_null()) {
        response.set_content(dump_compact(fault->body), "application/json");
      }
      return;
    }
  }
  // Routing splits the raw target, so an escaped "/" inside a value stays inside its segment.
  const std::string_view target = request.target;
  // Split at the first ?: "/v1/logs?limit=5" gives path "/v1/logs" and query "limit=5"; without ?
  // the query is empty.
  const std::size_t mark = target.find('?');
  const std::string_view raw_path = target.substr(0, mark);
  const std::string_view query =
      mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
  Reply reply;
  {
    std::lock_guard lock(mutex_);
    reply = handle_api(world_, request.method, raw_path, request.get_header_value("Authorization"),
                       request.body, query);
  }
  for (const auto& [name, value] : reply.headers.items()) {
    response.set_header(name, value.get<std::string>());
  }
  // A raw reply is sent as octet-stream bytes; otherwise the body is sent as compact JSON.
  if (reply.raw) {
    response.status = reply.status;
    response.set_content(*reply.raw, "application/octet-stream");
    return;
  }
  send_json(response, reply.status, reply.body);
}

void SimServer::control(const httplib::Request& request, httplib::Response& response) {
  // The whole control request runs under the lock, so it sees the log and the faults as the API
  // handlers left them.
  std::lock_guard lock(mutex_);
  if (request.path == "/__sim/requests" && request.method == "GET") {
    send_json(response, 200, log_);
  } else if (request.path == "/__sim/consoles" && request.method == "GET") {
    send_json(response, 200, console_inputs());
  } else if (request.path == "/__sim/faults" && request.method == "POST") {
    std::string error = "body is not JSON";
    const auto spec = parse_json(request.body);
    std::optional<Fault> fault = spec ? parse_fault(*spec, error) : std::nullopt;
    if (!fault) {
      send_json(response, 400, {{"detail", error}});
      return;
    }
    // Ids come from a counter that clearing the faults never resets, so no id is given twice in
    // one run; the answer echoes the posted spec with that id added.
    fault->id = ++faults_added_;
    faults_.push_back(std::move(*fault));
    JsonValue added = *spec;
    added["id"] = faults_.back().id;
    send_json(response, 201, added);
  } else if (request.path == "/__sim/faults" && request.method == "GET") {
    JsonValue held = JsonValue::array();
    for (const Fault& fault : faults_) {
      held.push_back({{"id", fault.id},
                      {"method", fault.method},
                      {"path", fault.path_text},
                      {"remaining", fault.remaining},
                      {"used", fault.used}});
    }
    send_json(response, 200, held);
  } else if (request.path == "/__sim/faults" && request.method == "DELETE") {
    // Removes every fault, pending counts included; the request log is kept.
    faults_.clear();
    send_json(response, 200, JsonValue::object());
  } else {
    send_json(response, 404, {{"detail", "unknown control endpoint"}});
  }
}

} // namespace kelto::sim
