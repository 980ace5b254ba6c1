// The whole-input readers and their bounds, and the atomic writer: its modes, its leftovers and
// signals.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/unique_fd.hpp"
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

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

TEST(WriteFileAtomic, AnExistingFileKeepsItsModeAndANewOneHasTheUmaskOrIsPrivate) {
  struct Case {
    const char* name;
    std::optional<mode_t> existing;
    FileModes modes;
    mode_t umask;
    mode_t want;
  };
  const Case cases[] = {
      {"existing, the user's", 0640, k_user_file, 022, 0640},
      {"existing, private when new", 0644, k_private_new_file, 022, 0644},
      {"existing, always private", 0644, k_private_file, 022, 0600},
      {"new, the user's, umask 022", std::nullopt, k_user_file, 022, 0644},
      {"new, the user's, umask 077", std::nullopt, k_user_file, 077, 0600},
      {"new, the user's, umask 000", std::nullopt, k_user_file, 0, 0666},
      {"new, private whatever the umask", std::nullopt, k_private_new_file, 0, 0600},
      {"new, always private", std::nullopt, k_private_file, 0, 0600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    const fs::path target = dir.path() / "state.json";
    if (c.existing) {
      test::write_file(target, "old");
      ASSERT_EQ(::chmod(target.c_str(), *c.existing), 0);
    }
    const mode_t previous = ::umask(c.umask);
    const auto written = write_file_atomic(target, "new", c.modes);
    ::umask(previous);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(test::read_file(target), "new");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, c.want);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
  }
}

TEST(WriteFileAtomic, AFailureNamesTheFileLinksAreFollowedAndTheLinkStays) {
  const test::TempDir dir;
  const fs::path missing = dir.path() / "absent" / "state.json";
  const auto failed = write_file_atomic(missing, "x", k_user_file);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "cannot write " + missing.string() + ": No such file or directory");

  // Relative links, one leading to another that names a file not there yet.
  fs::create_directories(dir.path() / "dotfiles");
  fs::create_symlink("dotfiles/first", dir.path() / "state.json");
  fs::create_symlink("second", dir.path() / "dotfiles" / "first");
  const auto written = write_file_atomic_steps(dir.path() / "state.json", "new", k_user_file);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, dir.path() / "dotfiles" / "second");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "state.json"));
  EXPECT_EQ(test::read_file(dir.path() / "state.json"), "new");

  fs::create_symlink("loop", dir.path() / "loop");
  const auto looped = write_file_atomic(dir.path() / "loop", "x", k_user_file);
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error(), "cannot write " + (dir.path() / "loop").string() +
                                ": Too many levels of symbolic links");
}

TEST(WriteFileAtomic, ASaveAndLogoutRemoveOnlyTheLeftoversNoWriterHolds) {
  const test::TempDir dir;
  const fs::path target = dir.path() / "credentials.json";
  const std::string unheld = ".credentials.json.tmp.aB3dE9";
  const std::string with_writer_id = ".credentials.json.tmp.12345.aB3dE9"; // an earlier name
  const std::string held = ".credentials.json.tmp.Zz9Yy8";
  const std::string older = "credentials.tmp";
  const std::string older_random = "credentials.tmp.Qw3Er4";
  const std::string other = ".context.json.tmp.aB3dE9";
  for (const std::string& name : {unheld, with_writer_id, held, older, older_random, other}) {
    test::write_file(dir.path() / name, "session");
  }
  // A writer still at work, wherever it runs: only its lock tells.
  const UniqueFd writer(::open((dir.path() / held).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

  ASSERT_TRUE(write_file_atomic(target, "new", k_private_file));
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"credentials.json", held, older, older_random, other}));
  remove_save_leftovers(target, {"credentials.tmp"});
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"credentials.json", held, other}));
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
      (void)write_file_atomic(target, std::string(65536, 't'), k_private_file);
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The signal still ends the process, once the save is over.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), arriving);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"credentials.json"});
    EXPECT_EQ(test::read_file(target), "old");
  }
}

} // namespace
} // namespace kelto
