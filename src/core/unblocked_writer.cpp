#include "core/unblocked_writer.hpp"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "core/files.hpp"

namespace kelto {

// The bytes on their way from the writer to its thread. The thread holds it through a shared
// pointer: it may still be blocked in a write when the writer goes.
struct UnblockedWriter::Handover {
  std::mutex mutex;
  std::condition_variable changed;
  std::string waiting; // taken, not yet picked up by the thread
  std::size_t in_write = 0;
  bool failed = false;
  int error = 0; // why it failed
  bool writer_gone = false;

  std::size_t unwritten() const { return waiting.size() + in_write; }
};

namespace {

void write_handed_over(int fd, std::shared_ptr<UnblockedWriter::Handover> handover) {
  std::unique_lock lock(handover->mutex);
  while (true) {
    handover->changed.wait(lock,
                           [&] { return !handover->waiting.empty() || handover->writer_gone; });
    if (handover->waiting.empty()) {
      return;
    }
    const std::string piece = std::move(handover->waiting);
    handover->waiting.clear();
    handover->in_write = piece.size();
    lock.unlock();
    const bool wrote = write_all(fd, piece);
    const int error = errno;
    lock.lock();
    handover->in_write = 0;
    if (!wrote && !handover->failed) {
      handover->failed = true;
      handover->error = error;
    }
    handover->changed.notify_all();
    if (!wrote) {
      return;
    }
  }
}

} // namespace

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
  if (own_.get() >= 0) {
    way_ = Way::own_description;
    return;
  }
  // A terminal may block on a write of any size, even one it reported room for: only a thread
  // of our own may wait on it.
  way_ = Way::by_thread;
  handover_ = std::make_shared<Handover>();
  try {
    std::thread(write_handed_over, fd, handover_).detach();
  } catch (const std::system_error&) {
    handover_->failed = true; // nothing can be written without blocking
    handover_->error = EAGAIN;
  }
}

UnblockedWriter::~UnblockedWriter() {
  if (handover_) {
    // What was taken still goes out, as a write that returned would have.
    std::lock_guard lock(handover_->mutex);
    handover_->writer_gone = true;
    handover_->changed.notify_all();
  }
}

std::ptrdiff_t UnblockedWriter::write_some(std::string_view bytes, std::chrono::milliseconds wait) {
  if (bytes.empty()) {
    return 0;
  }
  if (way_ == Way::by_thread) {
    Handover& handover = *handover_;
    std::unique_lock lock(handover.mutex);
    handover.changed.wait_for(
        lock, wait, [&] { return handover.failed || handover.unwritten() < k_handed_over; });
    if (handover.failed) {
      errno = handover.error;
      return -1;
    }
    const std::size_t taken =
        std::min(bytes.size(), k_handed_over - std::min(k_handed_over, handover.unwritten()));
    handover.waiting.append(bytes.substr(0, taken));
    handover.changed.notify_all();
    return static_cast<std::ptrdiff_t>(taken);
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
  const ssize_t wrote =
      way_ == Way::socket ? ::send(target, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL)
                          : ::write(target, bytes.data(), bytes.size());
  if (wrote < 0) {
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
  }
  return wrote;
}

bool UnblockedWriter::written(std::chrono::milliseconds wait) {
  if (way_ != Way::by_thread) {
    return true;
  }
  Handover& handover = *handover_;
  std::unique_lock lock(handover.mutex);
  return handover.changed.wait_for(lock, wait,
                                   [&] { return handover.failed || handover.unwritten() == 0; });
}

} // namespace kelto
