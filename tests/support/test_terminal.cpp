/*
 * Drives a pseudo-terminal for tests. A background thread reads the master end (screen_) and keeps
 * everything written to the terminal in shown_; it also writes filler lines while to_feed_ asks
 * for them. type writes keystrokes to the master, and screen and wait_for read shown_ under the
 * mutex. The thread starts last in the constructor, after both ends are open and the initial
 * settings are saved.
 */
#include "test_terminal.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace kelto::test {

using namespace std::chrono_literals;

TestTerminal::TestTerminal() {
  // The master is non-blocking, so the serving thread's reads and writes never stall; O_NOCTTY
  // keeps it from becoming the test process's controlling terminal.
  screen_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK));
  if (screen_.get() >= 0 && ::grantpt(screen_.get()) == 0 && ::unlockpt(screen_.get()) == 0) {
    tty_ = UniqueFd(::open(::ptsname(screen_.get()), O_RDWR | O_NOCTTY));
  }
  // A failed open only records a failure; the serving thread still starts.
  EXPECT_GE(tty_.get(), 0);
  if (tty_.get() >= 0) {
    ::tcgetattr(tty_.get(), &initial_);
  }
  thread_ = std::jthread([this](const std::stop_token& stop) { serve(stop); });
}

termios TestTerminal::settings() const {
  termios now{};
  ::tcgetattr(tty_.get(), &now);
  return now;
}

std::string TestTerminal::screen() const {
  std::lock_guard lock(mutex_);
  return shown_;
}

// Polls every 10 ms for up to 10 s and returns false if the text never appears.
bool TestTerminal::wait_for(const std::string& text) const {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (screen().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

void TestTerminal::type(std::string_view keys) const {
  ASSERT_EQ(::write(screen_.get(), keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

void TestTerminal::serve(const std::stop_token& stop) {
  std::string lines;
  // Fifty 80-byte lines, each a '#', 78 'x' and a newline, make exactly 4000 bytes.
  while (lines.size() < 4000) {
    lines += "#" + std::string(78, 'x') + "\n";
  }
  char buffer[4096];
  while (!stop.stop_requested()) {
    const std::size_t to_feed = to_feed_.load();
    pollfd screen{.fd = screen_.get(),
                  .events = static_cast<short>(POLLIN | (to_feed > 0 ? POLLOUT : 0)),
                  .revents = 0};
    // The 20 ms timeout bounds how long a stop request waits to be seen.
    if (::poll(&screen, 1, 20) <= 0) {
      continue;
    }
    if ((screen.revents & POLLIN) != 0) {
      const ssize_t got = ::read(screen_.get(), buffer, sizeof buffer);
      if (got > 0) {
        std::lock_guard lock(mutex_);
        shown_.append(buffer, static_cast<std::size_t>(got));
      }
    }
    if ((screen.revents & POLLOUT) != 0 && to_feed > 0) {
      const ssize_t fed = ::write(screen_.get(), lines.data(), std::min(to_feed, lines.size()));
      // SIZE_MAX means feed without end, so the counter is never decreased then; otherwise a
      // partial write of 1000 of 4000 bytes leaves 3000 to feed, and the next write starts again
      // from the first line.
      if (fed > 0 && to_feed != SIZE_MAX) {
        to_feed_ -= static_cast<std::size_t>(fed);
      }
    }
    // A hang-up or error is reported on every poll, for instance while the terminal side is
    // closed, so the pause keeps the loop from spinning.
    if ((screen.revents & (POLLERR | POLLHUP)) != 0) {
      std::this_thread::sleep_for(20ms);
    }
  }
}

} // namespace kelto::test
