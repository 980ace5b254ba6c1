/*
 * Gives a reader a non-blocking pipe in two writes: the first before the reader thread starts, the
 * second only once that thread sleeps with nothing unread, has returned, or ten seconds pass.
 * Closing the write end after the second piece is what lets a correct reader see the end of input,
 * and the join makes `got` safe to return.
 */
#include "nonblocking_input.hpp"

#include <atomic>
#include <chrono>
#include <sys/ioctl.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "process.hpp"

namespace kelto::test {

std::string read_in_two_pieces(const std::function<std::string(int fd)>& reader,
                               std::string_view first, std::string_view second) {
  Pipe pipe(true);
  EXPECT_EQ(::write(pipe.write_end.get(), first.data(), first.size()),
            static_cast<ssize_t>(first.size()));
  std::atomic<pid_t> reader_id{0};
  std::atomic<bool> returned{false};
  std::string got;
  std::thread reading([&] {
    reader_id = ::gettid();
    got = reader(pipe.read_end.get());
    returned = true;
  });
  // A thread in state 'S' with no bytes left in the pipe counts as waiting for more; reader_id
  // stays 0 until the thread has stored its id.
  const auto waits_for_more = [&] {
    int unread = 0;
    return reader_id.load() != 0 && ::ioctl(pipe.read_end.get(), FIONREAD, &unread) == 0 &&
           unread == 0 && run_state(reader_id.load()) == 'S';
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!returned.load() && !waits_for_more() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(::write(pipe.write_end.get(), second.data(), second.size()),
            static_cast<ssize_t>(second.size()));
  pipe.write_end.reset();
  reading.join();
  return got;
}

} // namespace kelto::test
