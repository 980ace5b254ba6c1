#include "core/files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"
#include "core/unique_fd.hpp"

namespace kelto {
namespace {

std::unexpected<CliError> system_error(int error) {
  return fail(ErrorKind::failure, std::strerror(error));
}

// Appends what `read_chunk(buffer, size)` gives (a byte count, 0 at the end, -1 with errno set)
// until the end. One byte past `limit` is enough to know the input is too large, so no more is
// ever read; the buffer grows with what arrived, never with what an input claims to hold.
template <class ReadChunk>
Result<std::string> read_bounded(ReadChunk read_chunk, std::size_t limit) {
  std::string content;
  std::array<char, 65536> buffer{};
  while (true) {
    const std::size_t want = std::min(buffer.size(), limit - content.size() + 1);
    const ssize_t got = read_chunk(buffer.data(), want);
    if (got < 0 && errno == EINTR) {
      continue;
    }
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

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// Holds SIGINT, SIGTERM and SIGHUP back from this thread while it lives; one that arrived meanwhile
// is delivered when the previous mask comes back.
class DeferredSignals {
public:
  DeferredSignals() {
    sigset_t deferred;
    sigemptyset(&deferred);
    for (const int number : {SIGINT, SIGTERM, SIGHUP}) {
      sigaddset(&deferred, number);
    }
    ::pthread_sigmask(SIG_BLOCK, &deferred, &previous_);
  }
  ~DeferredSignals() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  DeferredSignals(const DeferredSignals&) = delete;
  DeferredSignals& operator=(const DeferredSignals&) = delete;

private:
  sigset_t previous_{};
};

} // namespace

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit, FileKind kind) {
  // Non-blocking where only a regular file will do, so that a FIFO in its place fails the check
  // below instead of waiting for a writer; a regular file reads the same either way.
  const int flags = O_RDONLY | O_CLOEXEC | (kind == FileKind::regular ? O_NONBLOCK : 0);
  const UniqueFd file(::open(path.c_str(), flags));
  const int fd = file.get();
  if (fd < 0) {
    return system_error(errno);
  }
  if (kind == FileKind::regular) {
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
      return system_error(errno);
    }
    if (!S_ISREG(info.st_mode)) {
      return fail(ErrorKind::usage, "not a regular file");
    }
  }
  return read_bounded([fd](char* buffer, std::size_t size) { return ::read(fd, buffer, size); },
                      limit);
}

Result<std::string> read_stream(std::FILE* stream, std::size_t limit) {
  return read_bounded(
      [stream](char* buffer, std::size_t size) -> ssize_t {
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
        errno = error;
        return -1;
      },
      limit);
}

std::string path_text(const std::filesystem::path& path) {
  return to_valid_utf8(path.native());
}

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  auto text = read_file(path, k_state_file_limit, FileKind::regular);
  if (!text || !is_valid_utf8(*text)) {
    return std::nullopt;
  }
  return std::move(*text);
}

TextResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   mode_t mode) {
  auto written = write_file_atomic_steps(target, bytes, mode);
  if (!written) {
    return std::unexpected(std::move(written.error().text));
  }
  return {};
}

std::expected<void, AtomicWriteFailure>
write_file_atomic_steps(const std::filesystem::path& target, std::string_view bytes, mode_t mode) {
  using Step = AtomicWriteFailure::Step;
  // From the temporary file's creation to its rename or removal, an interruption would leave it
  // behind, holding what may be a token or half a program.
  const DeferredSignals deferred;
  // Each writer gets its own temporary name: with a shared one, a concurrent writer could rename
  // another's half-written file into place. mkstemp creates it 0600; fchmod then sets the final
  // mode exactly, so a file meant to be private never exists in a wider mode.
  const std::filesystem::path dir = target.parent_path();
  std::string temp_name = ".";
  temp_name += target.filename().string();
  temp_name += ".tmp.XXXXXX";
  std::string temp = (dir.empty() ? std::filesystem::path(".") : dir) / temp_name;
  const std::string pattern = temp;
  const int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    return std::unexpected(AtomicWriteFailure{Step::write, pattern, std::strerror(errno)});
  }
  bool open = true;
  const auto abandon = [&](Step step, int error) -> std::expected<void, AtomicWriteFailure> {
    if (open) {
      ::close(fd);
    }
    ::unlink(temp.c_str());
    return std::unexpected(AtomicWriteFailure{step, temp, std::strerror(error)});
  };
  if (::fchmod(fd, mode) != 0) {
    return abandon(Step::set_mode, errno);
  }
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    return abandon(Step::write, errno);
  }
  open = false;
  if (::close(fd) != 0) {
    return abandon(Step::write, errno);
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return abandon(Step::rename, errno);
  }
  return {};
}

} // namespace kelto
