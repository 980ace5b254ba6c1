#include "network_namespace.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <map>
#include <net/if.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "process.hpp"

extern char** environ;

namespace kelto::test {
namespace {

constexpr const char* k_marker = "KELTO_TEST_PRIVATE_NETWORK";

// A new network namespace starts with its loopback interface down.
void bring_up_loopback() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  const bool up = fd >= 0 && ::ioctl(fd, SIOCGIFFLAGS, &request) == 0 &&
                  (request.ifr_flags |= IFF_UP, ::ioctl(fd, SIOCSIFFLAGS, &request) == 0);
  const int error = errno;
  if (fd >= 0) {
    ::close(fd);
  }
  if (!up) {
    throw std::runtime_error(std::string("cannot bring up lo: ") + std::strerror(error));
  }
}

std::map<std::string, std::string> this_environment() {
  std::map<std::string, std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    const std::size_t equals = text.find('=');
    env[text.substr(0, equals)] = equals == std::string::npos ? "" : text.substr(equals + 1);
  }
  return env;
}

} // namespace

PrivateNetwork in_private_network() {
  if (std::getenv(k_marker) != nullptr) {
    bring_up_loopback();
    return {.inside = true};
  }
  // Root needs no user namespace to bind a low port, and may be where user namespaces are off.
  std::vector<std::string> argv = {"/usr/bin/unshare", "--net"};
  if (::geteuid() != 0) {
    argv = {"/usr/bin/unshare", "--user", "--map-root-user", "--net"};
  }
  std::map<std::string, std::string> env = this_environment();
  std::vector<std::string> probe = argv;
  probe.push_back("/bin/true");
  const RunResult made = run_process({.argv = probe, .env = env});
  if (made.status != 0) {
    std::string why = ::geteuid() != 0 ? "user and network namespaces" : "network namespace";
    why.insert(0, "this machine makes no private ");
    why.append(" for a test that needs a fixed port: ");
    why.append(made.err, 0, made.err.find_last_not_of('\n') + 1);
    return {.unavailable = why};
  }
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  argv.push_back(std::filesystem::read_symlink("/proc/self/exe").string());
  argv.push_back(std::string("--gtest_filter=") + test->test_suite_name() + "." + test->name());
  env[k_marker] = "1";
  // Short of ctest's own limit, so that a copy that hangs still has its output shown.
  const RunResult run =
      run_process({.argv = argv, .env = env, .timeout = std::chrono::seconds(100)});
  return {.status = run.status, .output = run.out + run.err};
}

} // namespace kelto::test
