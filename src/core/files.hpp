#pragma once
// Reading whole inputs into memory, always within a bound, and reading and writing descriptions
// that another program may have left non-blocking. The files kelto keeps are saved by
// `core/saved_files.hpp`.

#include <cstddef>
#include <cstdio>
#include <filesystem>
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

// Everything left on `stream`, of at most `limit` bytes, however long that blocks (as `read_some`
// waits); fails as `read_file` does.
Result<std::string> read_stream(std::FILE* stream, std::size_t limit);

// The next byte of `stream` as `std::fgetc` gives it, however long that blocks (as `read_some`
// waits): EOF at the end of input, or when the read fails, with the stream's error flag and errno
// set.
int read_byte(std::FILE* stream);

// `path` as text for messages and results: its bytes, with any that are not UTF-8 replaced.
std::string path_text(const std::filesystem::path& path);

// Reads what `fd` has, up to `size` bytes, however long that blocks: on a non-blocking description
// it waits for input, as `write_all` waits for room, and an interrupted read is tried again. 0 only
// at the end of input; -1 with errno set when the read fails.
ssize_t read_some(int fd, char* buffer, std::size_t size);

// Writes all of `bytes` to `fd`, however long that blocks (on a non-blocking description it waits
// for room); false with errno set when a write fails.
bool write_all(int fd, std::string_view bytes);

// The content of the open file `fd` from where it stands, read as `read_file` reads it.
Result<std::string> read_open_file(int fd, std::size_t limit, FileKind kind);

} // namespace kelto
