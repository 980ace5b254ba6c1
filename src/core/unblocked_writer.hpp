#pragma once
// Writes to standard output or standard error that never block: a terminal that stops drawing, or
// a pipe nobody reads, takes nothing, and the writer then says so instead of waiting.

#include <chrono>
#include <cstddef>
#include <string_view>

#include "core/unique_fd.hpp"

namespace kelto {

class UnblockedWriter {
public:
  // A writer to `fd`. A terminal, a pipe or a FIFO is written through a file description of our
  // own opened non-blocking, which leaves the flags of the one the shell shares alone; a socket is
  // written with non-blocking sends; a file never holds a write up for long and is written as it
  // is. Where no description of our own can be had (no /proc), writes go in pieces the descriptor
  // reported room for.
  explicit UnblockedWriter(int fd);

  // Writes the start of `bytes`, waiting at most `wait` for room; gives how many bytes were
  // taken (0 when there was no room in that time, or a signal came), or -1 when the write failed.
  std::ptrdiff_t write_some(std::string_view bytes, std::chrono::milliseconds wait);

private:
  enum class Way { own_description, socket, as_is, in_pieces };
  int fd_ = -1;
  UniqueFd own_;
  Way way_ = Way::as_is;
};

} // namespace kelto
