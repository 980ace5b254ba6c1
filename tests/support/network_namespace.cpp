#include "network_namespace.hpp"

#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <stdexcept>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "namespace_copy.hpp"

namespace kelto::test {
namespace {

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

} // namespace

bool runs_in_private_network() {
  // Root needs no user namespace to bind a low port, and may be where user namespaces are off.
  const bool root = ::geteuid() == 0;
  if (!runs_in_namespace_copy(root ? std::vector<std::string>{"--net"}
                                   : std::vector<std::string>{"--user", "--map-root-user", "--net"},
                              "a test that needs a fixed port")) {
    return false;
  }
  bring_up_loopback();
  return true;
}

} // namespace kelto::test
