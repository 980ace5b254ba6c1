// Every file kelto keeps, written through the binary: through the user's own link, not through
// another user's link in a shared folder, with the mode the umask gives, and on a full disk with
// the file named.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/unique_fd.hpp"
#include "mount_namespace.hpp"
#include "platform/credentials.hpp"
#include "scripted_server.hpp"
#include "session.hpp"

namespace kelto::test {
namespace {

namespace fs = std::filesystem;

// One file kelto writes and the command that writes it.
struct Writer {
  const char* name;
  fs::path file;
  std::vector<std::string> args;
  // What the file must hold before the command (the session a refresh reads), else nothing.
  std::optional<std::string> needed;
  // A piece of what the command writes.
  std::string written;
  // The command reads the file before it writes it, so a link it refuses stops the read.
  bool reads = false;
  // A new file is private whatever the umask.
  bool private_file = false;
  // The command refuses any file already there, so no link is ever followed.
  bool only_new = false;
  // The exit status when the file cannot be written (a session that cannot be kept is an
  // authentication failure).
  int failed_status = 1;

  // The file as messages name it: as the command was given it.
  std::string shown() const { return only_new ? file.filename().string() : file.string(); }
};

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class KeptFiles : public testing::Test {
protected:
  void SetUp() override {
    // `auth docker` puts its link beside the running program: a copy of the test's own.
    fs::copy_file(KELTO_BIN, bin.path() / "kelto");
    server.server().Post("/v1/auth/cli/refresh", [](const auto&, auto& res) {
      res.set_content(R"({"token":"fresh-token"})", "application/json");
    });
    server.server().Get("/v1/orgs", [](const auto&, auto& res) { res.set_content("[]", "a/b"); });
    server.start();
    user.env.erase("KELTO_API_TOKEN");
  }

  std::vector<Writer> writers() const {
    const fs::path config = user.home() / ".config" / "kelto";
    const fs::path skills = user.work() / "skills";
    const std::int64_t now = static_cast<std::int64_t>(unix_now());
    return {
        {.name = "context.json",
         .file = config / "context.json",
         .args = {"projects", "use", "newp"},
         .written = "\"newp\""},
        {.name = "credentials.json",
         .file = config / "credentials.json",
         .args = {"projects", "list"},
         .needed = credentials_json({server.url(), "me", token_expiring_at(now + 60), "refresh"}),
         .written = "fresh-token",
         .reads = true,
         .private_file = true,
         .failed_status = 3},
        {.name = "Docker's config.json",
         .file = user.home() / ".docker" / "config.json",
         .args = {"auth", "docker"},
         .written = "credHelpers",
         .reads = true,
         .private_file = true},
        {.name = "SKILL.md",
         .file = skills / "SKILL.md",
         .args = {"cli", "skill", "--install", "--dir", skills.string()},
         .written = "name: kelto"},
        {.name = "app.toml",
         .file = user.work() / "app.toml",
         .args = {"app", "init", "--name", "shop"},
         .written = "app = \"shop\"",
         .only_new = true},
    };
  }

  RunResult write(const Writer& writer) const {
    std::vector<std::string> argv = {(bin.path() / "kelto").string()};
    argv.insert(argv.end(), writer.args.begin(), writer.args.end());
    return user.run_program(argv);
  }

  // Runs the writer with no room to grow any file: its first write kills it (SIGXFSZ), as a
  // `kill -9` in the middle of the save would, with the temporary file made and not yet renamed.
  RunResult killed_in_the_save(const Writer& writer) const {
    std::vector<std::string> argv = {"/bin/sh", "-c", "ulimit -f 0; exec \"$0\" \"$@\"",
                                     (bin.path() / "kelto").string()};
    argv.insert(argv.end(), writer.args.begin(), writer.args.end());
    return user.run_program(argv);
  }

  // Runs kelto as the user `uid` without root: its own group, and `groups` besides.
  RunResult as_user(uid_t uid, const std::vector<std::string>& args,
                    const std::vector<gid_t>& groups = {}) const {
    std::vector<std::string> argv = {"/usr/bin/setpriv", fmt::format("--reuid={}", uid),
                                     fmt::format("--regid={}", uid)};
    argv.push_back(groups.empty() ? std::string("--clear-groups")
                                  : fmt::format("--groups={}", fmt::join(groups, ",")));
    argv.push_back("--");
    argv.push_back((bin.path() / "kelto").string());
    argv.insert(argv.end(), args.begin(), args.end());
    return user.run_program(argv);
  }

  // Gives the home, the work folder and the program's folder to `uid`, for runs as that user.
  void home_of(uid_t uid) const {
    for (const fs::path& own : {user.home(), user.work(), bin.path()}) {
      give(own, uid, uid);
    }
  }

  // Makes ~/.config/kelto, the user `uid`'s as the home is.
  fs::path kelto_folder_of(uid_t uid) const {
    const fs::path config = user.home() / ".config" / "kelto";
    fs::create_directories(config);
    give(config.parent_path(), uid, uid);
    give(config, uid, uid);
    return config;
  }

  static void give(const fs::path& path, uid_t owner, gid_t group) {
    ASSERT_EQ(::lchown(path.c_str(), owner, group), 0) << path << ": " << std::strerror(errno);
  }

  // A session for the scripted server, due for a refresh there when `due`.
  std::string session_json(const std::string& account, bool due) const {
    const auto now = static_cast<std::int64_t>(unix_now());
    return credentials_json({server.url(), account, token_expiring_at(now + (due ? 60 : 3600)),
                             "renewal-token-long-enough-to-leave-a-tail"});
  }

  Session user;
  ScriptedServer server;
  TempDir bin;
  TempDir dotfiles;
};

constexpr uid_t k_alice = 65533;
constexpr uid_t k_mallory = 65534;
constexpr gid_t k_team = 65530;

// Why a test that runs kelto as another user cannot run here, or "".
std::string cannot_run_as_others() {
  if (::geteuid() != 0) {
    return "needs files of other users, which only root can make";
  }
  if (!fs::exists("/usr/bin/setpriv")) {
    return "needs /usr/bin/setpriv to run kelto as a user without root";
  }
  return "";
}

TEST_F(KeptFiles, TheUsersOwnLinkStaysAndTheFileItLeadsToIsWritten) {
  for (const Writer& writer : writers()) {
    if (writer.only_new) {
      continue;
    }
    SCOPED_TRACE(writer.name);
    // Relative, and to a file not there yet unless the command reads it first.
    const fs::path target = dotfiles.path() / writer.file.filename();
    if (writer.needed) {
      write_file(target, *writer.needed);
    }
    fs::create_directories(writer.file.parent_path());
    fs::create_symlink(fs::relative(target, writer.file.parent_path()), writer.file);
    const RunResult run = write(writer);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_TRUE(fs::is_symlink(writer.file));
    EXPECT_NE(read_file(target).find(writer.written), std::string::npos) << read_file(target);
  }
}

TEST_F(KeptFiles, AnotherUsersLinkInASharedFolderIsNeverWrittenThrough) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs a link owned by another user, which only root can make";
  }
  for (const Writer& writer : writers()) {
    if (writer.only_new) {
      continue;
    }
    SCOPED_TRACE(writer.name);
    const fs::path shared = writer.file.parent_path();
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const fs::path victim = dotfiles.path() / writer.file.filename();
    const std::string before = writer.needed.value_or("the victim's own text");
    write_file(victim, before);
    fs::create_symlink(victim, writer.file);
    ASSERT_EQ(::lchown(writer.file.c_str(), 65534, 65534), 0) << std::strerror(errno);

    const RunResult run = write(writer);
    EXPECT_EQ(run.status, writer.failed_status) << run.err;
    // Refused by kelto itself, whether or not the system would follow the link.
    EXPECT_NE(run.err.find(fmt::format("refusing to {} through {}: it is another user's link in a "
                                       "folder anyone may write to",
                                       writer.reads ? "read" : "write", writer.file.string())),
              std::string::npos)
        << run.err;
    EXPECT_EQ(read_file(victim), before);
    EXPECT_TRUE(fs::is_symlink(writer.file));
    EXPECT_EQ(names_in(dotfiles.path()).size(), 1U);
    fs::remove(victim);
  }
}

// Alice's own link leads into a sticky folder anyone may write to, where mallory put a file of her
// own, or a link of her own to one: alice, without root, never uses it and sends nothing.
TEST_F(KeptFiles, AStateFileAnotherUserPutBehindTheUsersLinkIsNotRead) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs files and links of two other users, which only root can make";
  }
  if (!fs::exists("/usr/bin/setpriv")) {
    GTEST_SKIP() << "needs /usr/bin/setpriv to run kelto as a user without root";
  }
  for (const fs::path& own : {user.home(), user.work(), bin.path()}) {
    give(own, k_alice, k_alice);
  }
  const fs::path config = user.home() / ".config" / "kelto";
  fs::create_directories(config);
  give(user.home() / ".config", k_alice, k_alice);
  give(config, k_alice, k_alice);
  // Like /tmp: root's, and anyone may add to it.
  TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  // Mallory's own folder, which anyone may read.
  TempDir mallorys;
  give(mallorys.path(), k_mallory, k_mallory);
  ASSERT_EQ(::chmod(mallorys.path().c_str(), 0755), 0);

  const std::int64_t now = static_cast<std::int64_t>(unix_now());
  // Mallory's session points at the planted API, and is due for a refresh there.
  const std::string planted_session =
      credentials_json({server.url(), "mallory-acct", token_expiring_at(now + 60), "refresh"});
  const struct {
    const char* name;
    fs::path file;
    std::string planted;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"credentials.json, whoami",
       config / "credentials.json",
       planted_session,
       {"auth", "whoami"},
       3},
      {"credentials.json, a command",
       config / "credentials.json",
       planted_session,
       {"app", "secrets", "set", "-a", "web", "--project", "p", "KEY=value"},
       3},
      {"context.json",
       config / "context.json",
       R"({"project": "mallory-proj"})",
       {"db", "list"},
       1},
      {"Docker's config.json",
       user.home() / ".docker" / "config.json",
       "{}",
       {"auth", "docker"},
       1},
  };
  for (const auto& c : cases) {
    for (const bool planted_link : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, mallory's {}", c.name, planted_link ? "link" : "file"));
      // Alice's own session, good for an hour, for the commands that need one.
      if (c.file.filename() != "credentials.json") {
        write_file(config / "credentials.json",
                   credentials_json({server.url(), "me", token_expiring_at(now + 3600), "r"}));
        give(config / "credentials.json", k_alice, k_alice);
      }
      fs::create_directories(c.file.parent_path());
      give(c.file.parent_path(), k_alice, k_alice);
      const fs::path planted = shared.path() / c.file.filename();
      fs::create_symlink(planted, c.file);
      give(c.file, k_alice, k_alice);
      if (planted_link) {
        write_file(mallorys.path() / c.file.filename(), c.planted);
        give(mallorys.path() / c.file.filename(), k_mallory, k_mallory);
        fs::create_symlink(mallorys.path() / c.file.filename(), planted);
      } else {
        write_file(planted, c.planted);
      }
      give(planted, k_mallory, k_mallory);

      std::vector<std::string> argv = {"/usr/bin/setpriv",
                                       fmt::format("--reuid={}", k_alice),
                                       fmt::format("--regid={}", k_alice),
                                       "--clear-groups",
                                       "--",
                                       (bin.path() / "kelto").string()};
      argv.insert(argv.end(), c.args.begin(), c.args.end());
      const RunResult run = user.run_program(argv);
      EXPECT_EQ(run.status, c.status) << run.err;
      EXPECT_EQ(run.err,
                planted_link
                    ? fmt::format("error: refusing to read through {}: it is another "
                                  "user's link in a folder anyone may write to\n",
                                  planted.string())
                    : fmt::format("error: refusing to read {}: it belongs to another user\n",
                                  planted.string()));
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(server.requests().size(), 0U);
      EXPECT_EQ(read_file(planted), c.planted);
      fs::remove(planted);
      fs::remove(c.file);
    }
  }
}

// Temporary files that start with the file's name and ".tmp.".
std::size_t leftovers(const fs::path& file) {
  std::size_t count = 0;
  for (const std::string& name : names_in(file.parent_path())) {
    count += name.starts_with("." + file.filename().string() + ".tmp.") ? 1 : 0;
  }
  return count;
}

TEST_F(KeptFiles, LogoutRefusesToRemoveThroughAnotherUsersLinkInASharedFolder) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs a link owned by another user, which only root can make";
  }
  const fs::path file = writers()[1].file;
  fs::create_directories(file.parent_path());
  ASSERT_EQ(::chmod(file.parent_path().c_str(), 01777), 0);
  const fs::path victim = dotfiles.path() / "credentials.json";
  write_file(victim, "the victim's own text");
  fs::create_symlink(victim, file);
  ASSERT_EQ(::lchown(file.c_str(), 65534, 65534), 0) << std::strerror(errno);

  const RunResult run = user.run_program({(bin.path() / "kelto").string(), "auth", "logout"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err,
            fmt::format("error: could not clear credentials: refusing to remove through {}: it is "
                        "another user's link in a folder anyone may write to\n",
                        file.string()));
  EXPECT_EQ(read_file(victim), "the victim's own text");
  EXPECT_TRUE(fs::is_symlink(file));
}

// The owner and group of `path`.
std::pair<uid_t, gid_t> owner_of(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    return {-1, -1};
  }
  return {info.st_uid, info.st_gid};
}

TEST_F(KeptFiles, RootSavingIntoAnotherUsersHomeLeavesEveryFileTheirs) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs files owned by another user, which only root can make";
  }
  const std::pair<uid_t, gid_t> alice = {65534, 65534};
  ASSERT_EQ(::chown(user.home().c_str(), alice.first, alice.second), 0);
  for (const Writer& writer : writers()) {
    if (writer.only_new) {
      continue;
    }
    SCOPED_TRACE(writer.name);
    const fs::path folder = writer.file.parent_path();
    write_file(writer.file, writer.needed.value_or("{}"));
    const mode_t mode = writer.private_file ? 0600 : 0644;
    ASSERT_EQ(::chmod(writer.file.c_str(), mode), 0);
    for (const fs::path& path : {folder, writer.file}) {
      ASSERT_EQ(::chown(path.c_str(), alice.first, alice.second), 0);
    }
    const RunResult run = write(writer);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(read_file(writer.file).find(writer.written), std::string::npos);
    EXPECT_EQ(owner_of(writer.file), alice);
    EXPECT_EQ(file_mode(writer.file), mode);
    EXPECT_EQ(leftovers(writer.file), 0U);
    // What a save keeps beside the file (a lock) is the user's too, or her next save fails on it.
    for (const std::string& name : names_in(folder)) {
      EXPECT_EQ(owner_of(folder / name), alice) << name;
    }
  }
}

TEST_F(KeptFiles, AGroupMemberInstallingTheSkillLeavesAnotherMembersFileWritableByTheGroup) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs two users sharing a group, which only root can make";
  }
  const TempDir team;
  ASSERT_EQ(::chown(team.path().c_str(), 0, k_team), 0);
  ASSERT_EQ(::chmod(team.path().c_str(), 0775), 0);
  ASSERT_EQ(::chmod(bin.path().c_str(), 0755), 0);
  const fs::path skill = team.path() / "SKILL.md";
  write_file(skill, "mallory's notes");
  ASSERT_EQ(::chown(skill.c_str(), 65534, k_team), 0);
  ASSERT_EQ(::chmod(skill.c_str(), 0664), 0);

  const RunResult run =
      user.run_program({"/usr/bin/setpriv", "--reuid=65533", "--regid=65533",
                        fmt::format("--groups={}", k_team), "--", (bin.path() / "kelto").string(),
                        "cli", "skill", "--install", "--dir", team.path().string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(read_file(skill).find("name: kelto"), std::string::npos);
  EXPECT_EQ(owner_of(skill), (std::pair<uid_t, gid_t>{65534, k_team}));
  EXPECT_EQ(file_mode(skill), 0664U);
  EXPECT_EQ(names_in(team.path()), std::set<std::string>{"SKILL.md"});
}

TEST_F(KeptFiles, ANewFileHasTheModeTheUmaskGivesUnlessItIsPrivate) {
  for (const mode_t umask : {077, 000}) {
    for (const Writer& writer : writers()) {
      SCOPED_TRACE(fmt::format("{} under umask {:03o}", writer.name, umask));
      fs::remove(writer.file);
      if (writer.needed) {
        write_file(writer.file, *writer.needed);
      }
      const mode_t previous = ::umask(umask);
      const RunResult run = write(writer);
      ::umask(previous);
      ASSERT_EQ(run.status, 0) << run.err;
      EXPECT_EQ(file_mode(writer.file), writer.private_file ? 0600U : 0666U & ~umask);
    }
  }
}

TEST_F(KeptFiles, OnAFullDiskTheFailureNamesTheFile) {
  if (!runs_as_root_for_mounts()) {
    return;
  }
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    const fs::path folder = writer.file.parent_path();
    fs::create_directories(folder);
    RunResult run;
    std::set<std::string> left;
    const std::string unavailable = in_private_mount_namespace([&] {
      if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, "size=16k") != 0) {
        throw std::runtime_error(std::string("cannot mount a tmpfs: ") + std::strerror(errno));
      }
      if (writer.needed) {
        write_file(writer.file, *writer.needed);
      }
      // Fill what is left of it.
      std::ofstream filler(folder / "filler", std::ios::binary);
      const std::string block(1024, 'x');
      while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) &&
             filler.flush()) {
      }
      filler.close();
      run = write(writer);
      left = names_in(folder);
    });
    if (!unavailable.empty()) {
      GTEST_SKIP() << unavailable;
    }
    EXPECT_EQ(run.status, writer.failed_status) << run.err;
    EXPECT_NE(run.err.find("cannot write " + writer.shown() + ": No space left on device"),
              std::string::npos)
        << run.err;
    // Nothing half-made is left, and nothing beside the file: only what was there.
    std::set<std::string> want = {"filler"};
    if (writer.needed) {
      want.insert(writer.file.filename().string());
    }
    EXPECT_EQ(left, want);
  }
}

TEST_F(KeptFiles, ASaveRemovesWhatKilledSavesLeftBehind) {
  for (const Writer& writer : writers()) {
    SCOPED_TRACE(writer.name);
    if (writer.needed) {
      write_file(writer.file, *writer.needed);
    }
    // Each killed save leaves its own temporary file, and clears the one before.
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(killed_in_the_save(writer).status, 128 + SIGXFSZ);
      EXPECT_EQ(leftovers(writer.file), 1U);
    }
    const RunResult run = write(writer);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(leftovers(writer.file), 0U);
  }
}

TEST_F(KeptFiles, ASaveInAnotherPidNamespaceLeavesARunningSaveAlone) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root: strace holds the first save in its fsync, and unshare gives the "
                    "second a pid namespace of its own";
  }
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is missing: run scripts/setup";
  const Writer context = writers()[0];
  fs::create_directories(context.file.parent_path());
  const fs::path trace = dotfiles.path() / "trace";
  const fs::path trace_err = dotfiles.path() / "trace-err";
  const std::string kelto = (bin.path() / "kelto").string();
  // The leak checker of a sanitized build cannot run under a tracer.
  std::map<std::string, std::string> traced_env = user.env;
  traced_env["ASAN_OPTIONS"] = "detect_leaks=0";
  // Held long enough for the second save to start, clean up and finish, however slow the machine.
  Child first({.argv = {"/usr/bin/strace", "-qq", "-o", trace.string(), "-e", "trace=fsync", "-e",
                        "inject=fsync:delay_enter=10000000", kelto, "projects", "use", "first"},
               .env = traced_env,
               .err = trace_err});
  ASSERT_TRUE(first.started());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_file(trace).find("fsync(") == std::string::npos) {
    if (const auto ended = first.wait_for(std::chrono::milliseconds(20))) {
      GTEST_SKIP() << "strace cannot hold a save here: " << read_file(trace_err);
    }
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the first save never synced";
  }
  ASSERT_EQ(leftovers(context.file), 1U);

  const RunResult second = user.run_program(
      {"/usr/bin/unshare", "-pf", "--mount-proc", kelto, "projects", "use", "second"});
  if (second.status != 0 && second.err.starts_with("unshare:")) {
    GTEST_SKIP() << "no pid namespace here: " << second.err;
  }
  EXPECT_EQ(second.status, 0) << second.err;
  // The first save is still held, so its rename comes last.
  EXPECT_FALSE(first.wait_for(std::chrono::milliseconds(0)));
  const auto ended = first.wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0) << read_file(trace_err);
  EXPECT_NE(read_file(context.file).find("\"first\""), std::string::npos)
      << read_file(context.file);
  EXPECT_EQ(leftovers(context.file), 0U);
}

TEST_F(KeptFiles, NoCopyOfTheSessionOutlivesLogout) {
  const Writer refresh = writers()[1];
  const fs::path elsewhere = dotfiles.path() / "credentials.json";
  for (const bool linked : {false, true}) {
    SCOPED_TRACE(linked ? "through the user's link" : "the file itself");
    fs::create_directories(refresh.file.parent_path());
    if (linked) {
      fs::create_symlink(elsewhere, refresh.file);
    }
    write_file(refresh.file, *refresh.needed);
    for (int i = 0; i < 2; ++i) {
      EXPECT_EQ(killed_in_the_save(refresh).status, 128 + SIGXFSZ);
    }
    // Left by earlier versions, under the names they gave them.
    const fs::path folder = refresh.file.parent_path();
    const std::vector<std::string> older = {".credentials.json.tmp.12345.Ab12Cd",
                                            "credentials.tmp.Ab12Cd", "credentials.tmp"};
    for (const std::string& name : older) {
      write_file(folder / name, *refresh.needed);
    }
    const RunResult run = user.run_program({(bin.path() / "kelto").string(), "auth", "logout"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "✓ Logged out.\n");
    EXPECT_FALSE(fs::exists(refresh.file));
    EXPECT_EQ(leftovers(refresh.file), 0U);
    EXPECT_EQ(leftovers(elsewhere), 0U);
    for (const std::string& name : older) {
      EXPECT_FALSE(fs::exists(folder / name)) << name;
    }
    // The user's link stays, to take the next session.
    EXPECT_EQ(fs::is_symlink(refresh.file), linked);
    fs::remove(refresh.file);
  }
}

// Mallory plants a session one folder below a folder anyone may write to, or makes the whole
// kelto folder of a home there: alice, without root, never uses it and sends nothing. And the
// save refuses what the read refuses.
TEST_F(KeptFiles, APlantedSessionIsNotUsedWhereverItsFolderIs) {
  if (const std::string why = cannot_run_as_others(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  home_of(k_alice);
  const fs::path config = kelto_folder_of(k_alice);
  const auto shared = [] {
    auto dir = std::make_unique<TempDir>();
    EXPECT_EQ(::chmod(dir->path().c_str(), 01777), 0);
    return dir;
  };
  const std::string planted = session_json("mallory-acct", true);

  // Alice's link to a file in a folder that mallory made in /tmp.
  const auto tmp = shared();
  fs::create_directories(tmp->path() / "alice");
  give(tmp->path() / "alice", k_mallory, k_mallory);
  const fs::path creds = tmp->path() / "alice" / "creds.json";
  write_file(creds, planted);
  give(creds, k_mallory, k_mallory);
  fs::create_symlink(creds, config / "credentials.json");
  give(config / "credentials.json", k_alice, k_alice);
  // A home in /tmp whose kelto folder mallory made.
  const auto made_home = shared();
  fs::create_directories(made_home->path() / ".config" / "kelto");
  write_file(made_home->path() / ".config" / "kelto" / "credentials.json", planted);
  for (const fs::path& path :
       {made_home->path() / ".config", made_home->path() / ".config" / "kelto",
        made_home->path() / ".config" / "kelto" / "credentials.json"}) {
    give(path, k_mallory, k_mallory);
  }
  // A home in /tmp whose .config is mallory's link to a folder of hers.
  const auto linked_home = shared();
  const TempDir mallorys;
  ASSERT_EQ(::chmod(mallorys.path().c_str(), 0755), 0);
  give(mallorys.path(), k_mallory, k_mallory);
  fs::create_directories(mallorys.path() / "kelto");
  write_file(mallorys.path() / "kelto" / "credentials.json", planted);
  give(mallorys.path() / "kelto", k_mallory, k_mallory);
  give(mallorys.path() / "kelto" / "credentials.json", k_mallory, k_mallory);
  fs::create_symlink(mallorys.path(), linked_home->path() / ".config");
  give(linked_home->path() / ".config", k_mallory, k_mallory);

  const struct {
    const char* name;
    fs::path home;
    std::vector<std::string> args;
    fs::path named;
  } cases[] = {
      {"alice's link to mallory's folder",
       user.home(),
       {"app", "secrets", "set", "--project", "prod", "-a", "shop", "DB_PASSWORD=hunter2",
        "--stage"},
       creds},
      {"a home whose kelto folder mallory made",
       made_home->path(),
       {"auth", "whoami"},
       made_home->path() / ".config" / "kelto" / "credentials.json"},
      {"a home whose .config is mallory's link",
       linked_home->path(),
       {"auth", "whoami"},
       linked_home->path() / ".config" / "kelto" / "credentials.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    user.env["HOME"] = c.home.string();
    const RunResult run = as_user(k_alice, c.args);
    EXPECT_EQ(run.status, 3) << run.err;
    EXPECT_EQ(run.err, fmt::format("error: refusing to read {}: it belongs to another user\n",
                                   c.named.string()));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(server.requests().size(), 0U);
  }
  user.env["HOME"] = user.home().string();

  // A team's folder where another member's context.json is writable by the group: not written
  // either, so the next command does not refuse what this one wrote.
  fs::remove(config / "credentials.json");
  const TempDir team;
  give(team.path(), 0, k_team);
  ASSERT_EQ(::chmod(team.path().c_str(), 02775), 0);
  const fs::path context = team.path() / "context.json";
  write_file(context, R"({"project": "mallory-proj"})");
  give(context, k_mallory, k_team);
  ASSERT_EQ(::chmod(context.c_str(), 0664), 0);
  fs::create_symlink(context, config / "context.json");
  give(config / "context.json", k_alice, k_alice);
  const RunResult use = as_user(k_alice, {"projects", "use", "alicep"}, {k_team});
  EXPECT_EQ(use.status, 1) << use.out;
  EXPECT_EQ(use.err, fmt::format("error: refusing to write {}: it belongs to another user\n",
                                 context.string()));
  EXPECT_EQ(read_file(context), R"({"project": "mallory-proj"})");
}

// Every path under `dir` (itself included) whose owner or group is not `owner`.
std::vector<std::string> not_owned_by(const fs::path& dir, std::pair<uid_t, gid_t> owner) {
  std::vector<std::string> others;
  if (owner_of(dir) != owner) {
    others.push_back(dir.string());
  }
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat info {};
    if (::lstat(entry.path().c_str(), &info) == 0 && std::pair{info.st_uid, info.st_gid} != owner) {
      others.push_back(entry.path().string());
    }
  }
  return others;
}

// Root running with the home of a user who has no files yet: what kelto makes there is hers, so
// she can run the same commands herself afterwards.
TEST_F(KeptFiles, WhatRootMakesInAnotherUsersHomeIsHers) {
  if (const std::string why = cannot_run_as_others(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  home_of(k_alice);
  const std::vector<std::vector<std::string>> commands = {
      {"projects", "use", "p"}, {"auth", "docker"}, {"cli", "skill", "--install"}};
  for (const auto& args : commands) {
    std::vector<std::string> argv = {(bin.path() / "kelto").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    const RunResult run = user.run_program(argv);
    ASSERT_EQ(run.status, 0) << fmt::format("{}: {}", fmt::join(args, " "), run.err);
  }
  // A refresh saves the session beside what root made.
  const fs::path creds = user.home() / ".config" / "kelto" / "credentials.json";
  write_file(creds, session_json("alice", true));
  give(creds, k_alice, k_alice);
  ASSERT_EQ(::chmod(creds.c_str(), 0600), 0);
  const RunResult refresh = user.run_program({(bin.path() / "kelto").string(), "projects", "list"});
  ASSERT_EQ(refresh.status, 0) << refresh.err;
  EXPECT_NE(read_file(creds).find("fresh-token"), std::string::npos);

  EXPECT_EQ(not_owned_by(user.home(), {k_alice, k_alice}), std::vector<std::string>{});
  EXPECT_EQ(file_mode(user.home() / ".docker" / "config.json"), 0600U);
  for (const auto& args : commands) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(args, " ")));
    const RunResult run = as_user(k_alice, args);
    EXPECT_EQ(run.status, 0) << run.err;
  }
}

// What an earlier version left as root's in her own folder, which no one else may write to: her
// next save replaces it, and it is hers.
TEST_F(KeptFiles, RootsFileInTheUsersOwnFolderBecomesHersAtTheNextSave) {
  if (const std::string why = cannot_run_as_others(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  home_of(k_alice);
  const fs::path config = kelto_folder_of(k_alice);
  const struct {
    const char* name;
    fs::path file;
    mode_t mode;
    std::string before;
    std::vector<std::string> args;
    std::string written;
  } cases[] = {
      {"a refresh over root's 0644 session",
       config / "credentials.json",
       0644,
       session_json("alice", true),
       {"projects", "list"},
       "fresh-token"},
      {"projects use over root's context.json",
       config / "context.json",
       0644,
       R"({"project": "old"})",
       {"projects", "use", "newp"},
       "newp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(c.file, c.before);
    give(c.file, 0, 0);
    ASSERT_EQ(::chmod(c.file.c_str(), c.mode), 0);
    const RunResult run = as_user(k_alice, c.args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(read_file(c.file).find(c.written), std::string::npos) << read_file(c.file);
    EXPECT_EQ(owner_of(c.file), (std::pair<uid_t, gid_t>{k_alice, k_alice}));
    EXPECT_EQ(leftovers(c.file), 0U);
  }
}

// Runs `argv` under strace, which holds the first call of `call` for `seconds`: the child once the
// call is held, or once it ended without making it.
std::unique_ptr<Child> held_at(const Session& user, const TempDir& scratch, const std::string& call,
                               int seconds, const std::vector<std::string>& argv) {
  const fs::path trace = scratch.path() / ("trace-" + call);
  fs::remove(trace);
  std::vector<std::string> traced = {
      "/usr/bin/strace",
      "-f",
      "-qq",
      "-o",
      trace.string(),
      "-e",
      "trace=" + call,
      "-e",
      fmt::format("inject={}:delay_enter={}", call, seconds * 1'000'000)};
  traced.insert(traced.end(), argv.begin(), argv.end());
  // The leak checker of a sanitized build cannot run under a tracer.
  std::map<std::string, std::string> env = user.env;
  env["ASAN_OPTIONS"] = "detect_leaks=0";
  auto child = std::make_unique<Child>(ChildOptions{.argv = traced, .env = env});
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (read_file(trace).find(call + "(") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    if (child->wait_for(std::chrono::milliseconds(20))) {
      break;
    }
  }
  return child;
}

std::vector<std::string> as_alice(const fs::path& kelto, std::vector<std::string> args,
                                  const std::vector<gid_t>& groups = {}) {
  std::vector<std::string> argv = {"/usr/bin/setpriv",
                                   fmt::format("--reuid={}", k_alice),
                                   fmt::format("--regid={}", k_alice),
                                   groups.empty()
                                       ? std::string("--clear-groups")
                                       : fmt::format("--groups={}", fmt::join(groups, ",")),
                                   "--",
                                   kelto.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// Her own session and default project with a group she is not in (as `chown -R alice` leaves
// them): a save never shows a reader half a file, and two saves never mix.
TEST_F(KeptFiles, HerOwnFileWithAGroupNotHersIsReplacedWhole) {
  if (const std::string why = cannot_run_as_others(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is missing: run scripts/setup";
  home_of(k_alice);
  const fs::path config = kelto_folder_of(k_alice);
  const fs::path kelto = bin.path() / "kelto";

  // A refresh held where an in-place write would have its new bytes before the old tail.
  const fs::path creds = config / "credentials.json";
  write_file(creds, session_json("alice", true));
  give(creds, k_alice, 0);
  ASSERT_EQ(::chmod(creds.c_str(), 0600), 0);
  const auto refresh =
      held_at(user, dotfiles, "ftruncate", 10, as_alice(kelto, {"projects", "list"}));
  const RunResult during = as_user(k_alice, {"auth", "whoami"});
  EXPECT_EQ(during.status, 0) << during.err;
  const auto refreshed = refresh->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->status, 0);
  EXPECT_NE(read_file(creds).find("fresh-token"), std::string::npos) << read_file(creds);
  EXPECT_EQ(owner_of(creds), (std::pair<uid_t, gid_t>{k_alice, k_alice}));
  EXPECT_EQ(file_mode(creds), 0600U);

  // The first of two saves held in the middle while the second runs.
  const fs::path context = config / "context.json";
  write_file(context, R"({"project": "old"})");
  give(context, k_alice, 0);
  const std::string long_name(200, 'a');
  const auto first =
      held_at(user, dotfiles, "ftruncate", 3, as_alice(kelto, {"projects", "use", long_name}));
  const RunResult second = as_user(k_alice, {"projects", "use", "bbbb"});
  EXPECT_EQ(second.status, 0) << second.err;
  const auto ended = first->wait_for(std::chrono::seconds(60));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->status, 0);
  const JsonValue saved = JsonValue::parse(read_file(context), nullptr, false);
  // Neither torn nor one writer's bytes after the other's end (a file extended with NUL bytes).
  EXPECT_EQ(read_file(context).find('\0'), std::string::npos);
  const std::set<std::string> whole = {long_name, "bbbb"};
  EXPECT_TRUE(saved.is_object() && whole.contains(saved.value("project", "")))
      << read_file(context);
}

// A file that must be written in place: a team's skill in a folder the member cannot add to, and
// her own Docker configuration in a folder root made.
TEST_F(KeptFiles, AFileInAFolderThatTakesNoNewFileIsWrittenInPlace) {
  if (const std::string why = cannot_run_as_others(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  home_of(k_alice);
  const TempDir team;
  give(team.path(), 0, k_team);
  ASSERT_EQ(::chmod(team.path().c_str(), 0755), 0);
  const fs::path skill = team.path() / "SKILL.md";
  write_file(skill, "mallory's notes");
  give(skill, k_mallory, k_team);
  ASSERT_EQ(::chmod(skill.c_str(), 0664), 0);
  const RunResult installed =
      as_user(k_alice, {"cli", "skill", "--install", "--dir", team.path().string()}, {k_team});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_NE(read_file(skill).find("name: kelto"), std::string::npos);
  EXPECT_EQ(owner_of(skill), (std::pair<uid_t, gid_t>{k_mallory, k_team}));
  EXPECT_EQ(file_mode(skill), 0664U);

  const fs::path docker = user.home() / ".docker";
  fs::create_directories(docker);
  ASSERT_EQ(::chmod(docker.c_str(), 0755), 0);
  write_file(docker / "config.json", R"({"auths": {}})");
  give(docker / "config.json", k_alice, k_alice);
  ASSERT_EQ(::chmod((docker / "config.json").c_str(), 0600), 0);
  const RunResult wired = as_user(k_alice, {"auth", "docker"});
  EXPECT_EQ(wired.status, 0) << wired.err;
  EXPECT_NE(read_file(docker / "config.json").find("credHelpers"), std::string::npos);
  EXPECT_EQ(names_in(docker), std::set<std::string>{"config.json"});
}

// `auth docker` takes the lock of config.json itself: no file beside it to be given away, to
// wait on for ever, or to lock a team out.
TEST_F(KeptFiles, TheDockerConfigIsLockedItselfAndNothingIsLeftBesideIt) {
  if (const std::string why = cannot_run_as_others(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  // Root in alice's home, where alice linked bob's file to the name of the old lock.
  constexpr uid_t k_bob = 65532;
  home_of(k_alice);
  const fs::path docker = user.home() / ".docker";
  fs::create_directories(docker);
  give(docker, k_alice, k_alice);
  const fs::path bobs = dotfiles.path() / "bobs";
  write_file(bobs, "bob's");
  give(bobs, k_bob, k_bob);
  ASSERT_EQ(::chmod(bobs.c_str(), 0666), 0);
  fs::create_hard_link(bobs, docker / "config.json.kelto-lock");
  const RunResult root = user.run_program({(bin.path() / "kelto").string(), "auth", "docker"});
  EXPECT_EQ(root.status, 0) << root.err;
  EXPECT_EQ(owner_of(bobs), (std::pair<uid_t, gid_t>{k_bob, k_bob}));
  EXPECT_EQ(owner_of(docker / "config.json"), (std::pair<uid_t, gid_t>{k_alice, k_alice}));

  // A folder anyone may write to, where mallory holds a lock file of her own, and then the lock of
  // alice's config.json itself: the wait ends, naming the file.
  user.timeout = std::chrono::seconds(40);
  const TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  user.env["DOCKER_CONFIG"] = shared.path().string();
  const fs::path config = shared.path() / "config.json";
  write_file(config, "{}");
  give(config, k_alice, k_alice);
  ASSERT_EQ(::chmod(config.c_str(), 0644), 0);
  write_file(shared.path() / "config.json.kelto-lock", "");
  give(shared.path() / "config.json.kelto-lock", k_mallory, k_mallory);
  {
    const UniqueFd side(::open((shared.path() / "config.json.kelto-lock").c_str(), O_RDONLY));
    ASSERT_EQ(::flock(side.get(), LOCK_EX), 0);
    const RunResult beside = as_user(k_alice, {"auth", "docker"});
    EXPECT_EQ(beside.status, 0) << beside.err;
  }
  {
    const UniqueFd held(::open(config.c_str(), O_RDONLY));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    const RunResult waited = as_user(k_alice, {"auth", "docker", "--registry", "r.example"});
    EXPECT_EQ(waited.status, 1);
    EXPECT_EQ(waited.err, fmt::format("error: cannot read {}: another program held its lock for "
                                      "10 seconds\n",
                                      config.string()));
    EXPECT_EQ(read_file(config).find("r.example"), std::string::npos);
  }

  // A team's folder and its shared configuration: each member's run works after the other's.
  const TempDir team;
  give(team.path(), 0, k_team);
  ASSERT_EQ(::chmod(team.path().c_str(), 02775), 0);
  for (const fs::path& open : {user.work(), bin.path()}) {
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
  }
  write_file(team.path() / "config.json", "{}");
  give(team.path() / "config.json", 0, k_team);
  ASSERT_EQ(::chmod((team.path() / "config.json").c_str(), 0664), 0);
  user.env["DOCKER_CONFIG"] = team.path().string();
  for (const uid_t member : {k_alice, k_mallory, k_alice}) {
    SCOPED_TRACE(member);
    const RunResult run = as_user(member, {"auth", "docker"}, {k_team});
    EXPECT_EQ(run.status, 0) << run.err;
  }
  EXPECT_EQ(names_in(team.path()), std::set<std::string>{"config.json"});
  EXPECT_EQ(owner_of(team.path() / "config.json"), (std::pair<uid_t, gid_t>{0, k_team}));
}

// Where flock fails (a network home), a refresh still saves its token and logout still removes the
// session; a leftover that cannot be locked may be a writer's, and stays.
TEST_F(KeptFiles, WithoutLocksARefreshIsSavedAndLogoutRemovesTheSession) {
  ASSERT_TRUE(fs::exists("/usr/bin/strace")) << "strace is missing: run scripts/setup";
  const fs::path creds = user.home() / ".config" / "kelto" / "credentials.json";
  const fs::path kelto = bin.path() / "kelto";
  // The leak checker of a sanitized build cannot run under a tracer.
  user.env["ASAN_OPTIONS"] = "detect_leaks=0";
  for (const char* error : {"ENOLCK", "EBADF", "EOPNOTSUPP"}) {
    SCOPED_TRACE(error);
    fs::create_directories(creds.parent_path());
    write_file(creds, session_json("me", true));
    const fs::path leftover = creds.parent_path() / ".credentials.json.tmp.aB3dE9";
    write_file(leftover, "a writer's");
    const auto no_locks = [&](const std::vector<std::string>& args) {
      std::vector<std::string> argv = {"/usr/bin/strace",
                                       "-f",
                                       "-qq",
                                       "-o",
                                       "/dev/null",
                                       "-e",
                                       "trace=flock",
                                       "-e",
                                       fmt::format("inject=flock:error={}", error),
                                       kelto.string()};
      argv.insert(argv.end(), args.begin(), args.end());
      return user.run_program(argv);
    };
    const RunResult refresh = no_locks({"projects", "list"});
    EXPECT_EQ(refresh.status, 0) << refresh.err;
    EXPECT_NE(read_file(creds).find("fresh-token"), std::string::npos) << read_file(creds);
    const RunResult logout = no_locks({"auth", "logout"});
    EXPECT_EQ(logout.status, 0) << logout.err;
    EXPECT_FALSE(fs::exists(creds));
    EXPECT_TRUE(fs::exists(leftover));
    fs::remove(leftover);
  }
}

} // namespace
} // namespace kelto::test
