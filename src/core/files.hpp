#pragma once
// Reading whole inputs into memory, always within a bound, and writing a user's files so that a
// crash, a full disk, a concurrent writer or a signal never leaves one torn or half-made (a file
// written in place to keep its owner excepted).

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.hpp"
#include "core/unique_fd.hpp"

namespace kelto {

// One mebibyte, the unit the input bounds are written in.
inline constexpr std::size_t k_mib = std::size_t{1} << 20;

// The bound of the small state files under the home directory (the saved session, the default
// project, the Docker configuration) and of app.toml: far above anything real.
inline constexpr std::size_t k_state_file_limit = 16 * k_mib;

// Which files a read accepts: whatever the user names on purpose (a pipe or a device included),
// or only a regular file, where a FIFO or a device in a state file's place must neither stall the
// command nor flood its memory. A link to a regular file counts as one.
enum class FileKind { any, regular };

// The whole content of `path`, of at most `limit` bytes. Fails with kind `failure` and the
// system's error text when it cannot be opened or read, and with kind `usage` and "not a regular
// file" or "larger than {limit}" when the input itself is refused; the caller names the input.
Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit, FileKind kind);

// Everything left on `stream`, of at most `limit` bytes, however long that blocks (as `read_some`
// waits); fails as `read_file` does.
Result<std::string> read_stream(std::FILE* stream, std::size_t limit);

// The next byte of `stream` as `std::fgetc` gives it, however long that blocks (as `read_some`
// waits): EOF at the end of input, or when the read fails, with the stream's error flag and errno
// set.
int read_byte(std::FILE* stream);

// The content of the state file `path` (the saved session, the default project, Docker's
// configuration), read only where a save would write it: not through a link a save would refuse
// (see `save_destination`), and neither through a link nor from a file that belongs to someone
// other than the user or root in a folder that anyone may write to, or its group unless that
// someone owns the folder. The error is that refusal, naming the link or the file; the inner
// result is the read of a regular file within `k_state_file_limit` as `read_file` gives it, with
// kind `not_found` when there is no file.
TextResult<Result<std::string>> read_state_file(const std::filesystem::path& path);

// The content of the state file `path` (see `read_state_file`): none when it is missing, cannot
// be read or is not valid UTF-8; the error is the refusal.
TextResult<std::optional<std::string>> read_utf8_file(const std::filesystem::path& path);

// `path` as text for messages and results: its bytes, with any that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// Reads what `fd` has, up to `size` bytes, however long that blocks: on a non-blocking description
// it waits for input, as `write_all` waits for room, and an interrupted read is tried again. 0 only
// at the end of input; -1 with errno set when the read fails.
ssize_t read_some(int fd, char* buffer, std::size_t size);

// Writes all of `bytes` to `fd`, however long that blocks (on a non-blocking description it waits
// for room); false with errno set when a write fails.
bool write_all(int fd, std::string_view bytes);

// "cannot write {file}: {why}": how every failure to save a file reads, whichever step failed.
std::string cannot_write_text(const std::filesystem::path& file, std::string_view why);

// Makes the folder `dir` with its parents; a failure gives the system's text.
TextResult<void> make_folder(const std::filesystem::path& dir);

// Makes the folder `file` goes in, with its parents; a failure reads as one to write `file`.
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
// A file that holds kelto's own secrets: private whatever it was and whatever the umask.
inline constexpr FileModes k_private_file{.created = 0600, .exact = true, .keep_existing = false};

// Where a save of `path` writes: the file itself, or where the link at `path` leads (link by link,
// so a link to a file that does not exist yet names where the file goes). A link is followed only
// where the system would follow it when opening a file in that folder: it belongs to the user, or
// its folder is not both world-writable and sticky, or it belongs to the folder's owner. Otherwise
// the error is the whole message, naming the link and what was refused (`action`: "write", or
// "remove" for a removal).
TextResult<std::filesystem::path> save_destination(const std::filesystem::path& path,
                                                   std::string_view action = "write");

// Where a `write_file_atomic_steps` failed: the step, the file it was writing (the path it was
// given, for `link`) and the system's text (for `link`, the whole message, naming the link).
struct AtomicWriteFailure {
  enum class Step { link, write, set_mode, rename };
  Step step = Step::write;
  std::filesystem::path file;
  std::string text;

  // "cannot write {file}: {text}", or the refusal of a link as it is.
  std::string message() const;
};

// Replaces the file `path` leads to (see `save_destination`) with `bytes`: a temporary file beside
// it, written, synced, given its mode (see `FileModes`) and renamed over it, so that a link to it
// stays a link. A file replaced keeps its owner and group: the temporary file gets them where the
// saver may give them (root any, a user a group they belong to); where not, the file is written in
// place instead, its content replaced and the file kept (a crash in the middle leaves it torn; a
// failure puts back what it held where it could be read). A running program cannot be written in
// place: it is replaced as the saver's, without its set-user-ID and set-group-ID bits. On failure
// the temporary file is removed and the file is unchanged. SIGINT, SIGTERM and SIGHUP wait until
// the save is over, so only SIGKILL can leave the temporary file (and the tokens it may hold)
// behind. Its writer holds a lock on it from just after it is made until it is renamed, and each
// save first removes those of its file that no writer holds. Gives the file written.
std::expected<std::filesystem::path, AtomicWriteFailure>
write_file_atomic_steps(const std::filesystem::path& path, std::string_view bytes, FileModes modes);

// `write_file_atomic_steps` with the failure as its message.
TextResult<void> write_file_atomic(const std::filesystem::path& path, std::string_view bytes,
                                   FileModes modes);

// Removes the temporary files that saves of `file` left beside it and no writer holds: for a file
// whose content must not outlive its removal. `older` are names that earlier writers gave theirs
// (each alone, or followed by a dot and more).
void remove_save_leftovers(const std::filesystem::path& file,
                           std::initializer_list<std::string_view> older = {});

// The file at `path` (no link followed) under an exclusive lock until this goes: saves and removals
// of a file that each hold it happen one at a time, each after what the one before left. A save
// renames another file over the one locked, so the lock is taken again until the name still leads
// to the file locked. Holds nothing where there is no file or it cannot be opened.
class HeldFile {
public:
  explicit HeldFile(const std::filesystem::path& path);

  bool held() const { return file_.get() >= 0; }
  // The whole content of the file held, of at most `limit` bytes; fails as `read_file` does, and
  // with "No such file or directory" where nothing is held.
  Result<std::string> read(std::size_t limit) const;

private:
  UniqueFd file_;
};

} // namespace kelto
