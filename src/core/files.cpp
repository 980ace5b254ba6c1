#include "core/files.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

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

// A save's temporary files are named after the file, ".{name}.tmp." and a random suffix, so that
// the next save can find those left behind.
std::string temp_prefix(const std::filesystem::path& target) {
  return fmt::format(".{}.tmp", target.filename().string());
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

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Takes the exclusive lock of `fd`, waiting for it when `wait`; false when another holds it (or
// the file system has no locks).
bool lock(int fd, bool wait) {
  while (::flock(fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Whether `name` is `prefix` alone or followed by a dot and more.
bool named_after(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && (name.size() == prefix.size() || name[prefix.size()] == '.');
}

// Removes the temporary files beside `target` named with one of `prefixes` (see `named_after`) that
// no writer holds: a writer holds its lock until its file is renamed or removed, wherever it runs
// (another pid namespace, another machine on a network home), so one whose lock can be taken is
// left over. The name must still lead to the file locked, which a writer may have renamed
// meanwhile.
void remove_unheld(const std::filesystem::path& target, const std::vector<std::string>& prefixes) {
  std::error_code error;
  std::filesystem::directory_iterator entries(folder_of(target), error);
  for (const auto end = std::filesystem::directory_iterator(); !error && entries != end;
       entries.increment(error)) {
    const std::string name = entries->path().filename().string();
    if (std::ranges::none_of(prefixes,
                             [&](const std::string& p) { return named_after(name, p); })) {
      continue;
    }
    const char* const at = entries->path().c_str();
    const UniqueFd file(::open(at, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat locked {};
    struct stat named {};
    if (file.get() >= 0 && lock(file.get(), false) && ::fstat(file.get(), &locked) == 0 &&
        ::lstat(at, &named) == 0 && same_file(locked, named)) {
      ::unlink(at);
    }
  }
}

// A save's temporary file, made beside `target` with `mode` (less the umask) and locked.
struct TempFile {
  std::filesystem::path name;
  UniqueFd file;
  struct stat made {};
};

// Makes the temporary file of a save of `target`, or gives the system's error. Each writer gets its
// own name: with a shared one, a concurrent writer could rename another's half-written file into
// place. The lock can only be taken once the name exists, and a cleanup that takes it first removes
// the file: then the next name is tried.
std::expected<TempFile, int> make_temp_file(const std::filesystem::path& target, mode_t mode) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    TempFile temp{folder_of(target) / (temp_prefix(target) + "." + random_suffix()), {}};
    temp.file = UniqueFd(
        ::open(temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode));
    if (temp.file.get() < 0) {
      if (errno == EEXIST) {
        continue;
      }
      return std::unexpected(errno);
    }
    // Without locks (a file system that has none) the file is written all the same.
    lock(temp.file.get(), true);
    if (::fstat(temp.file.get(), &temp.made) != 0) {
      const int error = errno;
      ::unlink(temp.name.c_str());
      return std::unexpected(error);
    }
    if (temp.made.st_nlink > 0) {
      return temp;
    }
  }
  return std::unexpected(EEXIST);
}

struct InPlaceFailure {
  AtomicWriteFailure::Step step;
  int error;
};

// Writes all of `bytes` over the regular file `target` itself, which keeps its owner, group and
// mode (`mode`, when given, is set first: a file meant to be private is never written wider).
// Gives the step that failed and its error, if one did. A failure after the first byte puts back
// what the file held where it could be read.
std::optional<InPlaceFailure> write_in_place(const std::filesystem::path& target,
                                             std::string_view bytes, std::optional<mode_t> mode) {
  using Step = AtomicWriteFailure::Step;
  const int flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  UniqueFd file(::open(target.c_str(), O_RDWR | flags));
  const bool readable = file.get() >= 0;
  if (!readable && errno == EACCES) {
    file = UniqueFd(::open(target.c_str(), O_WRONLY | flags));
  }
  const int fd = file.get();
  if (fd < 0) {
    return InPlaceFailure{Step::write, errno};
  }
  struct stat info {};
  if (::fstat(fd, &info) != 0) {
    return InPlaceFailure{Step::write, errno};
  }
  if (!S_ISREG(info.st_mode)) {
    return InPlaceFailure{Step::write, EINVAL};
  }
  if (mode && (info.st_mode & 07777) != *mode && ::fchmod(fd, *mode) != 0) {
    return InPlaceFailure{Step::set_mode, errno};
  }
  std::optional<std::string> before;
  if (readable) {
    auto old =
        read_bounded([fd](char* buffer, std::size_t size) { return ::read(fd, buffer, size); },
                     static_cast<std::size_t>(info.st_size));
    if (old) {
      before = std::move(*old);
    }
  }
  const auto replace = [fd](std::string_view content) {
    return ::lseek(fd, 0, SEEK_SET) == 0 && write_all(fd, content) &&
           ::ftruncate(fd, static_cast<off_t>(content.size())) == 0 && ::fsync(fd) == 0;
  };
  if (!replace(bytes)) {
    const int error = errno;
    if (before) {
      replace(*before);
    }
    return InPlaceFailure{Step::write, error};
  }
  return std::nullopt;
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

std::string cannot_write_text(const std::filesystem::path& file, std::string_view why) {
  return fmt::format("cannot write {}: {}", path_text(file), why);
}

TextResult<void> make_folder(const std::filesystem::path& dir) {
  std::error_code error;
  std::filesystem::create_directories(dir, error);
  if (error) {
    return std::unexpected(error.message());
  }
  return {};
}

TextResult<void> make_folder_of(const std::filesystem::path& file) {
  const std::filesystem::path dir = file.parent_path();
  if (dir.empty()) {
    return {};
  }
  if (auto made = make_folder(dir); !made) {
    return std::unexpected(cannot_write_text(file, made.error()));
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

// What a chain of links is followed for: a save or a removal, which follows it where the system
// would, or the read of a state file, which also refuses any link of another user that others
// could have put there. `action` names it in a refusal.
enum class LinkUse { change, read };

TextResult<std::filesystem::path> follow_links(const std::filesystem::path& path, LinkUse use,
                                               std::string_view action) {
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
          action, path_text(at), *writers));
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

TextResult<std::filesystem::path> save_destination(const std::filesystem::path& path,
                                                   std::string_view action) {
  return follow_links(path, LinkUse::change, action);
}

TextResult<Result<std::string>> read_state_file(const std::filesystem::path& path) {
  auto destination = follow_links(path, LinkUse::read, "read");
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
  remove_unheld(target, {temp_prefix(target)});
  struct stat existing {};
  const bool replaces = ::stat(target.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  std::optional<mode_t> mode;
  if (replaces && modes.keep_existing) {
    mode = existing.st_mode & 07777;
  } else if (modes.exact) {
    mode = modes.created;
  }
  // Made private, or with the new file's mode less the umask, which only the system applies;
  // fchmod then sets a mode fixed in advance exactly, so a file meant to be private never exists
  // in a wider mode.
  auto temp = make_temp_file(target, mode ? 0600 : modes.created);
  if (!temp) {
    return failure(Step::write, temp.error());
  }
  const int fd = temp->file.get();
  const auto abandon = [&](Step step, int error) {
    ::unlink(temp->name.c_str());
    return failure(step, error);
  };
  const bool owner_kept =
      !replaces || (temp->made.st_uid == existing.st_uid && temp->made.st_gid == existing.st_gid) ||
      ::fchown(fd, existing.st_uid, existing.st_gid) == 0;
  if (!owner_kept) {
    const auto in_place = write_in_place(target, bytes, modes.keep_existing ? std::nullopt : mode);
    if (!in_place || in_place->error != ETXTBSY) {
      ::unlink(temp->name.c_str());
      if (in_place) {
        return failure(in_place->step, in_place->error);
      }
      return target;
    }
    // A running program: replaced all the same, as the saver's, and so without the bits that
    // would run it with its owner's or group's rights.
    if (mode) {
      *mode &= ~mode_t{S_ISUID | S_ISGID};
    }
  }
  if (mode && ::fchmod(fd, *mode) != 0) {
    return abandon(Step::set_mode, errno);
  }
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    return abandon(Step::write, errno);
  }
  // The lock is held until the name is gone: the file is closed only after the rename.
  if (::rename(temp->name.c_str(), target.c_str()) != 0) {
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

void remove_save_leftovers(const std::filesystem::path& file,
                           std::initializer_list<std::string_view> older) {
  std::vector<std::string> prefixes = {temp_prefix(file)};
  prefixes.insert(prefixes.end(), older.begin(), older.end());
  remove_unheld(file, prefixes);
}

HeldFile::HeldFile(const std::filesystem::path& path) {
  while (true) {
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat locked {};
    struct stat named {};
    if (file.get() < 0 || !lock(file.get(), true) || ::fstat(file.get(), &locked) != 0) {
      return;
    }
    if (::lstat(path.c_str(), &named) == 0 && same_file(locked, named)) {
      file_ = std::move(file);
      return;
    }
    // Replaced or removed while the lock was awaited: the next open finds what is there now.
  }
}

Result<std::string> HeldFile::read(std::size_t limit) const {
  if (!held()) {
    return system_error(ENOENT);
  }
  const int fd = file_.get();
  off_t offset = 0;
  return read_bounded(
      [fd, &offset](char* buffer, std::size_t size) {
        const ssize_t got = ::pread(fd, buffer, size, offset);
        offset += got > 0 ? got : 0;
        return got;
      },
      limit);
}

} // namespace kelto
