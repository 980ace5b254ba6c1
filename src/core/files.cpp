#include "core/files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/signals.hpp"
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

std::filesystem::path folder_of(const std::filesystem::path& file) {
  const std::filesystem::path dir = file.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// A save's temporary files are named after the file and their writer's process id, so that the
// next save can tell those no running writer holds: ".{name}.tmp.{pid}." and a random suffix.
std::string temp_prefix(const std::filesystem::path& target) {
  return fmt::format(".{}.tmp.{}.", target.filename().string(), ::getpid());
}

std::string random_suffix() {
  static constexpr std::string_view k_alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device random;
  std::string suffix;
  for (int i = 0; i < 6; ++i) {
    suffix += k_alphabet[random() % k_alphabet.size()];
  }
  return suffix;
}

// Who may hold a save's temporary file that is found beside its file.
enum class Leftovers {
  abandoned, // those whose writer (the process id in the name) is no longer running
  all,       // all of them, whoever wrote them, older names without a writer's id included
};

void remove_leftovers(const std::filesystem::path& target, Leftovers which) {
  const std::string prefix = fmt::format(".{}.tmp.", target.filename().string());
  std::error_code error;
  std::filesystem::directory_iterator entries(folder_of(target), error);
  for (const auto end = std::filesystem::directory_iterator(); !error && entries != end;
       entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (!name.starts_with(prefix)) {
      continue;
    }
    bool remove = which == Leftovers::all;
    if (!remove) {
      const std::string_view rest = std::string_view(name).substr(prefix.size());
      const char* const last = rest.data() + rest.size();
      pid_t writer = 0;
      const auto [after, parsed] = std::from_chars(rest.data(), last, writer);
      remove = parsed == std::errc() && writer > 0 && after != last && *after == '.' &&
               writer != ::getpid() && ::kill(writer, 0) != 0 && errno == ESRCH;
    }
    if (remove) {
      ::unlink(entries->path().c_str());
    }
  }
}

// The content of the open file `fd`, read as `read_file` reads it.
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

} // namespace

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

std::string cannot_write_text(const std::filesystem::path& file, std::string_view why) {
  return fmt::format("cannot write {}: {}", path_text(file), why);
}

TextResult<void> make_folder_of(const std::filesystem::path& file) {
  const std::filesystem::path dir = file.parent_path();
  if (dir.empty()) {
    return {};
  }
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    return std::unexpected(cannot_write_text(file, error.message()));
  }
  return {};
}

namespace {

// Who, besides the user and root, may have put an entry of `owner` in the folder `folder`
// describes: "anyone" where anyone may write to it, "its group" where its group may and the
// folder is not the owner's own; none for an entry of the user or root, or a folder only its
// owner may change.
std::optional<std::string_view> foreign_writers(uid_t owner, const struct stat& folder) {
  if (owner == ::geteuid() || owner == 0) {
    return std::nullopt;
  }
  if ((folder.st_mode & S_IWOTH) != 0) {
    return "anyone";
  }
  if ((folder.st_mode & S_IWGRP) != 0 && owner != folder.st_uid) {
    return "its group";
  }
  return std::nullopt;
}

// What a chain of links is followed for: a save, which follows it where the system would, or the
// read of a state file, which also refuses any link of another user that others could have put
// there.
enum class LinkUse { write, read };

TextResult<std::filesystem::path> follow_links(const std::filesystem::path& path, LinkUse use) {
  std::filesystem::path at = path;
  // The system's own limit on a chain of links ends a loop.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link {};
    if (::lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      // A missing file is the one to create; any other problem shows when it is written.
      return at;
    }
    const std::filesystem::path dir = folder_of(at);
    struct stat folder {};
    if (::stat(dir.c_str(), &folder) != 0) {
      return at;
    }
    const bool shared = (folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) != 0;
    std::optional<std::string_view> writers;
    if (shared && link.st_uid != ::geteuid() && link.st_uid != folder.st_uid) {
      writers = "anyone";
    } else if (use == LinkUse::read) {
      writers = foreign_writers(link.st_uid, folder);
    }
    if (writers) {
      return std::unexpected(fmt::format(
          "refusing to {} through {}: it is another user's link in a folder {} may write to",
          use == LinkUse::read ? "read" : "write", path_text(at), *writers));
    }
    std::error_code error;
    const std::filesystem::path next = std::filesystem::read_symlink(at, error);
    if (error) {
      return at;
    }
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  if (use == LinkUse::read) {
    // Opening the file meets the loop, as any read would: nothing here to refuse.
    return at;
  }
  return std::unexpected(cannot_write_text(path, std::strerror(ELOOP)));
}

} // namespace

TextResult<std::filesystem::path> save_destination(const std::filesystem::path& path) {
  return follow_links(path, LinkUse::write);
}

TextResult<Result<std::string>> read_state_file(const std::filesystem::path& path) {
  auto destination = follow_links(path, LinkUse::read);
  if (!destination) {
    return std::unexpected(std::move(destination).error());
  }
  // Every link on the way was checked: one put in the file's place since is not followed.
  const UniqueFd file(::open(destination->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOFOLLOW));
  if (file.get() < 0) {
    const int error = errno;
    return Result<std::string>(
        fail(error == ENOENT ? ErrorKind::not_found : ErrorKind::failure, std::strerror(error)));
  }
  // Who owns it is asked of the file opened, which no one can swap for another any more.
  struct stat info {};
  struct stat folder {};
  if (::fstat(file.get(), &info) != 0 || ::stat(folder_of(*destination).c_str(), &folder) != 0) {
    return Result<std::string>(system_error(errno));
  }
  if (const auto writers = foreign_writers(info.st_uid, folder)) {
    return std::unexpected(
        fmt::format("refusing to read {}: it is another user's file in a folder {} may write to",
                    path_text(*destination), *writers));
  }
  return read_open_file(file.get(), k_state_file_limit, FileKind::regular);
}

TextResult<std::optional<std::string>> read_utf8_file(const std::filesystem::path& path) {
  auto read = read_state_file(path);
  if (!read) {
    return std::unexpected(std::move(read).error());
  }
  if (!*read || !is_valid_utf8(**read)) {
    return std::nullopt;
  }
  return std::move(**read);
}

std::string AtomicWriteFailure::message() const {
  if (step == Step::link) {
    return text;
  }
  return cannot_write_text(file, text);
}

std::expected<std::filesystem::path, AtomicWriteFailure>
write_file_atomic_steps(const std::filesystem::path& path, std::string_view bytes,
                        FileModes modes) {
  using Step = AtomicWriteFailure::Step;
  auto destination = save_destination(path);
  if (!destination) {
    return std::unexpected(AtomicWriteFailure{Step::link, path, std::move(destination).error()});
  }
  const std::filesystem::path target = std::move(*destination);
  const auto failure = [&](Step step, int error) {
    return std::unexpected(AtomicWriteFailure{step, target, std::strerror(error)});
  };
  // From the temporary file's creation to its rename or removal, an interruption would leave it
  // behind, holding what may be a token or half a program.
  const BlockedSignals deferred{SIGINT, SIGTERM, SIGHUP};
  remove_leftovers(target, Leftovers::abandoned);
  std::optional<mode_t> mode;
  if (struct stat existing{};
      modes.keep_existing && ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode)) {
    mode = existing.st_mode & 07777;
  } else if (modes.exact) {
    mode = modes.created;
  }
  // Each writer gets its own temporary name: with a shared one, a concurrent writer could rename
  // another's half-written file into place. It is made private, or with the new file's mode less
  // the umask, which only the system applies; fchmod then sets a mode fixed in advance exactly, so
  // a file meant to be private never exists in a wider mode.
  std::string temp;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    temp = (folder_of(target) / (temp_prefix(target) + random_suffix())).string();
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                mode ? 0600 : modes.created);
    if (fd < 0 && errno != EEXIST) {
      break;
    }
  }
  if (fd < 0) {
    return failure(Step::write, errno);
  }
  bool open = true;
  const auto abandon = [&](Step step, int error) {
    if (open) {
      ::close(fd);
    }
    ::unlink(temp.c_str());
    return failure(step, error);
  };
  if (mode && ::fchmod(fd, *mode) != 0) {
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
  return target;
}

TextResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   FileModes modes) {
  auto written = write_file_atomic_steps(path, bytes, modes);
  if (!written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

void remove_save_leftovers(const std::filesystem::path& file) {
  remove_leftovers(file, Leftovers::all);
}

} // namespace kelto
