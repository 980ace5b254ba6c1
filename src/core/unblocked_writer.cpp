#include "core/unblocked_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelto {

UnblockedWriter::UnblockedWriter(int fd) : fd_(fd) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return;
  }
  if (S_ISSOCK(info.st_mode)) {
    way_ = Way::socket;
    return;
  }
  if (!S_ISCHR(info.st_mode) && !S_ISFIFO(info.st_mode)) {
    return;
  }
  // Opening the descriptor's /proc entry opens the same terminal or pipe afresh, with flags of
  // our own; a file would get an offset of its own as well, which is why files are written as is.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  own_ = UniqueFd(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  way_ = own_.get() >= 0 ? Way::own_description : Way::in_pieces;
}

std::ptrdiff_t UnblockedWriter::write_some(std::string_view bytes, std::chrono::milliseconds wait) {
  if (bytes.empty()) {
    return 0;
  }
  const int target = way_ == Way::own_description ? own_.get() : fd_;
  if (way_ != Way::as_is) {
    pollfd room{.fd = target, .events = POLLOUT, .revents = 0};
    const int ready = ::poll(&room, 1, static_cast<int>(wait.count()));
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      return 0;
    }
    if (ready < 0) {
      return -1;
    }
  }
  ssize_t wrote = 0;
  switch (way_) {
  case Way::socket:
    wrote = ::send(target, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    break;
  case Way::in_pieces:
    // A pipe that reports room takes PIPE_BUF bytes without blocking; a terminal may still block
    // on that much, which nothing short of a description of our own avoids.
    wrote = ::write(target, bytes.data(), std::min(bytes.size(), std::size_t{PIPE_BUF}));
    break;
  case Way::own_description:
  case Way::as_is:
    wrote = ::write(target, bytes.data(), bytes.size());
    break;
  }
  if (wrote < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  }
  return wrote;
}

} // namespace kelto
