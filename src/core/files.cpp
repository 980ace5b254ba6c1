#include "core/files.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.hpp"

namespace kelto {
namespace {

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

} // namespace

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad() || !is_valid_utf8(text.view())) {
    return std::nullopt;
  }
  return std::move(text).str();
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
