#include "test_registry.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "scripted_server.hpp"
#include "tls.hpp"

namespace kelto::test {
namespace {

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

} // namespace

TestRegistry::TestRegistry(const TestRegistryOptions& options) {
  const auto& dir = dir_.path();
  std::filesystem::create_directories(dir / "data");
  std::string tls;
  if (options.tls) {
    const TestCa ca;
    const TestCa::Issued identity = ca.issue("IP:127.0.0.1");
    // skopeo's --cert-dir takes every *.key there for a client key, so the CA stays alone in it.
    std::filesystem::create_directories(cert_dir());
    std::filesystem::copy_file(ca.ca_file(), ca_file());
    std::filesystem::copy_file(identity.cert, dir / "server.crt");
    std::filesystem::copy_file(identity.key, dir / "server.key");
    tls = "  tls:\n    certificate: " + (dir / "server.crt").string() +
          "\n    key: " + (dir / "server.key").string() + "\n";
  }
  std::string auth;
  if (!options.user.empty()) {
    const RunResult hashed =
        run_process({.argv = {"/usr/bin/htpasswd", "-Bbn", options.user, options.password},
                     .env = base_env(dir)});
    if (hashed.status != 0) {
      throw std::runtime_error("htpasswd failed: " + hashed.err);
    }
    write_file(dir / "htpasswd", hashed.out);
    auth = "auth:\n  htpasswd:\n    realm: kelto-test\n    path: " + (dir / "htpasswd").string() +
           "\n";
  }

  // The port is free when chosen; another process taking it in between only fails this test.
  port_ = options.port != 0 ? options.port : refused_port();
  const std::string own_url = options.own_url.empty() ? "" : "  host: " + options.own_url + "\n";
  // Info-level logs name the user each request authenticated as.
  write_file(dir / "config.yml", "version: 0.1\n"
                                 "log:\n  level: info\n"
                                 "storage:\n  filesystem:\n    rootdirectory: " +
                                     (dir / "data").string() + "\nhttp:\n  addr: 127.0.0.1:" +
                                     std::to_string(port_) + "\n" + own_url + tls + auth);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log_file = (dir / "registry.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_ = spawn_with_default_signals(
      {"/usr/bin/docker-registry", "serve", (dir / "config.yml").string()}, environ, actions);
  posix_spawn_file_actions_destroy(&actions);
  if (pid_ < 0) {
    throw std::runtime_error("cannot start docker-registry");
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!accepts_connections(port_)) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("docker-registry exited: " + log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      stop();
      throw std::runtime_error("docker-registry did not start: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

TestRegistry::~TestRegistry() {
  stop();
}

void TestRegistry::stop() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGTERM);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

std::string TestRegistry::host() const {
  return "127.0.0.1:" + std::to_string(port_);
}

std::string TestRegistry::log() const {
  return read_file(dir_.path() / "registry.log");
}

} // namespace kelto::test
