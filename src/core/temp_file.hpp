#pragma once
// Scratch files for data too large to hold in memory: created without a name, so no other user can
// open them and nothing is left behind however the program ends.

#include <string>
#include <utility>

#include "core/error.hpp"

namespace kelto {

// An open file descriptor, closed when its owner goes.
class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }

private:
  int fd_ = -1;
};

// The directory for temporary files: TMPDIR when it is set and not empty, else /tmp.
std::string temp_dir();

// A new, empty file in the directory `dir`, open for reading and writing, that no name leads to;
// its space is freed when the descriptor closes. The error is the system's text.
TextResult<UniqueFd> anonymous_temp_file(const std::string& dir);

} // namespace kelto
