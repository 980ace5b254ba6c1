#pragma once
// Writes to standard output or standard error that never block: a terminal that stops drawing, or
// a pipe nobody reads, takes nothing, and the writer then says so instead of waiting.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "core/unique_fd.hpp"

namespace kelto {

class UnblockedWriter {
public:
  // A writer to `fd`. A terminal, a pipe or a FIFO is written through a file description of our
  // own opened non-blocking, which leaves the flags of the one the shell shares alone; a socket is
  // written with non-blocking sends; a file never holds a write up for long and is written as it
  // is. Where no description of our own can be had (no /proc, or a terminal of another user's
  // that we may not open again), a thread of the writer's makes the blocking writes, and the
  // writer takes at most `k_handed_over` bytes ahead of it.
  explicit UnblockedWriter(int fd);
  ~UnblockedWriter();
  UnblockedWriter(const UnblockedWriter&) = delete;
  UnblockedWriter& operator=(const UnblockedWriter&) = delete;

  // How far the writing thread may fall behind, where there is one.
  static constexpr std::size_t k_handed_over = std::size_t{64} << 10;

  // Writes the start of `bytes`, waiting at most `wait` for room; gives how many bytes were
  // taken (0 when there was no room in that time, or a signal came), or -1 with errno set when the
  // write failed (EPIPE: the reader has gone).
  std::ptrdiff_t write_some(std::string_view bytes, std::chrono::milliseconds wait);

  // Waits at most `wait` for every byte taken to be written; false while some wait still. True
  // too once a write failed: nothing more will go out.
  bool written(std::chrono::milliseconds wait);

  struct Handover;

private:
  enum class Way { own_description, socket, as_is, by_thread };
  int fd_ = -1;
  UniqueFd own_;
  Way way_ = Way::as_is;
  std::shared_ptr<Handover> handover_;
};

} // namespace kelto
