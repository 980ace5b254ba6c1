#include "core/files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelto {
namespace {

std::unexpected<CliError> system_error(int error) {
  return fail(ErrorKind::failure, std::strerror(error));
}

// Appends what `read_chunk(buffer, size)` gives (a byte count, 0 at the end, -1 with errno set
// when the read failed: it waits and retries itself) until the end. One byte past `limit` is enough
// to know the input is too large, so no more is ever read; the buffer grows with what arrived,
// never with what an input claims to hold.
template <class ReadChunk>
Result<std::string> read_bounded(ReadChunk read_chunk, std::size_t limit) {
  std::string content;
  std::array<char, 65536> buffer{};
  while (true) {
    const std::size_t want = std::min(buffer.size(), limit - content.size() + 1);
    const ssize_t got = read_chunk(buffer.data(), want);
    if (got < 0) {
      return system_error(errno);
    }
    if (got == 0) {
      return content;
    }
    content.append(buffer.data(), static_cast<std::size_t>(got));
    if (content.size() > limit) {
      return fail(ErrorKind::usage, "larger than " + size_text(limit));
    }
  }
}

// After a read of `fd` failed with `error`: whether reading again may give input. It may after an
// interruption, or where someone made a shared description non-blocking (EAGAIN) once input, its
// end or an error is there, which this waits for as a blocking read would have. False with errno
// set to `error` otherwise.
bool read_again(int fd, int error) {
  if (error == EINTR) {
    return true;
  }
  if ((error == EAGAIN || error == EWOULDBLOCK) && fd >= 0) {
    pollfd input{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&input, 1, -1) >= 0 || errno == EINTR) {
      return true;
    }
  }
  errno = error;
  return false;
}

} // namespace

Result<std::string> read_open_file(int fd, std::size_t limit, FileKind kind) {
  if (kind == FileKind::regular) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      return system_error(errno);
    }
    if (!S_ISREG(info.st_mode)) {
      return fail(ErrorKind::usage, "not a regular file");
    }
  }
  return read_bounded([fd](char* buffer, std::size_t size) { return read_some(fd, buffer, size); },
                      limit);
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit, FileKind kind) {
  // Non-blocking where only a regular file will do, so that a FIFO in its place fails the check
  // below instead of waiting for a writer; a regular file reads the same either way.
  const int flags = O_RDONLY | O_CLOEXEC | (kind == FileKind::regular ? O_NONBLOCK : 0);
  const UniqueFd file(::open(path.c_str(), flags));
  if (file.get() < 0) {
    return system_error(errno);
  }
  return read_open_file(file.get(), limit, kind);
}

Result<std::string> read_stream(std::FILE* stream, std::size_t limit) {
  return read_bounded(
      [stream](char* buffer, std::size_t size) -> ssize_t {
        // Past the end of input stdio would read the descriptor again, and a terminal would need
        // Ctrl-D once more for every read.
        if (std::feof(stream) != 0) {
          return 0;
        }
        while (true) {
          errno = 0;
          const std::size_t got = std::fread(buffer, 1, size, stream);
          if (std::ferror(stream) == 0) {
            return static_cast<ssize_t>(got);
          }
          // The error flag would stay set for every later call: clear it, keep what arrived, and
          // let the next call meet a lasting error again.
          const int error = errno != 0 ? errno : EIO;
          std::clearerr(stream);
          if (got > 0) {
            return static_cast<ssize_t>(got);
          }
          if (!read_again(::fileno(stream), error)) {
            return -1;
          }
        }
      },
      limit);
}

int read_byte(std::FILE* stream) {
  while (true) {
    errno = 0;
    const int byte = std::fgetc(stream);
    if (byte != EOF || std::ferror(stream) == 0) {
      return byte;
    }
    if (!read_again(::fileno(stream), errno != 0 ? errno : EIO)) {
      return EOF;
    }
    std::clearerr(stream);
  }
}

ssize_t read_some(int fd, char* buffer, std::size_t size) {
  while (true) {
    const ssize_t got = ::read(fd, buffer, size);
    if (got >= 0 || !read_again(fd, errno)) {
      return got;
    }
  }
}

std::string path_text(const std::filesystem::path& path) {
  return to_valid_utf8(path.native());
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Someone made a shared description non-blocking: wait for room instead.
      pollfd room{.fd = fd, .events = POLLOUT, .revents = 0};
      ::poll(&room, 1, -1);
    } else if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

} // namespace kelto
