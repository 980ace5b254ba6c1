#include "archive/site_archive.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include <fmt/format.h>
#include <zstd.h>

#include "core/files.hpp"
#include "core/text.hpp"

namespace kelto {
namespace {

// `path` as a message names it, its control characters shown as text so that a file's name
// cannot break the message's line: in a path that is not UTF-8 every byte beyond ASCII is
// written as \xHH too, so two names that differ only in such bytes stay apart.
std::string shown_path(std::string_view path) {
  if (is_valid_utf8(path)) {
    return visible_text(path);
  }
  std::string shown;
  for (const char c : path) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7f) {
      shown.push_back(c);
    } else {
      shown += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
    }
  }
  return shown;
}

constexpr std::size_t k_block = 512;
constexpr std::size_t k_name_field = 100;
constexpr int k_compression_level = 9;
constexpr std::size_t k_output_step = 32 * 1024;
constexpr std::size_t k_read_chunk = 256 * 1024;

std::string system_error_text(int error) {
  return std::strerror(error);
}

// Writes `value` as zero-padded octal text filling `width - 1` bytes and a NUL, as tar's numeric
// fields hold it. A size too large for that form is written in GNU's base-256 form instead.
void put_number(char* field, std::size_t width, std::uint64_t value) {
  const std::size_t digits = width - 1;
  if (digits < 22 && value >= (std::uint64_t{1} << (3 * digits))) {
    field[0] = static_cast<char>(0x80);
    for (std::size_t i = width - 1; i > 0; --i) {
      field[i] = static_cast<char>(value & 0xff);
      value >>= 8;
    }
    return;
  }
  for (std::size_t i = digits; i > 0; --i) {
    field[i - 1] = static_cast<char>('0' + (value & 7));
    value >>= 3;
  }
  field[digits] = '\0';
}

// One header block: only name, mode, size, mtime, type, magic and checksum are ever set, so
// owners and times can never leak into the archive.
std::string header_block(std::string_view name, std::uint64_t size, char type) {
  std::string block(k_block, '\0');
  char* b = block.data();
  std::memcpy(b, name.data(), std::min(name.size(), k_name_field));
  put_number(b + 100, 8, 0644);
  put_number(b + 124, 12, size);
  put_number(b + 136, 12, 0);
  b[156] = type;
  std::memcpy(b + 257, "ustar  ", 8); // GNU magic "ustar " and version " \0"
  // The checksum is taken with its own field read as eight spaces.
  std::memset(b + 148, ' ', 8);
  unsigned sum = 0;
  for (const char c : block) {
    sum += static_cast<unsigned char>(c);
  }
  put_number(b + 148, 7, sum);
  b[155] = ' ';
  return block;
}

std::size_t padding_for(std::uint64_t size) {
  return static_cast<std::size_t>((k_block - size % k_block) % k_block);
}

// Where the compressed bytes go: the temporary file, digested and counted on the way, so the
// archive is never read back before its upload.
struct ArchiveFile {
  int fd = -1;
  std::string dir; // the temporary file's directory, for messages
  Sha256Stream digest;
  std::uint64_t bytes = 0;

  Status append(std::string_view data) {
    digest.update(data);
    bytes += data.size();
    if (!write_all(fd, data)) {
      return fail(ErrorKind::failure,
                  fmt::format("writing the site archive to a temporary file in {}: {}", dir,
                              system_error_text(errno)));
    }
    return {};
  }
};

// The zstd stream the tar bytes go through as they are produced; owns the compression context.
class ZstdSink {
public:
  explicit ZstdSink(ArchiveFile& out) : out_(out), context_(ZSTD_createCCtx()) {}

  Status start() {
    if (!context_) {
      return fail(ErrorKind::usage, "zstd: cannot allocate a compression context");
    }
    const std::size_t set =
        ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, k_compression_level);
    if (ZSTD_isError(set)) {
      return fail(ErrorKind::usage, std::string("zstd: ") + ZSTD_getErrorName(set));
    }
    return {};
  }

  // Compresses `bytes`.
  Status write(std::string_view bytes) {
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    while (input.pos < input.size) {
      KELTO_TRY(step(input, ZSTD_e_continue, "zstd write: "));
    }
    return {};
  }

  // Ends the frame.
  Status finish() {
    ZSTD_inBuffer input{nullptr, 0, 0};
    for (;;) {
      KELTO_TRY_ASSIGN(remaining, step(input, ZSTD_e_end, "zstd finish: "));
      if (remaining == 0) {
        return {};
      }
    }
  }

private:
  // One call of the compressor, its output passed on; gives what it has left to flush.
  Result<std::size_t> step(ZSTD_inBuffer& input, ZSTD_EndDirective directive,
                           std::string_view failing) {
    ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
    const std::size_t code = ZSTD_compressStream2(context_.get(), &output, &input, directive);
    if (ZSTD_isError(code)) {
      return fail(ErrorKind::usage, std::string(failing) + ZSTD_getErrorName(code));
    }
    KELTO_TRY(out_.append({buffer_.data(), output.pos}));
    return code;
  }

  struct Free {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
  };
  ArchiveFile& out_;
  std::unique_ptr<ZSTD_CCtx, Free> context_;
  std::array<char, k_output_step> buffer_{};
};

// The tar stream on its way into the archive: the caller fills blocks of it while a thread of its
// own compresses the blocks handed over. Compression takes nearly all of the time, so reading
// the site's files, and the system calls that costs, overlap with it instead of adding to it.
class CompressingWriter {
public:
  explicit CompressingWriter(ArchiveFile& out) : sink_(out) {}
  CompressingWriter(const CompressingWriter&) = delete;
  CompressingWriter& operator=(const CompressingWriter&) = delete;

  ~CompressingWriter() {
    if (worker_.joinable()) {
      {
        const std::lock_guard lock(mutex_);
        abandoned_ = true;
      }
      changed_.notify_all();
      worker_.join();
    }
  }

  Status start() {
    KELTO_TRY(sink_.start());
    filling_.reserve(k_handover_bytes);
    try {
      worker_ = std::thread([this] { compress_handed_over(); });
    } catch (const std::system_error& error) {
      return fail(ErrorKind::failure,
                  fmt::format("cannot start the compression thread: {}", error.what()));
    }
    return {};
  }

  // Adds `bytes` to the stream; gives the compressor's failure once it had one.
  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      const std::size_t take = std::min(bytes.size(), k_handover_bytes - filling_.size());
      filling_.append(bytes.substr(0, take));
      bytes.remove_prefix(take);
      if (filling_.size() == k_handover_bytes) {
        KELTO_TRY(hand_over());
      }
    }
    return {};
  }

  // Compresses the rest and ends the frame; gives the first failure.
  Status finish() {
    KELTO_TRY(hand_over());
    {
      const std::lock_guard lock(mutex_);
      closing_ = true;
    }
    changed_.notify_all();
    worker_.join();
    if (failure_) {
      return std::unexpected(*failure_);
    }
    return sink_.finish();
  }

private:
  // A block size that keeps the hand-overs rare and the memory small.
  static constexpr std::size_t k_handover_bytes = 1 << 20;
  static constexpr std::size_t k_queued_blocks = 2;

  Status hand_over() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return failure_ || queued_.size() < k_queued_blocks; });
    if (failure_) {
      return std::unexpected(*failure_);
    }
    queued_.push_back(std::move(filling_));
    if (spare_.empty()) {
      filling_ = std::string();
      filling_.reserve(k_handover_bytes);
    } else {
      filling_ = std::move(spare_.back());
      spare_.pop_back();
    }
    lock.unlock();
    changed_.notify_all();
    return {};
  }

  void compress_handed_over() {
    try {
      compress_queue();
    } catch (const std::bad_alloc&) {
      const std::lock_guard lock(mutex_);
      failure_ = CliError{"out of memory", ErrorKind::failure};
    }
    changed_.notify_all();
  }

  void compress_queue() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return abandoned_ || closing_ || !queued_.empty(); });
      if (abandoned_ || queued_.empty()) {
        return;
      }
      std::string block = std::move(queued_.front());
      queued_.pop_front();
      lock.unlock();
      changed_.notify_all();
      Status written = sink_.write(block);
      block.clear();
      lock.lock();
      spare_.push_back(std::move(block));
      if (!written) {
        failure_ = std::move(written).error();
        return;
      }
    }
  }

  ZstdSink sink_; // used by the worker alone until it has ended
  std::string filling_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> queued_;
  std::vector<std::string> spare_;
  std::optional<CliError> failure_;
  bool closing_ = false;   // no more blocks will come
  bool abandoned_ = false; // the packing failed: stop at once
  std::thread worker_;
};

struct DirCloser {
  void operator()(DIR* reader) const { ::closedir(reader); }
};

// A directory on the walk's current path from the site directory down, kept so that a link leading
// back up is recognised instead of being walked for ever.
struct Ancestor {
  dev_t device;
  ino_t inode;
  std::string path;
  std::shared_ptr<const Ancestor> parent;
};

struct PendingDir {
  std::string path;     // as opened
  std::string relative; // below the site directory, "" for the site directory itself
  std::shared_ptr<const Ancestor> self;
};

// Only the part below the site directory is kept per file: on trees of many thousands of files
// the full paths would cost as much memory again.
struct FoundFile {
  std::string relative;
  std::string renamed; // the entry name when it is not `relative` itself, else empty

  std::string_view entry() const { return renamed.empty() ? relative : renamed; }
};

std::string join_relative(const std::string& relative, std::string_view name) {
  return relative.empty() ? std::string(name) : relative + "/" + std::string(name);
}

std::string entry_name(std::string_view relative) {
  std::string name = to_valid_utf8(relative);
  std::replace(name.begin(), name.end(), '\\', '/');
  return name;
}

struct Walk {
  std::vector<FoundFile> files;
};

TextResult<Walk> walk_site(const std::string& dir, const struct stat& root) {
  Walk walk;
  std::vector<PendingDir> stack;
  stack.push_back(
      {dir, "", std::make_shared<const Ancestor>(root.st_dev, root.st_ino, dir, nullptr)});
  while (!stack.empty()) {
    PendingDir current = std::move(stack.back());
    stack.pop_back();
    const std::unique_ptr<DIR, DirCloser> reader(::opendir(current.path.c_str()));
    if (!reader) {
      return std::unexpected(
          fmt::format("reading {}: {}", shown_path(current.path), system_error_text(errno)));
    }
    std::vector<std::string> paths = read_dir_paths(reader.get(), current.path);
    std::sort(paths.begin(), paths.end(),
              [](const std::string& a, const std::string& b) { return path_order_less(a, b); });
    for (std::string& path : paths) {
      const std::string_view name = std::string_view(path).substr(path.rfind('/') + 1);
      std::string relative = join_relative(current.relative, name);
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        for (const Ancestor* up = current.self.get(); up != nullptr; up = up->parent.get()) {
          if (up->device == info.st_dev && up->inode == info.st_ino) {
            return std::unexpected(fmt::format(
                "{} leads back to {}: a link cycle in the site directory cannot be packed", path,
                up->path));
          }
        }
        auto self = std::make_shared<const Ancestor>(info.st_dev, info.st_ino, path, current.self);
        stack.push_back({std::move(path), std::move(relative), std::move(self)});
      } else {
        walk.files.push_back({std::move(relative), {}});
      }
    }
  }
  std::sort(walk.files.begin(), walk.files.end(), [](const FoundFile& a, const FoundFile& b) {
    return path_order_less(a.relative, b.relative);
  });
  return walk;
}

// Appends one file's entry named `name`: its header, `size` bytes of content and the padding.
Status append_file(CompressingWriter& sink, const std::string& path, std::string_view name,
                   std::vector<char>& chunk) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return fail(ErrorKind::usage,
                fmt::format("stat {}: {}", shown_path(path), system_error_text(errno)));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Non-blocking, so a named pipe in the tree reads as empty instead of hanging the deploy.
  const UniqueFd input(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (input.get() < 0) {
    return fail(ErrorKind::usage,
                fmt::format("open {}: {}", shown_path(path), system_error_text(errno)));
  }
  const auto packing_error = [&](const std::string& text) {
    return fail(ErrorKind::usage, fmt::format("packing {}: {}", shown_path(name), text));
  };
  KELTO_TRY(sink.write(tar_file_header(name, size)));
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    const ssize_t got = ::read(input.get(), chunk.data(), want);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got < 0) {
      return packing_error(system_error_text(errno));
    }
    if (got == 0) {
      // The header already promised `size` bytes; a shorter entry would corrupt every later one.
      return packing_error(fmt::format("the file shrank by {} bytes while it was read", left));
    }
    KELTO_TRY(sink.write({chunk.data(), static_cast<std::size_t>(got)}));
    left -= static_cast<std::uint64_t>(got);
  }
  static const std::string k_zeros(k_block, '\0');
  return sink.write(std::string_view(k_zeros).substr(0, padding_for(size)));
}

// True when a segment of `name` (split at "/") is empty, "." or "..": extracted, such an entry
// lands somewhere other than its own path, possibly outside the target directory.
bool has_unsafe_segment(std::string_view name) {
  for (;;) {
    const std::size_t end = name.find('/');
    const std::string_view segment = name.substr(0, end);
    if (segment.empty() || segment == "." || segment == "..") {
      return true;
    }
    if (end == std::string_view::npos) {
      return false;
    }
    name.remove_prefix(end + 1);
  }
}

// Gives each file its entry name, refusing one that would not extract as a file of its own: a
// name with an empty, "." or ".." segment, or one that an earlier entry already has (extracting
// the later would overwrite the earlier).
class EntryNames {
public:
  EntryNames(const std::string& dir, std::vector<FoundFile>& files) : dir_(dir), files_(files) {}

  // The entry name of `files[index]`, the files before it having been named already.
  Result<std::string_view> name(std::size_t index) {
    FoundFile& file = files_[index];
    std::string name = entry_name(file.relative);
    if (has_unsafe_segment(name)) {
      return refuse(file, name, "which has an empty, '.' or '..' segment — rename the file");
    }
    // The relative paths of a walk all differ, so only a name changed on the way can repeat
    // another; only those are remembered.
    if (const auto earlier = renamed_.find(name); earlier != renamed_.end()) {
      return repeats(file, name, files_[earlier->second]);
    }
    if (name != file.relative) {
      const auto end = files_.begin() + static_cast<std::ptrdiff_t>(index);
      const auto same = std::lower_bound(files_.begin(), end, name,
                                         [](const FoundFile& found, const std::string& wanted) {
                                           return path_order_less(found.relative, wanted);
                                         });
      if (same != end && same->relative == name) {
        return repeats(file, name, *same);
      }
      file.renamed = std::move(name);
      renamed_.emplace(file.renamed, index);
    }
    return file.entry();
  }

private:
  std::unexpected<CliError> refuse(const FoundFile& file, std::string_view name,
                                   std::string_view why) const {
    return fail(ErrorKind::usage,
                fmt::format("{} cannot be packed: as an archive entry its name becomes '{}', {}",
                            shown_path(dir_entry_path(dir_, file.relative)), shown_path(name),
                            why));
  }

  std::unexpected<CliError> repeats(const FoundFile& file, std::string_view name,
                                    const FoundFile& earlier) const {
    return refuse(file, name,
                  fmt::format("the same as {} — rename one of them",
                              shown_path(dir_entry_path(dir_, earlier.relative))));
  }

  const std::string& dir_;
  std::vector<FoundFile>& files_;
  std::unordered_map<std::string, std::size_t> renamed_;
};

} // namespace

std::string dir_entry_path(const std::string& dir, std::string_view name) {
  if (!dir.empty() && dir.back() == '/') {
    return dir + std::string(name);
  }
  return dir + "/" + std::string(name);
}

std::vector<std::string> read_dir_paths(DIR* reader, const std::string& dir) {
  std::vector<std::string> paths;
  while (const dirent* entry = ::readdir(reader)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      paths.push_back(dir_entry_path(dir, name));
    }
  }
  return paths;
}

bool path_order_less(std::string_view a, std::string_view b) {
  for (;;) {
    const std::size_t a_end = std::min(a.find('/'), a.size());
    const std::size_t b_end = std::min(b.find('/'), b.size());
    const std::string_view a_part = a.substr(0, a_end);
    const std::string_view b_part = b.substr(0, b_end);
    if (a_part != b_part) {
      return a_part < b_part;
    }
    const bool a_last = a_end == a.size();
    const bool b_last = b_end == b.size();
    if (a_last || b_last) {
      return a_last && !b_last;
    }
    a.remove_prefix(a_end + 1);
    b.remove_prefix(b_end + 1);
  }
}

std::string tar_file_header(std::string_view name, std::uint64_t size) {
  std::string blocks;
  if (name.size() > k_name_field) {
    blocks = header_block("././@LongLink", name.size() + 1, 'L');
    blocks.append(name);
    blocks.push_back('\0');
    blocks.append(padding_for(name.size() + 1), '\0');
  }
  blocks += header_block(name, size, '\0');
  return blocks;
}

Result<PackedSite> pack_static_dir(const std::string& dir) {
  struct stat root {};
  if (::stat(dir.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) {
    return fail(ErrorKind::usage,
                fmt::format("{} is not a directory — set [static].dir to your build output", dir));
  }
  auto walk = walk_site(dir, root);
  if (!walk) {
    return fail(ErrorKind::usage, std::move(walk).error());
  }
  std::vector<FoundFile>& files = walk->files;
  if (files.empty()) {
    return fail(ErrorKind::usage, fmt::format("{} contains no files — nothing to deploy", dir));
  }

  // The archive goes to disk as it is made: a site may be larger than memory, and a nameless file
  // leaves nothing behind however the run ends.
  ArchiveFile out{.dir = temp_dir()};
  auto scratch = anonymous_temp_file(out.dir);
  if (!scratch) {
    return fail(ErrorKind::failure, fmt::format("cannot create a temporary file in {}: {}", out.dir,
                                                std::move(scratch).error()));
  }
  out.fd = scratch->get();
  CompressingWriter sink(out);
  KELTO_TRY(sink.start());
  EntryNames names(dir, files);
  std::vector<char> chunk(k_read_chunk);
  for (std::size_t i = 0; i < files.size(); ++i) {
    KELTO_TRY_ASSIGN(name, names.name(i));
    KELTO_TRY(append_file(sink, dir_entry_path(dir, files[i].relative), name, chunk));
  }
  KELTO_TRY(sink.write(std::string(2 * k_block, '\0')));
  KELTO_TRY(sink.finish());
  return PackedSite{.archive = std::move(*scratch),
                    .digest = out.digest.finish(),
                    .bytes = out.bytes,
                    .files = files.size()};
}

} // namespace kelto
