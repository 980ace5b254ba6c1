#pragma once
// A pseudo-terminal for tests of what a program does on a real terminal: its line discipline,
// echo, Ctrl-D and raw mode, without a terminal emulator.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <termios.h>
#include <thread>

#include "core/unique_fd.hpp"

namespace kelto::test {

// A pseudo-terminal whose screen side the test holds: what is written to the terminal is collected,
// and when asked, lines are typed into it without pause, as a paste that never ends or a program
// that keeps feeding the terminal does.
class TestTerminal {
public:
  TestTerminal();

  // The terminal's own side, for a program's standard streams.
  int tty() const { return tty_.get(); }
  // The settings the terminal had before anybody changed them.
  const termios& initial() const { return initial_; }
  termios settings() const;
  // Everything written to the terminal so far, echo included.
  std::string screen() const;
  // Waits until the screen shows `text`; false after ten seconds.
  bool wait_for(const std::string& text) const;
  // Types `keys` as a user does (Ctrl-D is "\x04").
  void type(std::string_view keys) const;
  // Types `bytes` of lines, as a paste does, in the background.
  void feed(std::size_t bytes) { to_feed_ = bytes; }
  void feed_without_end() { feed(SIZE_MAX); }

private:
  void serve(const std::stop_token& stop);

  UniqueFd screen_;
  UniqueFd tty_;
  termios initial_{};
  std::atomic<std::size_t> to_feed_{0};
  mutable std::mutex mutex_;
  std::string shown_;
  std::jthread thread_; // last: it uses the others
};

} // namespace kelto::test
