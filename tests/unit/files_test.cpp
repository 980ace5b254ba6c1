// The whole-input readers and their bounds, and the atomic writer under signals.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.hpp"
#include "support/process.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, GivesTheWholeInputWithinItsBoundOrSaysWhyNot) {
  const test::TempDir dir;
  test::write_file(dir.path() / "four", "abcd");
  test::write_file(dir.path() / "empty", "");
  fs::create_symlink(dir.path() / "four", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  struct Case {
    const char* name;
    fs::path path;
    std::size_t limit;
    FileKind kind;
    Result<std::string> want;
  };
  const Case cases[] = {
      {"at the bound", dir.path() / "four", 4, FileKind::regular, "abcd"},
      {"one byte past it", dir.path() / "four", 3, FileKind::regular,
       fail(ErrorKind::usage, "larger than 3 bytes")},
      {"empty", dir.path() / "empty", 0, FileKind::regular, ""},
      {"a link to a regular file", dir.path() / "link", 4, FileKind::regular, "abcd"},
      {"missing", dir.path() / "absent", 4, FileKind::any,
       fail(ErrorKind::failure, "No such file or directory")},
      {"a directory", dir.path(), 4, FileKind::any, fail(ErrorKind::failure, "Is a directory")},
      {"a directory where a regular file must be", dir.path(), 4, FileKind::regular,
       fail(ErrorKind::usage, "not a regular file")},
      // Opened without waiting for a writer, which never comes.
      {"a FIFO where a regular file must be", dir.path() / "fifo", 4, FileKind::regular,
       fail(ErrorKind::usage, "not a regular file")},
      {"a device where a regular file must be", "/dev/zero", 4, FileKind::regular,
       fail(ErrorKind::usage, "not a regular file")},
      {"a device without an end", "/dev/zero", 2 * k_mib, FileKind::any,
       fail(ErrorKind::usage, "larger than 2 MiB")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = read_file(c.path, c.limit, c.kind);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << (got ? *got : got.error().message);
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message, c.want.error().message);
      EXPECT_EQ(got.error().kind, c.want.error().kind);
    }
  }
}

TEST(ReadStream, ReadsTheRestWithinItsBound) {
  std::FILE* stream = std::tmpfile();
  ASSERT_NE(stream, nullptr);
  const std::string text(70000, 'x'); // more than one chunk
  std::fputs(text.c_str(), stream);
  std::fseek(stream, 1, SEEK_SET);
  EXPECT_EQ(read_stream(stream, text.size() - 1), text.substr(1));
  std::fseek(stream, 0, SEEK_SET);
  const auto past = read_stream(stream, text.size() - 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "larger than 69999 bytes");
  EXPECT_EQ(past.error().kind, ErrorKind::usage);
  std::fclose(stream);

  std::FILE* write_only = std::fopen("/dev/null", "w");
  ASSERT_NE(write_only, nullptr);
  const auto unreadable = read_stream(write_only, 16);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().message, "Bad file descriptor");
  EXPECT_EQ(unreadable.error().kind, ErrorKind::failure);
  std::fclose(write_only);
}

TEST(ReadUtf8File, AnyProblemIsNone) {
  const test::TempDir dir;
  test::write_file(dir.path() / "good", "{\"a\":\"é\"}");
  test::write_file(dir.path() / "bad", "\xff");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_utf8_file(dir.path() / "good"), "{\"a\":\"é\"}");
  for (const char* name : {"bad", "fifo", "absent"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_utf8_file(dir.path() / name), std::nullopt);
  }
}

// The signal the child sends itself from inside the save.
volatile std::sig_atomic_t g_arriving = 0;

TEST(WriteFileAtomic, ASignalDuringTheSaveLeavesNoTemporaryFile) {
  // A file size limit makes the save's second write raise SIGXFSZ, while the temporary file
  // exists and holds the first part; its handler sends the signal under test at that very moment.
  for (const int arriving : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(arriving);
    const test::TempDir dir;
    const fs::path target = dir.path() / "credentials.json";
    test::write_file(target, "old");
    g_arriving = arriving;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      struct sigaction too_big {};
      too_big.sa_handler = [](int) { ::raise(g_arriving); };
      ::sigaction(SIGXFSZ, &too_big, nullptr);
      ::signal(arriving, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      (void)write_file_atomic(target, std::string(65536, 't'), 0600);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The signal still ends the process, once the save is over.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), arriving);
    std::set<std::string> left;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      left.insert(entry.path().filename().string());
    }
    EXPECT_EQ(left, std::set<std::string>{"credentials.json"});
    EXPECT_EQ(test::read_file(target), "old");
  }
}

} // namespace
} // namespace kelto
