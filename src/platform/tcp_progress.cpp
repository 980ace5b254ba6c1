#include "platform/tcp_progress.hpp"

#include <cstddef>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace kelto {

std::optional<std::uint64_t> tcp_bytes_acked(int fd) {
  tcp_info info{};
  socklen_t size = sizeof info;
  // A kernel older than the counter hands back a shorter record.
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
      size < offsetof(tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) {
    return std::nullopt;
  }
  return info.tcpi_bytes_acked;
}

} // namespace kelto
