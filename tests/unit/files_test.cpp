// The whole-input readers and their bounds, and the atomic writer: its modes, its leftovers and
// signals.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <grp.h>
#include <optional>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"
#include "core/unique_fd.hpp"
#include "support/nonblocking_input.hpp"
#include "support/process.hpp"
#include "support/test_terminal.hpp"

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
    EXPECT_EQ(read_utf8_file(dir.path() / name).value(), std::nullopt);
  }
}

// Who may have put a state file or a link in its place: only the user, root, or the owner of a
// folder no one else may write to (its group aside) is trusted.
TEST(ReadStateFile, AFileOrLinkAnotherUserCouldHavePutThereIsRefused) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs files of other users, which only root can make";
  }
  constexpr uid_t k_owner = 65533;
  constexpr uid_t k_other = 65534;
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t owner;
    bool link;
    std::optional<std::string> refused; // who else may write, when refused
  };
  const Case cases[] = {
      {"another's file, sticky folder anyone may write to", 01777, 0, k_other, false, "anyone"},
      {"another's file, folder anyone may write to", 0777, k_other, k_other, false, "anyone"},
      {"another's file, a group folder of someone else", 02775, k_owner, k_other, false,
       "its group"},
      {"another's file, their own group-writable folder", 0775, k_other, k_other, false, {}},
      {"another's file, a folder only its owner may write to", 0755, k_owner, k_other, false, {}},
      {"root's file, sticky folder anyone may write to", 01777, k_other, 0, false, {}},
      {"another's link, a group folder of someone else", 0775, k_owner, k_other, true, "its group"},
      {"another's link, their own group-writable folder", 0775, k_other, k_other, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    const test::TempDir elsewhere;
    const fs::path file = dir.path() / "state.json";
    if (c.link) {
      test::write_file(elsewhere.path() / "state.json", "{}");
      fs::create_symlink(elsewhere.path() / "state.json", file);
    } else {
      test::write_file(file, "{}");
    }
    ASSERT_EQ(::lchown(file.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chown(dir.path().c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.folder_mode), 0);
    const auto read = read_state_file(file);
    if (!c.refused) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->value_or("(not read)"), "{}");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(),
              fmt::format("refusing to read {}{}: it is another user's {} in a folder {} may "
                          "write to",
                          c.link ? "through " : "", file.string(), c.link ? "link" : "file",
                          *c.refused));
  }
  const test::TempDir empty;
  const auto missing = read_state_file(empty.path() / "state.json");
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_EQ(missing->error().kind, ErrorKind::not_found);
}

// A crashed or careless program can leave a shared description non-blocking: each reader waits
// for the rest of its input, where a blocking read would have, instead of taking EAGAIN for its
// end.
TEST(ReadingInput, ADescriptionLeftNonBlockingIsWaitedOn) {
  // Each reads all of the pipe, or says how it failed.
  const auto through_stream = [](const std::function<std::string(std::FILE*)>& read_all) {
    return [read_all](int fd) {
      std::FILE* stream = ::fdopen(::dup(fd), "r");
      std::string got = read_all(stream);
      std::fclose(stream);
      return got;
    };
  };
  const std::vector<std::pair<const char*, std::function<std::string(int)>>> readers = {
      {"read_some",
       [](int fd) {
         std::string got;
         char buffer[4];
         ssize_t n = 0;
         while ((n = read_some(fd, buffer, sizeof buffer)) > 0) {
           got.append(buffer, static_cast<std::size_t>(n));
         }
         return n < 0 ? got + " (failed)" : got;
       }},
      {"read_stream", through_stream([](std::FILE* stream) {
         auto got = read_stream(stream, k_mib);
         return got ? *got : got.error().message;
       })},
      {"read_byte", through_stream([](std::FILE* stream) {
         std::string got;
         for (int byte = 0; (byte = read_byte(stream)) != EOF;) {
           got.push_back(static_cast<char>(byte));
         }
         return std::ferror(stream) != 0 ? got + " (failed)" : got;
       })},
  };
  for (const auto& [name, reader] : readers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::read_in_two_pieces(reader, "first ", "second"), "first second");
  }
}

// Ctrl-D on a terminal ends its input once, as `cat` needs it: after the last newline one, after a
// partial line a second (the first hands the partial line over).
TEST(ReadStream, OneEndOfInputOnATerminalEndsIt) {
  const struct {
    const char* typed;
    const char* echo; // shown once the terminal has taken every key
    const char* want;
  } cases[] = {{"A=1\nB=2\n\x04", "A=1\r\nB=2\r\n", "A=1\nB=2\n"}, {"A=1\x04\x04", "A=1", "A=1"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    test::TestTerminal term;
    std::FILE* in = ::fdopen(::dup(term.tty()), "r");
    ASSERT_NE(in, nullptr);
    std::atomic<pid_t> reader{0};
    std::atomic<bool> returned{false};
    std::string got;
    std::thread reading([&] {
      reader = ::gettid();
      auto text = read_stream(in, k_mib);
      got = text ? *text : text.error().message;
      returned = true;
    });
    term.type(c.typed);
    EXPECT_TRUE(term.wait_for(c.echo)) << term.screen();
    // Either it returns, or it takes everything typed and sleeps waiting for more.
    const auto waits_for_more = [&] {
      int unread = 0;
      return reader.load() != 0 && ::ioctl(term.tty(), FIONREAD, &unread) == 0 && unread == 0 &&
             test::run_state(reader.load()) == 'S';
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!returned.load() && !waits_for_more() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(returned.load()) << "the read waits for another Ctrl-D";
    if (!returned.load()) {
      term.type("\x04");
    }
    reading.join();
    std::fclose(in);
    EXPECT_EQ(got, c.want);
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

// Who runs a save: a user id, its group and the other groups it belongs to, and the largest file
// it may write.
struct Saver {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  rlim_t file_size = RLIM_INFINITY;
};

// Saves `bytes` to `target` with `modes` in a child process that runs as `saver`: the failure's
// message, or "" when the save succeeded.
std::string saved_as(const Saver& saver, const fs::path& target, const std::string& bytes,
                     FileModes modes) {
  int ends[2];
  if (::pipe(ends) != 0) {
    return "no pipe";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    std::string message = "cannot become the saver";
    // Past its limit a write fails (EFBIG) instead of ending the process.
    const rlimit limit{saver.file_size, saver.file_size};
    ::signal(SIGXFSZ, SIG_IGN);
    if (::setrlimit(RLIMIT_FSIZE, &limit) == 0 &&
        ::setgroups(saver.groups.size(), saver.groups.data()) == 0 &&
        ::setresgid(saver.gid, saver.gid, saver.gid) == 0 &&
        ::setresuid(saver.uid, saver.uid, saver.uid) == 0) {
      const auto written = write_file_atomic(target, bytes, modes);
      message = written ? "" : written.error();
    }
    (void)!::write(ends[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string message;
  char buffer[512];
  for (ssize_t got = 0; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    message.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return message;
}

TEST(WriteFileAtomic, AReplacedFileKeepsItsOwnerAndGroupOrIsWrittenInPlace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs files of other users and saves run as them, which only root can make";
  }
  constexpr gid_t k_team = 65530;
  constexpr uid_t k_other = 65534;
  const Saver root{0, 0, {0}};
  const Saver member{65533, 65533, {65533, k_team}};
  // Room for what the file holds, not for the new content.
  const Saver member_near_full{member.uid, member.gid, member.groups, 3};
  // How the upgrade saves the program.
  constexpr FileModes k_program{.created = 0777};
  struct Case {
    const char* name;
    Saver saver;
    uid_t uid;
    gid_t gid;
    mode_t mode;
    FileModes modes;
    bool running; // a program running from the file
    // What the save leaves: its failure (none for success), owner, group and mode, and whether
    // another file now has the name.
    std::string error;
    uid_t want_uid;
    gid_t want_gid;
    mode_t want_mode;
    bool replaced;
  };
  const Case cases[] = {
      {"root over another user's file", root, k_other, k_other, 0600, k_private_file, false, "",
       k_other, k_other, 0600, true},
      {"root keeps a set-user-ID program's bits with its owner", root, k_other, k_team, 04755,
       k_program, false, "", k_other, k_team, 04755, true},
      {"a user's own file with a group they belong to", member, member.uid, k_team, 02640,
       k_user_file, false, "", member.uid, k_team, 02640, true},
      {"another member's group-writable file: written in place", member, k_other, k_team, 0664,
       k_user_file, false, "", k_other, k_team, 0664, false},
      {"in place, a failure puts back what the file held", member_near_full, k_other, k_team, 0664,
       k_user_file, false, "File too large", k_other, k_team, 0664, false},
      {"another user's file the user may not write", member, k_other, k_other, 0644, k_user_file,
       false, "Permission denied", k_other, k_other, 0644, false},
      {"another user's file that must be private is never written wider", member, k_other, k_team,
       0666, k_private_file, false, "Operation not permitted", k_other, k_team, 0666, false},
      {"another user's running program: replaced as the user's, without set-ID bits", member,
       k_other, k_team, 06775, k_program, true, "", member.uid, member.gid, 0775, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const fs::path target = dir.path() / "file";
    if (c.running) {
      fs::copy_file("/bin/sleep", target);
    } else {
      test::write_file(target, "old");
    }
    ASSERT_EQ(::chown(target.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    std::optional<test::Child> program;
    if (c.running) {
      program.emplace(test::ChildOptions{.argv = {target.string(), "600"}});
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      const fs::path exe = fs::path("/proc") / std::to_string(program->pid()) / "exe";
      std::error_code error;
      while (fs::read_symlink(exe, error) != target &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    const std::string message = saved_as(c.saver, target, "new content", c.modes);
    if (c.error.empty()) {
      EXPECT_EQ(message, "");
      EXPECT_EQ(test::read_file(target), "new content");
    } else {
      EXPECT_EQ(message, "cannot write " + target.string() + ": " + c.error);
      EXPECT_EQ(test::read_file(target), "old");
    }
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, c.want_uid);
    EXPECT_EQ(after.st_gid, c.want_gid);
    EXPECT_EQ(after.st_mode & 07777, c.want_mode);
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"file"});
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
