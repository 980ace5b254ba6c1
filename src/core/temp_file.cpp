#include "core/temp_file.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelto {

std::string temp_dir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

TextResult<UniqueFd> anonymous_temp_file(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, S_IRUSR | S_IWUSR);
  if (fd >= 0) {
    return UniqueFd(fd);
  }
  // File systems without unnamed files: a private name, removed before anything is written, so
  // it exists for the length of one system call.
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  std::string path = dir;
  if (path.empty() || path.back() != '/') {
    path += '/';
  }
  path += ".kelto.XXXXXX";
  UniqueFd named(::mkostemp(path.data(), O_CLOEXEC));
  if (named.get() < 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  if (::unlink(path.c_str()) != 0) {
    return std::unexpected(std::string(std::strerror(errno)));
  }
  return named;
}

} // namespace kelto
