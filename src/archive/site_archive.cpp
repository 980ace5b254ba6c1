#include "archive/site_archive.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zstd.h>

#include "core/text.hpp"

namespace kelto {
namespace {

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

// The zstd stream the tar bytes go through as they are produced; owns the compression context.
class ZstdSink {
public:
  explicit ZstdSink(std::string& out) : out_(out), context_(ZSTD_createCCtx()) {}

  TextResult<void> start() {
    if (!context_) {
      return std::unexpected(std::string("cannot allocate a compression context"));
    }
    const std::size_t set =
        ZSTD_CCtx_setParameter(context_.get(), ZSTD_c_compressionLevel, k_compression_level);
    if (ZSTD_isError(set)) {
      return std::unexpected(std::string(ZSTD_getErrorName(set)));
    }
    return {};
  }

  // Compresses `bytes`; the text is the library's complaint.
  TextResult<void> write(std::string_view bytes) {
    ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
    while (input.pos < input.size) {
      const std::size_t code = step(input, ZSTD_e_continue);
      if (ZSTD_isError(code)) {
        return std::unexpected(std::string(ZSTD_getErrorName(code)));
      }
    }
    return {};
  }

  // Ends the frame.
  TextResult<void> finish() {
    ZSTD_inBuffer input{nullptr, 0, 0};
    for (;;) {
      const std::size_t remaining = step(input, ZSTD_e_end);
      if (ZSTD_isError(remaining)) {
        return std::unexpected(std::string(ZSTD_getErrorName(remaining)));
      }
      if (remaining == 0) {
        return {};
      }
    }
  }

private:
  std::size_t step(ZSTD_inBuffer& input, ZSTD_EndDirective directive) {
    ZSTD_outBuffer output{buffer_.data(), buffer_.size(), 0};
    const std::size_t code = ZSTD_compressStream2(context_.get(), &output, &input, directive);
    out_.append(buffer_.data(), output.pos);
    return code;
  }

  struct Free {
    void operator()(ZSTD_CCtx* context) const { ZSTD_freeCCtx(context); }
  };
  std::string& out_;
  std::unique_ptr<ZSTD_CCtx, Free> context_;
  std::array<char, k_output_step> buffer_{};
};

struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) {
      ::close(fd);
    }
  }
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
  std::uint64_t content_bytes = 0; // as seen during the walk; only sizes the output buffer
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
      return std::unexpected(fmt::format("reading {}: {}", current.path, system_error_text(errno)));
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
        if (S_ISREG(info.st_mode)) {
          walk.content_bytes += static_cast<std::uint64_t>(info.st_size);
        }
        walk.files.push_back({std::move(relative)});
      }
    }
  }
  std::sort(walk.files.begin(), walk.files.end(), [](const FoundFile& a, const FoundFile& b) {
    return path_order_less(a.relative, b.relative);
  });
  return walk;
}

// Appends one file's entry: its header, `size` bytes of content and the padding.
TextResult<void> append_file(ZstdSink& sink, const std::string& path, const std::string& relative,
                             std::vector<char>& chunk) {
  const std::string name = entry_name(relative);
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return std::unexpected(fmt::format("stat {}: {}", path, system_error_text(errno)));
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  // Non-blocking, so a named pipe in the tree reads as empty instead of hanging the deploy.
  FileDescriptor input{::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK)};
  if (input.fd < 0) {
    return std::unexpected(fmt::format("open {}: {}", path, system_error_text(errno)));
  }
  const auto packing_error = [&](const std::string& text) {
    return std::unexpected(fmt::format("packing {}: {}", name, text));
  };
  const auto compressor_error = [](const std::string& text) {
    return std::unexpected("zstd write: " + text);
  };
  if (auto written = sink.write(tar_file_header(name, size)); !written) {
    return compressor_error(written.error());
  }
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    const ssize_t got = ::read(input.fd, chunk.data(), want);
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
    if (auto written = sink.write({chunk.data(), static_cast<std::size_t>(got)}); !written) {
      return compressor_error(written.error());
    }
    left -= static_cast<std::uint64_t>(got);
  }
  static const std::string k_zeros(k_block, '\0');
  if (auto written = sink.write(std::string_view(k_zeros).substr(0, padding_for(size))); !written) {
    return compressor_error(written.error());
  }
  return {};
}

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

std::string sha256_digest(std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr) != 1) {
    std::abort(); // SHA-256 of memory cannot fail short of a broken library
  }
  std::string digest = "sha256:";
  for (unsigned int i = 0; i < length; ++i) {
    digest += fmt::format("{:02x}", hash[i]);
  }
  return digest;
}

TextResult<PackedSite> pack_static_dir(const std::string& dir) {
  struct stat root {};
  if (::stat(dir.c_str(), &root) != 0 || !S_ISDIR(root.st_mode)) {
    return std::unexpected(
        fmt::format("{} is not a directory — set [static].dir to your build output", dir));
  }
  auto walk = walk_site(dir, root);
  if (!walk) {
    return std::unexpected(std::move(walk).error());
  }
  if (walk->files.empty()) {
    return std::unexpected(fmt::format("{} contains no files — nothing to deploy", dir));
  }

  PackedSite site;
  // Address space for the worst case, touched only as compressed bytes arrive: the archive never
  // needs a growing copy of itself.
  site.archive.reserve(ZSTD_compressBound(walk->content_bytes + walk->files.size() * 3 * k_block));
  ZstdSink sink(site.archive);
  if (auto started = sink.start(); !started) {
    return std::unexpected("zstd: " + started.error());
  }
  std::vector<char> chunk(k_read_chunk);
  for (const FoundFile& file : walk->files) {
    if (auto appended = append_file(sink, dir_entry_path(dir, file.relative), file.relative, chunk);
        !appended) {
      return std::unexpected(std::move(appended).error());
    }
  }
  if (auto written = sink.write(std::string(2 * k_block, '\0')); !written) {
    return std::unexpected("zstd write: " + written.error());
  }
  if (auto finished = sink.finish(); !finished) {
    return std::unexpected("zstd finish: " + finished.error());
  }
  site.digest = sha256_digest(site.archive);
  site.bytes = site.archive.size();
  site.files = walk->files.size();
  return site;
}

} // namespace kelto
