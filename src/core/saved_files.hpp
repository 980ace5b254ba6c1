#pragma once
// The files kelto keeps for the user (the session, the default project, Docker's configuration,
// the skill, app.toml, the upgraded program): where a save writes, which state files are used at
// all, the one lock that saves and removals of a state file take, and the save itself, so that a
// crash, a full disk, a concurrent writer or a signal never leaves a file torn or half-made (a
// file another user shares, written in place, excepted).

#include <cerrno>
#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.hpp"
#include "core/files.hpp"
#include "core/unique_fd.hpp"

namespace kelto {

// "cannot write {file}: {why}": how every failure to save a file reads, whichever step failed.
std::string cannot_write_text(const std::filesystem::path& file, std::string_view why);

// Makes the folder `dir` with its parents, or gives the system's text for why not. What root makes
// inside a folder of another user is that user's, with that folder's group, as every file a save
// makes there: her later runs must be able to change it.
TextResult<void> make_folder(const std::filesystem::path& dir);

// Makes the folder `file` goes in (see `make_folder`); a failure reads as one to write `file`.
TextResult<void> make_folder_of(const std::filesystem::path& file);

// How a save sets the mode of the file it writes.
struct FileModes {
  // The mode of a file the save creates: less the umask, unless `exact`.
  mode_t created = 0666;
  bool exact = false;
  // Whether a file that exists keeps its own mode, or gets `created` too.
  bool keep_existing = true;
};

// A file the user could have made: an existing one keeps its mode, a new one gets 0666 less the
// umask.
inline constexpr FileModes k_user_file{};
// A file that may hold secrets of the user's other tools: an existing one keeps its mode (the user
// chose it), a new one is private whatever the umask.
inline constexpr FileModes k_private_new_file{.created = 0600, .exact = true};
// A file that holds kelto's own secrets: private whatever it was and whatever the umask, and so
// never written in place, where it would keep another mode or owner.
inline constexpr FileModes k_private_file{.created = 0600, .exact = true, .keep_existing = false};

// Where a save of `path` writes: the file itself, or where the link at `path` leads (link by link,
// so a link to a file that does not exist yet names where the file goes). A link is followed only
// where the system would follow it when opening a file in that folder: it belongs to the user, or
// its folder is not both world-writable and sticky, or it belongs to the folder's owner. Otherwise
// the error is the whole message, naming the link and what was refused (`action`: "write", "read",
// or "remove" for a removal).
TextResult<std::filesystem::path> save_destination(const std::filesystem::path& path,
                                                   std::string_view action = "write");

// Whether a state file of the user id `owner` is used: it belongs to the user or to root, or, when
// root runs with another user's home, to that home's owner. Whoever else made it could have
// planted a session or an API of their own; which folder it sits in does not matter.
bool trusted_owner(uid_t owner);

// The content of the state file `path` (the saved session, the default project, Docker's
// configuration), read where a save writes it (see `save_destination`) and only when its owner is
// trusted (see `trusted_owner`). The error is the refusal, naming the link or the file; the inner
// result is the read of a regular file within `k_state_file_limit` as `read_file` gives it, with
// kind `not_found` when there is no file.
TextResult<Result<std::string>> read_state_file(const std::filesystem::path& path);

// The content of the state file `path` (see `read_state_file`): none when it is missing, cannot
// be read or is not valid UTF-8; the error is the refusal.
TextResult<std::optional<std::string>> read_utf8_file(const std::filesystem::path& path);

// Where a `write_file_atomic_steps` failed: the step, the file it was writing (the path it was
// given, for `link`) and the system's text (for `link`, the whole message).
struct AtomicWriteFailure {
  enum class Step { link, write, set_mode, rename };
  Step step = Step::write;
  std::filesystem::path file;
  std::string text;

  // "cannot write {file}: {text}", or the refusal of a link as it is.
  std::string message() const;
};

// Saves `bytes` as the file `path` leads to (see `save_destination`), on a path chosen before
// anything is made:
// - a temporary file beside it, written, given its mode (see `FileModes`, set after the write so
//   that set-user-ID and set-group-ID bits stay), synced and renamed over it, so a reader never
//   sees half a file and a link to it stays a link. A new file is the saver's, or, made by root in
//   a folder of another user, that user's with the folder's group. A replaced file keeps its owner
//   where root saves; a file of the user keeps its group where she belongs to it, and otherwise
//   takes hers; another user's file in the user's own folder that no one else may write to
//   becomes hers.
// - in place, its content replaced under its lock and the file kept, only for another user's file
//   the user may write (a team's file) or where the folder cannot take a new file, and never for
//   a `k_private_file`. A crash in the middle leaves it torn; a failure puts back its content
//   where it could be read. A running program cannot be written in place: it is
//   replaced as the saver's, without its set-user-ID and set-group-ID bits.
// On failure the temporary file is removed and the file is unchanged. SIGINT, SIGTERM and SIGHUP
// wait until the save is over, so only SIGKILL can leave the temporary file (and the tokens it may
// hold) behind. Its writer holds a lock on it until it is renamed, and each save first removes
// those of its file that no writer holds. Gives the file written.
std::expected<std::filesystem::path, AtomicWriteFailure>
write_file_atomic_steps(const std::filesystem::path& path, std::string_view bytes, FileModes modes);

// `write_file_atomic_steps` with the failure as its message.
TextResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   FileModes modes);

// Removes the temporary files that saves of `file` left beside it and no writer holds (one whose
// lock cannot be taken at all is left alone): for a file whose content must not outlive its
// removal. `older` are names that earlier writers gave theirs (each alone, or followed by a dot
// and more).
void remove_save_leftovers(const std::filesystem::path& file,
                           std::initializer_list<std::string_view> older = {});

// What asking for an exclusive lock came to. `unavailable` is a file system that cannot lock
// (ENOLCK, EOPNOTSUPP, or EBADF where it wants the file open for writing): the file is there all
// the same.
enum class Lock { held, busy, unavailable };

// Takes the exclusive `flock` of `fd`, waiting for it until `until` (not at all without one): the
// one lock of the files kelto keeps, and of a sign-in's page.
Lock lock_exclusive(int fd, std::optional<std::chrono::steady_clock::time_point> until);

// How long a save waits for the lock of a state file before it fails naming the file.
inline constexpr std::chrono::seconds k_lock_wait{10};

// A state file under the one lock that its saves and its removal take, an exclusive lock on the
// file itself (no file beside it): they happen one at a time, each after what the one before
// left. A save renames another file over the one locked, so the lock is taken again until the
// name still leads to the file locked. Where the file system cannot lock at all, the file is used
// all the same, unlocked.
class HeldFile {
public:
  // The state file `path` leads to (see `save_destination`, `action` naming the refusal), locked.
  // Fails, naming the file, where its owner is not trusted (see `trusted_owner`) or another
  // program holds its lock for `k_lock_wait`. Holds no file where there is none or it cannot be
  // opened.
  static TextResult<HeldFile> take(const std::filesystem::path& path,
                                   std::string_view action = "write");

  // The file the path leads to.
  const std::filesystem::path& file() const { return file_; }
  bool exists() const { return opened_.get() >= 0; }
  // Whether there was no file at all (not one that could not be opened) when the lock was asked
  // for: its save then makes the file only where it still is not.
  bool absent() const { return open_error_ == ENOENT; }
  // The whole content of the file, of at most `limit` bytes; fails as `read_file` does, with kind
  // `not_found` where there is no file, and the system's text where it could not be opened.
  Result<std::string> read(std::size_t limit) const;
  // Saves `bytes` as the file (see `write_file_atomic_steps`) while the lock is held, refused as
  // its read is when another user's file took its place. False, and nothing written, where there
  // was no file and another run has made one since: take the lock again and start over.
  TextResult<bool> save(std::string_view bytes, FileModes modes) const;

private:
  HeldFile(std::filesystem::path file, UniqueFd opened, int open_error = 0)
      : file_(std::move(file)), opened_(std::move(opened)), open_error_(open_error) {}

  std::filesystem::path file_;
  UniqueFd opened_;
  int open_error_ = 0;
};

// Saves the state file `path` under its lock (see `HeldFile`).
TextResult<void> write_state_file(const std::filesystem::path& path, std::string_view bytes,
                                  FileModes modes);

} // namespace kelto
