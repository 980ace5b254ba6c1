#pragma once
// Reading the small state files under the home directory, and writing a user's files so that a
// crash, a full disk or a concurrent writer never leaves one torn.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.hpp"

namespace kelto {

// The whole content of `path` when it can be read and is valid UTF-8; none for any problem.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// Replaces `target` with `bytes`: a unique temporary file beside it, created with `mode` whatever
// the umask, written, synced and renamed over `target`. On failure the temporary file is removed,
// `target` is unchanged, and the error is the system's text.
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
