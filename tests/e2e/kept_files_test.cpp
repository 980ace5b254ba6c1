// Every file kelto keeps, written through the binary: through the user's own link, not through
// another user's link in a shared folder, with the mode the umask gives, and on a full disk with
// the file named.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include <fmt/format.h>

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

  Session user;
  ScriptedServer server;
  TempDir bin;
  TempDir dotfiles;
};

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
  constexpr uid_t k_alice = 65533;
  constexpr uid_t k_mallory = 65534;
  const auto give = [](const fs::path& path, uid_t owner) {
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0) << path << ": " << std::strerror(errno);
  };
  for (const fs::path& own : {user.home(), user.work(), bin.path()}) {
    give(own, k_alice);
  }
  const fs::path config = user.home() / ".config" / "kelto";
  fs::create_directories(config);
  give(user.home() / ".config", k_alice);
  give(config, k_alice);
  // Like /tmp: root's, and anyone may add to it.
  TempDir shared;
  ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
  // Mallory's own folder, which anyone may read.
  TempDir mallorys;
  give(mallorys.path(), k_mallory);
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
        give(config / "credentials.json", k_alice);
      }
      fs::create_directories(c.file.parent_path());
      give(c.file.parent_path(), k_alice);
      const fs::path planted = shared.path() / c.file.filename();
      fs::create_symlink(planted, c.file);
      give(c.file, k_alice);
      if (planted_link) {
        write_file(mallorys.path() / c.file.filename(), c.planted);
        give(mallorys.path() / c.file.filename(), k_mallory);
        fs::create_symlink(mallorys.path() / c.file.filename(), planted);
      } else {
        write_file(planted, c.planted);
      }
      give(planted, k_mallory);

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
  constexpr gid_t k_team = 65530;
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

} // namespace
} // namespace kelto::test
