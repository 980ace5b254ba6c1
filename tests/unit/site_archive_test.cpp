// The site archive: header bytes, path order, long names, determinism across time stamps and
// owners, and every failure the walk can meet.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include "archive/site_archive.hpp"
#include "process.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

// Runs the whole zstd frame through a streaming decoder in 64 KiB pieces and returns all the
// output.
std::string decompress(const std::string& frame) {
  std::string out;
  ZSTD_DCtx* context = ZSTD_createDCtx();
  ZSTD_inBuffer input{frame.data(), frame.size(), 0};
  std::string buffer(64 * 1024, '\0');
  std::size_t code = 1;
  // ZSTD_decompressStream returns 0 once a frame is fully decoded and flushed, which ends the
  // loop.
  while (code != 0) {
    ZSTD_outBuffer output{buffer.data(), buffer.size(), 0};
    code = ZSTD_decompressStream(context, &output, &input);
    EXPECT_FALSE(ZSTD_isError(code)) << ZSTD_getErrorName(code);
    // The second test stops a loop that would spin when the input is used up, nothing came out and
    // the frame is still incomplete, as with a cut-short frame.
    if (ZSTD_isError(code) || (output.pos == 0 && input.pos == input.size && code != 0)) {
      break;
    }
    out.append(buffer.data(), output.pos);
  }
  ZSTD_freeDCtx(context);
  return out;
}

// The names of the entries of the tar stream `tar` as a reader sees them (long names resolved).
std::vector<std::string> entry_names(const std::string& tar) {
  std::vector<std::string> names;
  std::string long_name;
  std::size_t at = 0;
  // A zero first byte marks the closing zero blocks, which stop the walk, as does less than a full
  // block being left.
  while (at + 512 <= tar.size() && tar[at] != '\0') {
    const std::string_view header(tar.data() + at, 512);
    // The size field holds octal digits at offset 124; stoull reads the first 11 of them in base
    // 8.
    const std::size_t size = std::stoull(std::string(header.substr(124, 11)), nullptr, 8);
    at += 512;
    // Type 'L' marks a long-name entry. Its data is the next entry's full name with a closing NUL,
    // which size - 1 leaves out.
    if (header[156] == 'L') {
      long_name = tar.substr(at, size - 1);
    } else {
      names.push_back(long_name.empty() ? std::string(header.substr(0, header.find('\0')))
                                        : long_name);
      long_name.clear();
    }
    // Data is padded to whole 512-byte blocks: 3 bytes take 512, and 513 bytes take 1024.
    at += (size + 511) / 512 * 512;
  }
  return names;
}

// The compressed bytes of `site`, read back from its temporary file.
std::string archive_bytes(const PackedSite& site) {
  // pread reads at a given offset without moving the descriptor's file position. It loops because
  // one call may return fewer bytes than asked.
  std::string bytes(site.bytes, '\0');
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t got =
        ::pread(site.archive.get(), bytes.data() + at, bytes.size() - at, static_cast<off_t>(at));
    if (got <= 0) {
      ADD_FAILURE() << "the archive file ends after " << at << " of " << bytes.size() << " bytes";
      break;
    }
    at += static_cast<std::size_t>(got);
  }
  return bytes;
}

// Packs `dir` and gives the uncompressed tar. A failed pack is recorded as a test failure and
// gives an empty string.
std::string packed_tar(const fs::path& dir) {
  auto packed = pack_static_dir(dir.string());
  EXPECT_TRUE(packed) << packed.error().message;
  return packed ? decompress(archive_bytes(*packed)) : std::string();
}

// A 512-byte zero block with each given string written at its offset, the way a tar header is laid
// out.
std::string block_with(std::initializer_list<std::pair<std::size_t, std::string_view>> fields) {
  std::string block(512, '\0');
  for (const auto& [offset, bytes] : fields) {
    block.replace(offset, bytes.size(), bytes);
  }
  return block;
}

TEST(SiteArchive, OneFileIsOneHeaderItsPaddedContentAndTwoZeroBlocks) {
  TempDir dir;
  write_file(dir.path() / "index.html", "hi\n");
  ::chown((dir.path() / "index.html").c_str(), 1234, 5678);

  auto packed = pack_static_dir(dir.path().string());
  ASSERT_TRUE(packed) << packed.error().message;
  EXPECT_EQ(packed->files, 1u);
  struct stat info {};
  ASSERT_EQ(::fstat(packed->archive.get(), &info), 0);
  // `bytes` matches the temporary file's size, and the digest is taken over the compressed bytes,
  // not over the tar.
  EXPECT_EQ(packed->bytes, static_cast<std::uint64_t>(info.st_size));
  const std::string archive = archive_bytes(*packed);
  EXPECT_EQ(packed->digest, sha256_digest(archive));

  // Checksum 6353 (octal): the byte sum of this header with its checksum field read as spaces, as
  // GNU tar accepts it.
  const std::string header = block_with({{0, "index.html"},
                                         {100, "0000644"},
                                         {124, "00000000003"},
                                         {136, "00000000000"},
                                         {148, std::string_view("006353\0 ", 8)},
                                         {257, "ustar  "}});
  // The 3 content bytes are padded with zeros to a 512-byte block, and two zero blocks end the
  // archive.
  std::string content = "hi\n";
  content.resize(512, '\0');
  EXPECT_EQ(decompress(archive), header + content + std::string(1024, '\0'));
}

// A digest is "sha256:" followed by 64 lower-case hex digits.
TEST(SiteArchive, Sha256DigestIsPrefixedLowerCaseHex) {
  EXPECT_EQ(sha256_digest("{}"),
            "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(sha256_digest(""),
            "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

// Names compare one path component at a time, bytewise. "a/x.txt" comes before "a-b.txt" because
// "a" is a prefix of "a-b", though comparing whole strings would put '-' before '/'. "B" comes
// before "a", and "z" before a byte above 0x7F.
TEST(SiteArchive, PathOrderComparesComponentByComponent) {
  struct Case {
    std::string_view a, b;
    bool less;
  };
  const Case cases[] = {
      {"a/x.txt", "a-b.txt", true},
      {"a-b.txt", "a/x.txt", false},
      {"a", "a/b", true},
      {"a/b", "a", false},
      {"a/b", "a/b", false},
      {"a/b/c", "a/bc", true},
      {"B", "a", true},
      {"z", "\xc3\xa9", true},
      {"a/", "a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + std::string(c.b));
    EXPECT_EQ(path_order_less(c.a, c.b), c.less);
  }
}

// A folder's files come right after the folder's name, before names that merely start with it:
// a/y/z.txt comes before a-b.txt, and A.txt is first.
TEST(SiteArchive, EntriesFollowPathOrderAcrossDirectories) {
  TempDir dir;
  for (const char* name : {"b.txt", "a-b.txt", "a/x.txt", "a/y/z.txt", "A.txt", "c/d/e/f.txt"}) {
    write_file(dir.path() / name, name);
  }
  EXPECT_EQ(entry_names(packed_tar(dir.path())),
            (std::vector<std::string>{"A.txt", "a/x.txt", "a/y/z.txt", "a-b.txt", "b.txt",
                                      "c/d/e/f.txt"}));
}

// A name of up to 100 bytes fits the header's name field. A longer one gets a ././@LongLink entry
// of type 'L' holding the name and a NUL, then the file's own header with the name cut to 100
// bytes.
TEST(SiteArchive, LongNamesGoThroughALongLinkEntry) {
  struct Case {
    std::size_t length;
    bool long_link;
  };
  for (const Case c : {Case{100, false}, Case{101, true}, Case{120, true}, Case{700, true}}) {
    SCOPED_TRACE(c.length);
    const std::string name = "d/" + std::string(c.length - 2, 'n');
    const std::string blocks = tar_file_header(name, 5);
    if (!c.long_link) {
      ASSERT_EQ(blocks.size(), 512u);
      EXPECT_EQ(blocks.substr(0, 100), name);
      continue;
    }
    // The long name and its NUL are padded to whole blocks. Length 120 gives 121 bytes, one block,
    // so three blocks in all with the two headers.
    const std::size_t data_blocks = (c.length + 1 + 511) / 512;
    ASSERT_EQ(blocks.size(), 512 * (2 + data_blocks));
    EXPECT_EQ(blocks.substr(0, 14), std::string("././@LongLink\0", 14));
    EXPECT_EQ(blocks[156], 'L');
    EXPECT_EQ(std::stoull(blocks.substr(124, 11), nullptr, 8), c.length + 1);
    EXPECT_EQ(blocks.substr(512, c.length + 1), name + '\0');
    EXPECT_EQ(blocks.substr(512 + c.length + 1, data_blocks * 512 - c.length - 1),
              std::string(data_blocks * 512 - c.length - 1, '\0'));
    const std::string own = blocks.substr(512 * (1 + data_blocks));
    EXPECT_EQ(own.substr(0, 100), name.substr(0, 100));
    // A NUL type flag marks a regular file, and its size 5 is written as 11 octal digits and a
    // NUL.
    EXPECT_EQ(own[156], '\0');
    EXPECT_EQ(own.substr(124, 12), std::string("00000000005\0", 12));
  }

  TempDir dir;
  const std::string deep = std::string(60, 'a') + "/" + std::string(59, 'b'); // 120 bytes
  write_file(dir.path() / deep, "x");
  // entry_names resolves the long-name entry, so the folder and file come back as one 120-byte
  // name.
  EXPECT_EQ(entry_names(packed_tar(dir.path())), std::vector<std::string>{deep});
}

TEST(SiteArchive, SizesBeyondElevenOctalDigitsUseBase256) {
  const std::uint64_t big = std::uint64_t{1} << 33; // 8 GiB, one past 77777777777
  const std::string header = tar_file_header("f", big);
  EXPECT_EQ(static_cast<unsigned char>(header[124]), 0x80u);
  // Base-256 sets the top bit of the first byte and writes the value big-endian in the other 11
  // bytes. 2^33 is 0x02 followed by four zero bytes, so 0x02 sits fifth from the end.
  EXPECT_EQ(header.substr(125, 11), std::string("\0\0\0\0\0\0\x02\0\0\0\0", 11));
  // One less, 77777777777 in octal, still fits 11 digits and is written in octal.
  EXPECT_EQ(tar_file_header("f", big - 1).substr(124, 12), std::string("77777777777\0", 12));
}

TEST(SiteArchive, EqualTreesGiveEqualDigestsWhateverTimesAndOwners) {
  TempDir first;
  TempDir second;
  // Created in different orders, so directory order differs too.
  for (const char* name : {"index.html", "css/site.css", "img/a.png"}) {
    write_file(first.path() / name, std::string(name) + " content");
  }
  for (const char* name : {"img/a.png", "css/site.css", "index.html"}) {
    write_file(second.path() / name, std::string(name) + " content");
    // Both the access and modification times are set to 1000000 seconds after the epoch.
    const timespec times[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ::utimensat(AT_FDCWD, (second.path() / name).c_str(), times, 0);
    ::chown((second.path() / name).c_str(), 4321, 4321);
    ::chmod((second.path() / name).c_str(), 0600);
  }
  // The same tree packed twice, and a copy made differently and given with a trailing slash, all
  // give the same bytes. Time, owner, the 0600 mode and creation order do not reach the archive.
  auto a = pack_static_dir(first.path().string());
  auto again = pack_static_dir(first.path().string());
  auto b = pack_static_dir(second.path().string() + "/");
  ASSERT_TRUE(a && again && b);
  EXPECT_EQ(a->digest, again->digest);
  EXPECT_EQ(a->digest, b->digest);
  EXPECT_EQ(archive_bytes(*a), archive_bytes(*b));
  EXPECT_EQ(a->files, 3u);
}

// Links are followed, to files and to folders outside the site alike, and each is stored as a
// plain file under the link's own name.
TEST(SiteArchive, LinksAreFollowedAndStoredAsTheirTargets) {
  TempDir outside;
  write_file(outside.path() / "shared/logo.svg", "<svg/>");
  TempDir dir;
  write_file(dir.path() / "real.txt", "body");
  fs::create_symlink("real.txt", dir.path() / "alias.txt");
  fs::create_directory_symlink(outside.path() / "shared", dir.path() / "assets");

  const std::string tar = packed_tar(dir.path());
  EXPECT_EQ(entry_names(tar),
            (std::vector<std::string>{"alias.txt", "assets/logo.svg", "real.txt"}));
  // The first entry's data starts right after its 512-byte header.
  EXPECT_EQ(tar.substr(512, 4), "body"); // alias.txt holds the target's bytes
}

TEST(SiteArchive, FailuresNameThePathAndCause) {
  TempDir root;
  const fs::path base = root.path();
  write_file(base / "plain-file", "x");
  fs::create_directories(base / "empty/one/two");
  fs::create_directories(base / "empty/three");
  write_file(base / "dangling/ok.txt", "x");
  fs::create_symlink("nowhere", base / "dangling/broken");
  // A name cannot start a line of its own in the message.
  write_file(base / "forged/ok.txt", "x");
  // The newline shows in the message escaped as \x0a.
  fs::create_symlink("nowhere", base / "forged/x\nerror: forged");
  write_file(base / "cycle/sub/page.html", "x");
  // "up" leads to the parent of sub, which is cycle itself, so following it would walk the same
  // tree again without end.
  fs::create_directory_symlink("..", base / "cycle/sub/up");
  write_file(base / "socket/page.html", "x");
  {
    // Binding a Unix socket to a path makes a socket file there. The socket is then closed, but
    // the file stays.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (base / "socket/s.sock").string();
    std::copy(path.begin(), path.end(), address.sun_path);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ::close(fd);
  }

  struct Case {
    std::string dir;
    std::string message;
  };
  const std::string b = base.string();
  // Every failure is of kind usage and names its path. Opening a socket file fails with ENXIO, "No
  // such device or address".
  const Case cases[] = {
      {b + "/missing", b + "/missing is not a directory — set [static].dir to your build output"},
      {b + "/plain-file",
       b + "/plain-file is not a directory — set [static].dir to your build output"},
      {b + "/empty", b + "/empty contains no files — nothing to deploy"},
      {b + "/dangling", "stat " + b + "/dangling/broken: No such file or directory"},
      {b + "/forged", "stat " + b + "/forged/x\\x0aerror: forged: No such file or directory"},
      {b + "/cycle", b + "/cycle/sub/up leads back to " + b +
                         "/cycle: a link cycle in the site directory cannot be packed"},
      {b + "/socket", "open " + b + "/socket/s.sock: No such device or address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    auto packed = pack_static_dir(c.dir);
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().message, c.message);
    EXPECT_EQ(packed.error().kind, ErrorKind::usage);
  }
}

// Opening a FIFO for reading would wait for a writer, so it goes in as an empty entry and keeps
// its sorted place after index.html.
TEST(SiteArchive, ANamedPipeIsStoredEmptyInsteadOfBlocking) {
  TempDir dir;
  write_file(dir.path() / "index.html", "x");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(entry_names(packed_tar(dir.path())), (std::vector<std::string>{"index.html", "pipe"}));
}

// In entry names a backslash becomes '/', and a byte that is not valid UTF-8 becomes U+FFFD. A
// name is refused if the result has an empty, '.' or '..' segment, or equals another file's name.
TEST(SiteArchive, NamesThatWouldNotExtractAsTheirOwnFileAreRefused) {
  const std::string replaced = "bad\xef\xbf\xbd"; // "bad" and U+FFFD, valid UTF-8
  const std::string unsafe = "', which has an empty, '.' or '..' segment — rename the file";
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string message; // SITE stands for the site directory
  };
  const Case cases[] = {
      {"climbs out of the site",
       {"index.html", "..\\..\\escape.txt"},
       "SITE/..\\..\\escape.txt cannot be packed: as an archive entry its name becomes "
       "'../../escape.txt" +
           unsafe},
      {"a dot segment",
       {".\\x"},
       "SITE/.\\x cannot be packed: as an archive entry its name becomes './x" + unsafe},
      {"an empty segment",
       {"a\\\\b"},
       "SITE/a\\\\b cannot be packed: as an archive entry its name becomes 'a//b" + unsafe},
      {"a trailing separator",
       {"d\\"},
       "SITE/d\\ cannot be packed: as an archive entry its name becomes 'd/" + unsafe},
      {"a backslash beside a directory",
       {"a/b", "a\\b"},
       "SITE/a\\b cannot be packed: as an archive entry its name becomes 'a/b', the same as "
       "SITE/a/b — rename one of them"},
      {"two invalid bytes",
       {"bad\xff", "bad\xfe"},
       "SITE/bad\\xff cannot be packed: as an archive entry its name becomes '" + replaced +
           "', the same as SITE/bad\\xfe — rename one of them"},
      {"an invalid byte before the character it becomes",
       {"bad\xc0", replaced},
       "SITE/" + replaced + " cannot be packed: as an archive entry its name becomes '" + replaced +
           "', the same as SITE/bad\\xc0 — rename one of them"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    for (const std::string& file : c.files) {
      write_file(dir.path() / file, file);
    }
    auto packed = pack_static_dir(dir.path().string());
    ASSERT_FALSE(packed);
    EXPECT_EQ(packed.error().kind, ErrorKind::usage);
    std::string message = c.message;
    // The placeholder SITE is replaced by the real folder everywhere it appears.
    for (std::size_t at; (at = message.find("SITE")) != std::string::npos;) {
      message.replace(at, 4, dir.path().string());
    }
    EXPECT_EQ(packed.error().message, message);
  }

  // Such characters are fine where the names they give stay distinct and safe.
  TempDir dir;
  // "a\\c" becomes a/c, which stays apart from a/b, and a lone invalid byte becomes U+FFFD without
  // clashing with anything.
  for (const char* file : {"a\\c", "a/b", "bad\xff", "\xc3\xa9.html"}) {
    write_file(dir.path() / file, file);
  }
  EXPECT_EQ(entry_names(packed_tar(dir.path())),
            (std::vector<std::string>{"a/b", "a/c", replaced, "\xc3\xa9.html"}));
}

// Runs `pack_static_dir(dir)` in a child process made ready by `prepare` (limits, environment),
// which neither reach this test program; gives "packed N files", or the error's kind name and
// message, or how the child died.
std::string pack_in_child(const fs::path& dir, const std::function<void()>& prepare) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) {
    return "no pipe";
  }
  const pid_t child = ::fork();
  // The child writes its outcome to the pipe and exits with 1 if the write came up short. The
  // parent reads to end of file, then reports a death by signal in place of any output.
  if (child == 0) {
    ::close(pipe_fds[0]);
    // `prepare` runs only in the child, after fork, so its limits and environment end with it.
    prepare();
    const auto packed = pack_static_dir(dir.string());
    const std::string outcome =
        packed ? "packed " + std::to_string(packed->files) + " files"
               : std::string(error_kind_name(packed.error().kind)) + ": " + packed.error().message;
    const ssize_t written = ::write(pipe_fds[1], outcome.data(), outcome.size());
    ::_exit(written == static_cast<ssize_t>(outcome.size()) ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string outcome;
  char buffer[4096];
  for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
    outcome.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) {
    return "killed by signal " + std::to_string(WTERMSIG(status));
  }
  return outcome;
}

// With the address space limited to 1 GiB, the packer still handles a 4 GiB file, so it cannot be
// holding the whole file in memory.
TEST(SiteArchive, ASiteLargerThanTheAddressSpacePacks) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory alone is larger than the limit";
#endif
  TempDir dir;
  write_file(dir.path() / "index.html", "x");
  const int fd = ::open((dir.path() / "big.bin").c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  // ftruncate extends the file without writing, so it reads back as 4 GiB of zeros that take no
  // disk blocks.
  ASSERT_EQ(::ftruncate(fd, off_t{4} << 30), 0); // sparse: no disk behind it
  ::close(fd);
  EXPECT_EQ(pack_in_child(dir.path(),
                          [] {
                            const rlimit limit{rlim_t{1} << 30, rlim_t{1} << 30};
                            ::setrlimit(RLIMIT_AS, &limit);
                          }),
            "packed 2 files");
}

TEST(SiteArchive, ATemporaryFileThatCannotBeWrittenIsAFailure) {
  TempDir site;
  // Random bytes, so the compressed archive is as large as the site.
  std::string noise(1 << 20, '\0');
  std::uint32_t state = 12345;
  for (char& c : noise) {
    // A linear congruential step. The top byte is used because the low bits of such a generator
    // repeat quickly.
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 24);
  }
  write_file(site.path() / "noise.bin", noise);
  TempDir scratch;
  const std::string missing = (scratch.path() / "missing").string();

  struct Case {
    const char* name;
    std::function<void()> prepare;
    std::string outcome;
  };
  const Case cases[] = {
      {"a full disk",
       [&] {
         ::setenv("TMPDIR", scratch.path().c_str(), 1);
         // A file size limit fails the write as a full disk would.
         std::signal(SIGXFSZ, SIG_IGN);
         // 64 KiB is far below the 1 MiB of incompressible noise, so the archive write hits the
         // limit. With SIGXFSZ ignored, that write fails with EFBIG instead of killing the child.
         const rlimit limit{64 << 10, 64 << 10};
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       "failure: writing the site archive to a temporary file in " + scratch.path().string() +
           ": File too large"},
      {"no temporary directory", [&] { ::setenv("TMPDIR", missing.c_str(), 1); },
       "failure: cannot create a temporary file in " + missing + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pack_in_child(site.path(), c.prepare), c.outcome);
    // The temporary file is removed on failure too, and the missing folder is not created.
    EXPECT_TRUE(fs::is_empty(scratch.path())) << "nothing is left behind";
  }
}

} // namespace
} // namespace kelto
