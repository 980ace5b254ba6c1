// The files kelto keeps: which state files are used, and the save: its modes, its owners, its
// way (a rename or in place), its lock, its leftovers and signals.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <grp.h>
#include <optional>
#include <set>
#include <string>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/saved_files.hpp"
#include "core/unique_fd.hpp"
#include "support/process.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

// A readable UTF-8 file comes back as its text. A byte that is not UTF-8, a FIFO and a path that
// does not exist each come back as a successful result holding no text, which is why `.value()` is
// taken first and must not meet an error.
TEST(ReadUtf8File, AnyProblemIsNone) {
  const test::TempDir dir;
  test::write_file(dir.path() / "good", "{\"a\":\"é\"}");
  test::write_file(dir.path() / "bad", "\xff");
  // Opening a FIFO for reading waits for a writer, and none ever comes here, so this case passes
  // only if the reader returns no text for it instead of waiting.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_utf8_file(dir.path() / "good"), "{\"a\":\"é\"}");
  for (const char* name : {"bad", "fifo", "absent"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read_utf8_file(dir.path() / name).value(), std::nullopt);
  }
}

// A state file is used only when it is the user's or root's (or, for root, the home owner's),
// wherever it sits and whoever owns the link to it or its folder. Root is the user here.
TEST(ReadStateFile, AnotherUsersFileIsRefusedWhereverItIs) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs files of other users, which only root can make";
  }
  // Two ids that differ from root and from each other, used only as owners of files, folders and a
  // link.
  constexpr uid_t k_home_owner = 65533;
  constexpr uid_t k_other = 65534;
  const test::TempDir home;
  // The home_of_owner cases point HOME at this folder, so its owner k_home_owner is the one whose
  // files root may read there.
  ASSERT_EQ(::chown(home.path().c_str(), k_home_owner, k_home_owner), 0);
  // One setup holds several things: the folder's mode and owner, and the file's owner. It also
  // says whether the file is reached through k_other's link kept in k_other's folder, whether HOME
  // is the home owner's folder, and whether the read must be refused.
  struct Case {
    const char* name;
    mode_t folder_mode;
    uid_t folder_owner;
    uid_t owner;
    bool other_link;    // reached through another user's link in a folder of theirs
    bool home_of_owner; // HOME is a folder of the home owner's
    bool refused;
  };
  // Only the file's own owner decides. A root-owned file in k_other's 02775 folder, or behind
  // k_other's link, is read, while a k_other file is refused even in root's 0700 folder. With HOME
  // set to the home owner's folder, that owner's file is read and k_other's is still refused.
  const Case cases[] = {
      {"another's file, sticky folder anyone may write to", 01777, 0, k_other, false, false, true},
      {"another's file in their own folder only they may write to", 0755, k_other, k_other, false,
       false, true},
      {"another's file in the user's own folder", 0700, 0, k_other, false, false, true},
      {"another's file through another's link", 0755, k_other, k_other, true, false, true},
      {"the user's file through another's link", 0755, k_other, 0, true, false, false},
      {"the user's file in another's group folder", 02775, k_other, 0, false, false, false},
      {"the home owner's file, root with her home", 0755, k_home_owner, k_home_owner, false, true,
       false},
      {"another's file, root with someone else's home", 0755, k_home_owner, k_other, false, true,
       true},
  };
  // HOME is put back after each read. When it was unset, "/root" is set in its place, so the test
  // leaves HOME set either way.
  const char* const saved_home = std::getenv("HOME");
  const std::string own_home = saved_home != nullptr ? saved_home : "/root";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    const test::TempDir elsewhere;
    ASSERT_EQ(::chmod(elsewhere.path().c_str(), 0755), 0);
    const fs::path file = dir.path() / "state.json";
    // In the link cases the real file lives in `elsewhere` and `file` is a link to it. Refusal
    // messages name `real`, the resolved file, not the path that was asked for.
    const fs::path real = c.other_link ? elsewhere.path() / "state.json" : file;
    test::write_file(real, "{}");
    ASSERT_EQ(::chown(real.c_str(), c.owner, c.owner), 0);
    if (c.other_link) {
      fs::create_symlink(real, file);
      // lchown changes the link itself rather than its target, so the link is k_other's while the
      // target keeps c.owner.
      ASSERT_EQ(::lchown(file.c_str(), k_other, k_other), 0);
    }
    ASSERT_EQ(::chown(dir.path().c_str(), c.folder_owner, c.folder_owner), 0);
    ASSERT_EQ(::chmod(dir.path().c_str(), c.folder_mode), 0);
    ::setenv("HOME", c.home_of_owner ? home.path().c_str() : own_home.c_str(), 1);
    // HOME is changed only around the read and restored before any assertion. A failing ASSERT
    // returns from the test and would otherwise leave HOME pointing at a temporary folder.
    const auto read = read_state_file(file);
    ::setenv("HOME", own_home.c_str(), 1);
    if (!c.refused) {
      // The result has two layers. The outer one fails only for a refusal, carrying its message;
      // the inner one carries the read itself, whose text is checked here.
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(read->value_or("(not read)"), "{}");
      continue;
    }
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(),
              fmt::format("refusing to read {}: it belongs to another user", real.string()));
  }
  // A file that does not exist is not a refusal: the outer result succeeds and the inner one is an
  // error of kind not_found.
  const test::TempDir empty;
  const auto missing = read_state_file(empty.path() / "state.json");
  ASSERT_TRUE(missing);
  ASSERT_FALSE(*missing);
  EXPECT_EQ(missing->error().kind, ErrorKind::not_found);
}

// Gives the name of every entry directly in `dir` as a sorted set. Tests use it to check that a
// save leaves no temporary or other extra file beside the target, whatever order the listing comes
// in.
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
  // A new file starts from 0666 less the umask: 022 gives 0644, 077 gives 0600 and 000 gives 0666.
  // k_private_new_file makes only a new file 0600 and keeps an existing mode, while k_private_file
  // makes even an existing 0644 file 0600.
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
    // The umask belongs to the whole process, so it is set just for the save. It is restored
    // before the ASSERT below can return, which leaves later cases and tests with the old one.
    const mode_t previous = ::umask(c.umask);
    const auto written = write_file_atomic(target, "new", c.modes);
    ::umask(previous);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(test::read_file(target), "new");
    struct stat info {};
    ASSERT_EQ(::stat(target.c_str(), &info), 0);
    // Masking with 07777 keeps the permission, set-ID and sticky bits and drops the file-type bits
    // of st_mode.
    EXPECT_EQ(info.st_mode & 07777, c.want);
    // Only the target remains; no temporary file from the save is left in the folder.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"state.json"});
  }
}

TEST(WriteFileAtomic, AFailureNamesTheFileLinksAreFollowedAndTheLinkStays) {
  const test::TempDir dir;
  const fs::path missing = dir.path() / "absent" / "state.json";
  const auto failed = write_file_atomic(missing, "x", k_user_file);
  ASSERT_FALSE(failed);
  // The message is "cannot write", then the path that was asked for, then the system's text for
  // the errno, here a missing parent folder.
  EXPECT_EQ(failed.error(), "cannot write " + missing.string() + ": No such file or directory");

  // Relative links, one leading to another that names a file not there yet.
  fs::create_directories(dir.path() / "dotfiles");
  // Each relative link target is taken from the link's own folder. state.json leads to
  // dotfiles/first, whose target "second" is therefore dotfiles/second, a file that does not exist
  // yet.
  fs::create_symlink("dotfiles/first", dir.path() / "state.json");
  fs::create_symlink("second", dir.path() / "dotfiles" / "first");
  // This variant gives back the path actually written, the end of the chain. Its error is an
  // object with message() rather than a string.
  const auto written = write_file_atomic_steps(dir.path() / "state.json", "new", k_user_file);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(*written, dir.path() / "dotfiles" / "second");
  // The link is still a link after the save, so the new content went to the chain's end rather
  // than to a new file taking the link's name.
  EXPECT_TRUE(fs::is_symlink(dir.path() / "state.json"));
  EXPECT_EQ(test::read_file(dir.path() / "state.json"), "new");

  // A link to itself never ends. The save reports the system's loop error and names the path it
  // was asked for.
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

  // The save itself removes this file's unlocked ".credentials.json.tmp." leftovers in both name
  // shapes. It leaves the locked one and the older names.
  ASSERT_TRUE(write_file_atomic(target, "new", k_private_file));
  EXPECT_EQ(names_in(dir.path()),
            (std::set<std::string>{"credentials.json", held, older, older_random, other}));
  // remove_save_leftovers also removes the listed older name and that name with a suffix. The
  // locked leftover and the other file's leftover stay.
  remove_save_leftovers(target, {"credentials.tmp"});
  EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"credentials.json", held, other}));
}

// Who runs a save: a user id, its group and the other groups it belongs to, and the largest file
// it may write.
struct Saver {
  uid_t uid;
  gid_t gid;
  std::vector<gid_t> groups;
  // Becomes both the soft and the hard RLIMIT_FSIZE of the child; the default puts no limit on it.
  rlim_t file_size = RLIM_INFINITY;
};

// Saves `bytes` to `target` with `modes` in a child process that runs as `saver`: the failure's
// message, or "" when the save succeeded.
std::string saved_as(const Saver& saver, const fs::path& target, const std::string& bytes,
                     FileModes modes) {
  // The pipe carries the child's message back. The save runs in a forked child because a root
  // process that takes another user id cannot take root back, and the test process must stay root.
  int ends[2];
  if (::pipe(ends) != 0) {
    return "no pipe";
  }
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(ends[0]);
    // This is what the parent gets if any step of taking on the saver's limit or identity fails.
    std::string message = "cannot become the saver";
    // Past its limit a write fails (EFBIG) instead of ending the process.
    const rlimit limit{saver.file_size, saver.file_size};
    ::signal(SIGXFSZ, SIG_IGN);
    // The groups and the group id are set before the user id, since once the process is no longer
    // root it may not change either of them.
    if (::setrlimit(RLIMIT_FSIZE, &limit) == 0 &&
        ::setgroups(saver.groups.size(), saver.groups.data()) == 0 &&
        ::setresgid(saver.gid, saver.gid, saver.gid) == 0 &&
        ::setresuid(saver.uid, saver.uid, saver.uid) == 0) {
      const auto written = write_file_atomic(target, bytes, modes);
      // An empty message stands for success.
      message = written ? "" : written.error();
    }
    (void)!::write(ends[1], message.data(), message.size());
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string message;
  char buffer[512];
  // read returns 0 only once every write end is closed. The parent has closed its own copy, so the
  // loop ends when the child exits.
  for (ssize_t got = 0; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) {
    message.append(buffer, static_cast<std::size_t>(got));
  }
  ::close(ends[0]);
  // The status is not examined; waiting only reaps the child, so none is left behind for each
  // case.
  int status = 0;
  ::waitpid(child, &status, 0);
  return message;
}

TEST(WriteFileAtomic, AReplacedFileKeepsItsOwnerAndGroupOrIsWrittenInPlace) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs files of other users and saves run as them, which only root can make";
  }
  // A group the member belongs to that is not the member's own group.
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
  // Which way the save goes depends on what the saver may do. Root replaces the file in both its
  // cases. The member replaces a file it owns, taking its own group when it is not in the old one.
  // It writes in place a file it may write but does not own. It fails where it may not write, or,
  // for k_private_file, where it may not chmod another's file to 0600.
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
      {"a user's own set-user-ID program keeps its bits", member, member.uid, member.gid, 06755,
       k_program, false, "", member.uid, member.gid, 06755, true},
      {"a user's own file with a group she is not in takes hers", member, member.uid, k_other, 0640,
       k_user_file, false, "", member.uid, member.gid, 0640, true},
      {"another user's running program: replaced as the user's, without set-ID bits", member,
       k_other, k_team, 06775, k_program, true, "", member.uid, member.gid, 0775, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const test::TempDir dir;
    // The folder is writable by all, so the member, not only root, can create the temporary file
    // and rename it into place.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    const fs::path target = dir.path() / "file";
    if (c.running) {
      // A real executable: while a process runs from it, the kernel refuses to open it for
      // writing, so it cannot be written in place.
      fs::copy_file("/bin/sleep", target);
    } else {
      test::write_file(target, "old");
    }
    // chown comes before chmod, so the set-ID bits in c.mode are set last and a change of owner
    // cannot clear them.
    ASSERT_EQ(::chown(target.c_str(), c.uid, c.gid), 0);
    ASSERT_EQ(::chmod(target.c_str(), c.mode), 0);
    // This is the inode before the save. A new inode afterwards means another file took the name;
    // the same inode means the file was written in place.
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    std::optional<test::Child> program;
    // A running program is replaced by a file owned by the member, and the set-ID bits are
    // dropped: 06775 becomes 0775.
    if (c.running) {
      // The argument 600 keeps sleep running well past the save.
      program.emplace(test::ChildOptions{.argv = {target.string(), "600"}});
      // The program counts as running only once /proc/<pid>/exe names the target, that is after
      // exec; before that, the file is not yet busy. The wait stops after 30 seconds either way.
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
      // A failure leaves the old bytes, including the in-place write that ran out of room partway
      // and had to put them back.
      EXPECT_EQ(test::read_file(target), "old");
    }
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    EXPECT_EQ(after.st_uid, c.want_uid);
    EXPECT_EQ(after.st_gid, c.want_gid);
    EXPECT_EQ(after.st_mode & 07777, c.want_mode);
    EXPECT_EQ(after.st_ino != before.st_ino, c.replaced);
    // No temporary file is left, whichever way the save went and whether it failed.
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"file"});
  }
}

// The saver may write this file only in place, through group 65530. While another descriptor holds
// its flock lock, the save waits k_lock_wait and then fails with a message giving that wait in
// seconds, leaving the content unchanged.
TEST(WriteFileAtomic, AnInPlaceWriteWaitsForTheFilesLockAndThenFailsNamingIt) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs a file of another user, which only root can make";
  }
  const test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const fs::path target = dir.path() / "SKILL.md";
  test::write_file(target, "old");
  ASSERT_EQ(::chown(target.c_str(), 65534, 65530), 0);
  ASSERT_EQ(::chmod(target.c_str(), 0664), 0);
  // Another writer in the middle of its own in-place write.
  const UniqueFd writer(::open(target.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
  const std::string message =
      saved_as({65533, 65533, {65533, 65530}}, target, "new content", k_user_file);
  EXPECT_EQ(message, "cannot write " + target.string() + ": another program held its lock for " +
                         std::to_string(k_lock_wait.count()) + " seconds");
  EXPECT_EQ(test::read_file(target), "old");
}

TEST(HeldFile, ASaveFindingTheFileAnotherRunMadeMeanwhileStartsOver) {
  const test::TempDir dir;
  const fs::path target = dir.path() / "config.json";
  // No file when the lock is asked for, one made by another run before the save: saving would
  // drop what that run wrote.
  auto first = HeldFile::take(target);
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->absent());
  ASSERT_TRUE(write_state_file(target, "theirs", k_user_file));
  // The result holds false: nothing was written, because the file appeared after take found it
  // absent, and the other run's content stays.
  const auto saved = first->save("mine", k_user_file);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_FALSE(*saved);
  EXPECT_EQ(test::read_file(target), "theirs");
  // Taken again, it sees their content and saves over it.
  auto again = HeldFile::take(target);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->read(1024).value_or("?"), "theirs");
  // A result holding true means this time the content was saved.
  EXPECT_EQ(again->save("both", k_user_file).value_or(false), true);
  EXPECT_EQ(test::read_file(target), "both");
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
    // Set before fork so that the child's handler can read it. A signal handler may only touch
    // globals of this volatile sig_atomic_t kind.
    g_arriving = arriving;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The soft and hard limits are 4096 bytes against a 65536-byte save, so a write past 4096
      // bytes raises SIGXFSZ.
      const rlimit limit{4096, 4096};
      ::setrlimit(RLIMIT_FSIZE, &limit);
      struct sigaction too_big {};
      // A lambda with no captures converts to a plain function pointer, which is what sa_handler
      // needs.
      too_big.sa_handler = [](int) { ::raise(g_arriving); };
      ::sigaction(SIGXFSZ, &too_big, nullptr);
      ::signal(arriving, SIG_DFL);
      // The mask inherited from the test process is cleared, so neither SIGXFSZ nor the signal
      // under test is held back.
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
    // The temporary file holding the first part is gone, and the target still holds "old".
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"credentials.json"});
    EXPECT_EQ(test::read_file(target), "old");
  }
}

} // namespace
} // namespace kelto
