#include "scripted_server.hpp"

#include <arpa/inet.h>
#include <chrono>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace kelto::test {
namespace {

// A TCP socket bound to an ephemeral port on 127.0.0.1; gives the descriptor and the port.
std::pair<int, int> bind_loopback() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    throw std::runtime_error("socket failed");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  return {fd, ntohs(address.sin_port)};
}

} // namespace

std::string ReceivedRequest::header(const std::string& name) const {
  const auto found = headers.find(name);
  return found != headers.end() ? found->second : std::string();
}

ScriptedServer::ScriptedServer() {
  // Recorded after the handler ran (the body has been read by then) and before the answer is
  // sent, so a client that has its answer always finds its request here.
  server_.set_post_routing_handler([this](const httplib::Request& request, httplib::Response&) {
    std::string path = request.target.empty() ? request.path : request.target;
    const std::lock_guard lock(mutex_);
    requests_.push_back({request.method, std::move(path), request.headers, request.body});
  });
}

ScriptedServer::~ScriptedServer() {
  if (thread_.joinable()) {
    // A stop() before the server runs is lost and the thread would never end.
    while (!server_.is_running()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server_.stop();
    thread_.join();
  }
}

void ScriptedServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) {
    throw std::runtime_error("could not bind the scripted server");
  }
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

std::string ScriptedServer::url() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::vector<ReceivedRequest> ScriptedServer::requests() const {
  const std::lock_guard lock(mutex_);
  return requests_;
}

int refused_port() {
  const auto [fd, port] = bind_loopback();
  ::close(fd);
  return port;
}

SilentListener::SilentListener() {
  std::tie(fd_, port_) = bind_loopback();
  if (::listen(fd_, 16) != 0) {
    ::close(fd_);
    throw std::runtime_error("listen failed");
  }
}

SilentListener::~SilentListener() {
  ::close(fd_);
}

} // namespace kelto::test
