#pragma once
// Reading whole inputs into memory, always within a bound, and writing a user's files so that a
// crash, a full disk, a concurrent writer or a signal never leaves one torn or half-made.

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.hpp"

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

// Everything left on `stream`, of at most `limit` bytes; fails as `read_file` does.
Result<std::string> read_stream(std::FILE* stream, std::size_t limit);

// The whole content of the regular file `path` when it can be read within `k_state_file_limit`
// and is valid UTF-8; none for any problem.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// `path` as text for messages and results: its bytes, with any that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// Replaces `target` with `bytes`: a unique temporary file beside it, created with `mode` whatever
// the umask, written, synced and renamed over `target`. On failure the temporary file is removed,
// `target` is unchanged, and the error is the system's text. SIGINT, SIGTERM and SIGHUP wait until
// the save is over, so only SIGKILL can leave the temporary file (and the tokens it may hold)
// behind.
TextResult<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                                   mode_t mode);

// Where a `write_file_atomic_steps` failed: the step, the temporary file (its name pattern when it
// could not be created) and the system's text.
struct AtomicWriteFailure {
  enum class Step { write, set_mode, rename };
  Step step = Step::write;
  std::filesystem::path temp;
  std::string text;
};

// `write_file_atomic`, telling on failure which step failed, for messages that name the step.
std::expected<void, AtomicWriteFailure>
write_file_atomic_steps(const std::filesystem::path& target, std::string_view bytes, mode_t mode);

} // namespace kelto
