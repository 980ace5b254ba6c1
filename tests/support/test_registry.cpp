#include "test_registry.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <netinet/in.h>
#include <set>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "scripted_server.hpp"
#include "tls.hpp"

namespace kelto::test {
namespace {

// Whether process `pid` holds a socket listening on 127.0.0.1:`port`. A connection that succeeds
// would not tell: another program holding the port answers just the same.
bool listens_on(pid_t pid, int port) {
  const std::filesystem::path proc = "/proc/" + std::to_string(pid);
  // The table prints the address as the number its network-order bytes make on this machine.
  const std::string local = fmt::format("{:08X}:{:04X}", htonl(INADDR_LOOPBACK), port);
  std::set<std::string> sockets;
  std::ifstream table(proc / "net" / "tcp");
  std::string line;
  std::getline(table, line); // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local_address, remote_address, state, queues, timer, retransmits, uid,
        timeout, inode;
    fields >> slot >> local_address >> remote_address >> state >> queues >> timer >> retransmits >>
        uid >> timeout >> inode;
    if (local_address == local && state == "0A") { // 0A: LISTEN
      sockets.insert("socket:[" + inode + "]");
    }
  }
  std::error_code error;
  for (std::filesystem::directory_iterator fd(proc / "fd", error), end; !error && fd != end;
       fd.increment(error)) {
    const std::filesystem::path target = std::filesystem::read_symlink(fd->path(), error);
    if (!error && sockets.contains(target.string())) {
      return true;
    }
  }
  return false;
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

  // The port is free when chosen; another process taking it in between makes the registry exit,
  // which fails this test, and is never mistaken for the registry.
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
  while (!listens_on(pid_, port_)) {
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
