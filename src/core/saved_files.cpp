#include "core/saved_files.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "core/signals.hpp"
#include "core/system.hpp"
#include "core/text.hpp"

namespace kelto {
namespace {

std::unexpected<CliError> system_error(int error) {
  return fail(ErrorKind::failure, std::strerror(error));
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

// Opens `path` (never through a link, never waiting on a FIFO) for writing as well where the user
// may: on a network file system an exclusive lock needs a file open for writing.
UniqueFd open_to_lock(const std::filesystem::path& path) {
  constexpr int k_flags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
  // Anything but a regular file (a FIFO, a device) is only opened to be refused by its reader.
  struct stat named {};
  if (::lstat(path.c_str(), &named) == 0 && !S_ISREG(named.st_mode)) {
    return UniqueFd(::open(path.c_str(), O_RDONLY | k_flags));
  }
  UniqueFd file(::open(path.c_str(), O_RDWR | k_flags));
  if (file.get() < 0 && (errno == EACCES || errno == EROFS || errno == ETXTBSY)) {
    file = UniqueFd(::open(path.c_str(), O_RDONLY | k_flags));
  }
  return file;
}

// Whether `name` is `prefix` alone or followed by a dot and more.
bool named_after(std::string_view name, std::string_view prefix) {
  return name.starts_with(prefix) && (name.size() == prefix.size() || name[prefix.size()] == '.');
}

// Removes the temporary files beside `target` named with one of `prefixes` (see `named_after`) that
// no writer holds: a writer holds its lock until its file is renamed or removed, wherever it runs
// (another pid namespace, another machine on a network home), so one whose lock can be taken is
// left over. One whose lock cannot be taken at all may be a writer's still: it stays. The name
// must still lead to the file locked, which a writer may have renamed meanwhile.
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
    const UniqueFd file = open_to_lock(entries->path());
    struct stat locked {};
    struct stat named {};
    if (file.get() >= 0 && lock_exclusive(file.get(), std::nullopt) == Lock::held &&
        ::fstat(file.get(), &locked) == 0 && ::lstat(at, &named) == 0 && same_file(locked, named)) {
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
    // Only a cleanup trying its own lock can hold it for a moment. Without locks (a file system
    // that has none) the file is written all the same.
    lock_exclusive(temp.file.get(), std::chrono::steady_clock::now() + k_lock_wait);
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

// Who, besides what the system gives, a file a save makes beside `target` belongs to: root saving
// into another user's folder gives it to that user and the folder's group.
std::optional<std::pair<uid_t, gid_t>> owner_for_new(const struct stat& folder) {
  if (::geteuid() != 0 || folder.st_uid == 0) {
    return std::nullopt;
  }
  return std::pair{folder.st_uid, folder.st_gid};
}

std::string lock_held_text() {
  return fmt::format("another program held its lock for {} seconds", k_lock_wait.count());
}

struct InPlaceFailure {
  AtomicWriteFailure::Step step;
  int error;
};

// Writes all of `bytes` over the regular file `target` itself, which keeps its owner, group and
// mode: no file whose mode is forced is written in place, so nothing changes the mode before the
// write to be put back after a failure. Unless `locked` (its saver holds the lock already),
// the file's lock is held meanwhile, so two writers never mix. A failure after the first byte puts
// back what the file held where it could be read.
std::optional<InPlaceFailure> write_in_place(const std::filesystem::path& target,
                                             std::string_view bytes, bool locked) {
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
  if (!locked && lock_exclusive(fd, std::chrono::steady_clock::now() + k_lock_wait) == Lock::busy) {
    return InPlaceFailure{Step::write, EWOULDBLOCK};
  }
  std::optional<std::string> before;
  if (readable) {
    if (auto old = read_open_file(fd, static_cast<std::size_t>(info.st_size), FileKind::regular)) {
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

// How a save writes its file, decided before anything is made.
enum class Way { create, replace, in_place };

// The way to save over the regular file `existing` in `folder` with `modes`; an error where the
// save must not write it at all.
std::expected<Way, int> way_over(const std::filesystem::path& target, const struct stat& existing,
                                 const struct stat& folder, FileModes modes) {
  const uid_t self = ::geteuid();
  if (self == 0) {
    // Root may give the new file the old one's owner and group.
    return Way::replace;
  }
  const bool never_in_place = !modes.keep_existing;
  const bool folder_takes_new = ::access(folder_of(target).c_str(), W_OK | X_OK) == 0;
  const bool writable = ::access(target.c_str(), W_OK) == 0;
  if (existing.st_uid == self || (folder.st_uid == self && (folder.st_mode & 022) == 0)) {
    // Hers, or in a folder only she may change, where replacing it is hers to do.
    return folder_takes_new || never_in_place || !writable ? Way::replace : Way::in_place;
  }
  if (never_in_place) {
    // Another user's file, which cannot be made private.
    return std::unexpected(EPERM);
  }
  // Another user's file she may write: kept theirs. One she may not write is not replaced in a
  // folder others share.
  if (!writable) {
    return std::unexpected(EACCES);
  }
  return Way::in_place;
}

// Saves `bytes` as the file `path` leads to (see `write_file_atomic_steps`). `held` is the lock of
// a state file its saver holds, whose file must still be trusted.
std::expected<std::filesystem::path, AtomicWriteFailure>
save_file(const std::filesystem::path& path, std::string_view bytes, FileModes modes,
          const HeldFile* held) {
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
  struct stat folder {};
  if (::stat(folder_of(target).c_str(), &folder) != 0) {
    return failure(Step::write, errno);
  }
  const bool found = ::stat(target.c_str(), &existing) == 0;
  // A state file that was not there when its lock was asked for and is now was made by another
  // run, whose content this save has not seen: its saver starts over.
  if (found && held != nullptr && held->absent()) {
    return std::unexpected(AtomicWriteFailure{Step::rename, target, std::strerror(EEXIST)});
  }
  const bool replaces = found && S_ISREG(existing.st_mode);
  if (replaces && held != nullptr && !trusted_owner(existing.st_uid)) {
    return std::unexpected(AtomicWriteFailure{
        Step::link, path,
        fmt::format("refusing to write {}: it belongs to another user", path_text(target))});
  }
  Way way = Way::create;
  if (replaces) {
    auto chosen = way_over(target, existing, folder, modes);
    if (!chosen) {
      return failure(Step::write, chosen.error());
    }
    way = *chosen;
  }
  std::optional<mode_t> mode;
  if (replaces && modes.keep_existing) {
    mode = existing.st_mode & 07777;
  } else if (modes.exact) {
    mode = modes.created;
  }
  if (way == Way::in_place) {
    const auto in_place = write_in_place(target, bytes, held != nullptr && held->exists());
    if (!in_place) {
      return target;
    }
    if (in_place->error == EWOULDBLOCK) {
      return std::unexpected(AtomicWriteFailure{Step::write, target, lock_held_text()});
    }
    if (in_place->error != ETXTBSY) {
      return failure(in_place->step, in_place->error);
    }
    // A running program: replaced all the same, as the saver's, and so without the bits that
    // would run it with its owner's or group's rights.
    way = Way::replace;
    existing.st_uid = ::geteuid();
    existing.st_gid = ::getegid();
    if (mode) {
      *mode &= ~mode_t{S_ISUID | S_ISGID};
    }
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
  if (way == Way::create) {
    if (const auto owner = owner_for_new(folder);
        owner && ::fchown(fd, owner->first, owner->second) != 0) {
      return abandon(Step::write, errno);
    }
  } else if (existing.st_uid != temp->made.st_uid || existing.st_gid != temp->made.st_gid) {
    if (::geteuid() == 0) {
      if (::fchown(fd, existing.st_uid, existing.st_gid) != 0) {
        return abandon(Step::write, errno);
      }
    } else if (existing.st_uid == temp->made.st_uid) {
      // Her file keeps its group where she belongs to it, and otherwise takes hers.
      (void)::fchown(fd, static_cast<uid_t>(-1), existing.st_gid);
    }
  }
  if (!write_all(fd, bytes)) {
    return abandon(Step::write, errno);
  }
  // After the write (and any change of owner), which clears set-user-ID and set-group-ID bits
  // where the writer may not keep them.
  if (mode && ::fchmod(fd, *mode) != 0) {
    return abandon(Step::set_mode, errno);
  }
  if (::fsync(fd) != 0) {
    return abandon(Step::write, errno);
  }
  // ... and is made only where it still is not, for the same reason.
  if (held != nullptr && held->absent()) {
    if (::link(temp->name.c_str(), target.c_str()) == 0) {
      ::unlink(temp->name.c_str());
      return target;
    }
    if (errno == EEXIST) {
      return abandon(Step::rename, EEXIST);
    }
  }
  // The lock is held until the name is gone: the file is closed only after the rename.
  if (::rename(temp->name.c_str(), target.c_str()) != 0) {
    return abandon(Step::rename, errno);
  }
  return target;
}

} // namespace

Lock lock_exclusive(int fd, std::optional<std::chrono::steady_clock::time_point> until) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) {
      continue;
    }
    if (errno != EWOULDBLOCK) {
      return Lock::unavailable;
    }
    if (!until || std::chrono::steady_clock::now() >= *until) {
      return Lock::busy;
    }
    // A lock has no wait with a time-out: look again shortly.
    ::poll(nullptr, 0, 10);
  }
  return Lock::held;
}

std::string cannot_write_text(const std::filesystem::path& file, std::string_view why) {
  return fmt::format("cannot write {}: {}", path_text(file), why);
}

TextResult<void> make_folder(const std::filesystem::path& dir) {
  // The folders missing, the innermost first.
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = dir; !at.empty(); at = at.parent_path()) {
    struct stat info {};
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) {
        return std::unexpected(std::string(std::strerror(ENOTDIR)));
      }
      break;
    }
    missing.push_back(at);
    if (at == at.parent_path()) {
      break;
    }
  }
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    if (::mkdir(made->c_str(), 0777) != 0) {
      if (errno == EEXIST && std::filesystem::is_directory(*made)) {
        continue;
      }
      return std::unexpected(std::string(std::strerror(errno)));
    }
    struct stat folder {};
    if (::stat(folder_of(*made).c_str(), &folder) != 0) {
      continue;
    }
    if (const auto owner = owner_for_new(folder);
        owner && ::lchown(made->c_str(), owner->first, owner->second) != 0) {
      return std::unexpected(std::string(std::strerror(errno)));
    }
  }
  return {};
}

TextResult<void> make_folder_of(const std::filesystem::path& file) {
  if (auto made = make_folder(file.parent_path()); !made) {
    return std::unexpected(cannot_write_text(file, made.error()));
  }
  return {};
}

TextResult<std::filesystem::path> save_destination(const std::filesystem::path& path,
                                                   std::string_view action) {
  std::filesystem::path at = path;
  // The system's own limit on a chain of links ends a loop.
  for (int hops = 0; hops < 40; ++hops) {
    struct stat link {};
    if (::lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
      // A missing file is the one to create; any other problem shows when it is written.
      return at;
    }
    struct stat folder {};
    if (::stat(folder_of(at).c_str(), &folder) != 0) {
      return at;
    }
    const bool shared = (folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) != 0;
    if (shared && link.st_uid != ::geteuid() && link.st_uid != folder.st_uid) {
      return std::unexpected(fmt::format(
          "refusing to {} through {}: it is another user's link in a folder anyone may write to",
          action, path_text(at)));
    }
    std::error_code error;
    const std::filesystem::path next = std::filesystem::read_symlink(at, error);
    if (error) {
      return at;
    }
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  if (action == "read") {
    // Opening the file meets the loop, as any read would: nothing here to refuse.
    return at;
  }
  return std::unexpected(cannot_write_text(path, std::strerror(ELOOP)));
}

bool trusted_owner(uid_t owner) {
  const uid_t self = ::geteuid();
  if (owner == self || owner == 0) {
    return true;
  }
  if (self != 0) {
    return false;
  }
  // Root running with another user's home acts for that user.
  const auto home = home_dir();
  struct stat info {};
  return home && ::stat(home->c_str(), &info) == 0 && info.st_uid == owner;
}

TextResult<Result<std::string>> read_state_file(const std::filesystem::path& path) {
  auto destination = save_destination(path, "read");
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
  if (::fstat(file.get(), &info) != 0) {
    return Result<std::string>(system_error(errno));
  }
  if (!trusted_owner(info.st_uid)) {
    return std::unexpected(
        fmt::format("refusing to read {}: it belongs to another user", path_text(*destination)));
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
  return save_file(path, bytes, modes, nullptr);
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

TextResult<HeldFile> HeldFile::take(const std::filesystem::path& path, std::string_view action) {
  auto destination = save_destination(path, action);
  if (!destination) {
    return std::unexpected(std::move(destination).error());
  }
  const auto until = std::chrono::steady_clock::now() + k_lock_wait;
  while (true) {
    UniqueFd file = open_to_lock(*destination);
    if (file.get() < 0) {
      return HeldFile(std::move(*destination), UniqueFd(), errno);
    }
    struct stat locked {};
    if (::fstat(file.get(), &locked) != 0) {
      return HeldFile(std::move(*destination), UniqueFd(), errno);
    }
    if (!S_ISREG(locked.st_mode)) {
      // Kept for its reader to refuse, and replaced by a save.
      return HeldFile(std::move(*destination), std::move(file));
    }
    // Asked before the lock is awaited: another user's file is neither used nor waited for.
    if (!trusted_owner(locked.st_uid)) {
      return std::unexpected(fmt::format("refusing to {} {}: it belongs to another user", action,
                                         path_text(*destination)));
    }
    const Lock got = lock_exclusive(file.get(), until);
    if (got == Lock::busy) {
      return std::unexpected(
          fmt::format("cannot {} {}: {}", action, path_text(*destination), lock_held_text()));
    }
    struct stat named {};
    if (got == Lock::unavailable ||
        (::lstat(destination->c_str(), &named) == 0 && same_file(locked, named))) {
      return HeldFile(std::move(*destination), std::move(file));
    }
    // Replaced or removed while the lock was awaited: the next open finds what is there now.
  }
}

Result<std::string> HeldFile::read(std::size_t limit) const {
  if (!exists()) {
    return fail(absent() ? ErrorKind::not_found : ErrorKind::failure, std::strerror(open_error_));
  }
  // From the start, where a file has one.
  if (::lseek(opened_.get(), 0, SEEK_SET) != 0 && errno != ESPIPE) {
    return system_error(errno);
  }
  return read_open_file(opened_.get(), limit, FileKind::regular);
}

TextResult<bool> HeldFile::save(std::string_view bytes, FileModes modes) const {
  auto written = save_file(file_, bytes, modes, this);
  if (written) {
    return true;
  }
  const AtomicWriteFailure& failure = written.error();
  if (failure.step == AtomicWriteFailure::Step::rename && failure.text == std::strerror(EEXIST)) {
    return false;
  }
  return std::unexpected(failure.message());
}

TextResult<void> write_state_file(const std::filesystem::path& path, std::string_view bytes,
                                  FileModes modes) {
  while (true) {
    KELTO_TRY_ASSIGN(held, HeldFile::take(path));
    KELTO_TRY_ASSIGN(saved, held.save(bytes, modes));
    if (saved) {
      return {};
    }
  }
}

} // namespace kelto
