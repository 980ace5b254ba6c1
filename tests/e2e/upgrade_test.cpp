// Self-upgrade through the real binary: a copy of kelto in a temp directory upgrades itself from
// a local server that publishes the version, the build and its checksum.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "mount_namespace.hpp"
#include "process.hpp"
#include "scripted_server.hpp"
#include "session.hpp"
#include "sim.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;

// What the server publishes as the new build: a real program of this platform, echo, so the
// upgraded binary shows it is the new one by repeating its arguments.
const std::string k_new_build = read_file("/usr/bin/echo");

// Uppercases byte by byte, casting through unsigned char first because std::toupper takes an
// unsigned char value. The install test uses it to publish an uppercase digest and still expect
// the upgrade to go through.
std::string upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

#if defined(__x86_64__)
// The asset is the build of the processor these tests run on, and k_platform is the name the
// refusal message gives it. k_other_machine is the ELF machine code of the other supported
// processor, used to make a build that must be refused.
const std::string k_asset = "kelto-x86_64-unknown-linux-musl";
const std::string k_platform = "linux-x86_64";
constexpr std::uint16_t k_other_machine = 183; // 64-bit Arm
#else
const std::string k_asset = "kelto-aarch64-unknown-linux-musl";
const std::string k_platform = "linux-aarch64";
constexpr std::uint16_t k_other_machine = 62; // x86-64
#endif

// `build` as if built for another processor: its ELF header names `machine`.
std::string for_machine(std::string build, std::uint16_t machine) {
  // In an ELF header, e_machine is the two bytes at offsets 18 and 19, low byte first on these
  // little-endian platforms. For example, 183 (0xB7) becomes 0xB7 then 0x00, and 62 becomes 0x3E
  // then 0x00. `build` must be at least 20 bytes long.
  build[18] = static_cast<char>(machine & 0xFF);
  build[19] = static_cast<char>(machine >> 8);
  return build;
}

// Each test gets a fresh home, a directory holding only a copy of the binary, and its own server.
// The handlers capture `this` and read the fields below on every request, so a test changes what
// is published by assigning a field between runs, with no restart.
class Upgrade : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::copy_file(KELTO_BIN, binary());
    // The version route answers with whatever version_status and version_body hold when the
    // request arrives, so a test can script both failures and odd bodies.
    server.server().Get("/cli/version", [this](const auto&, auto& res) {
      res.status = version_status;
      res.set_content(version_body, "text/plain");
    });
    // Any /pkg/<version>/<name>.sha256 path gets checksum_body, whatever the name. The build route
    // below excludes dots from its name group, so a checksum path is never served as a build.
    server.server().Get(R"(/pkg/([^/]+)/([^/]+)\.sha256)", [this](const auto&, auto& res) {
      res.set_content(checksum_body, "text/plain");
    });
    server.server().Get(R"(/pkg/([^/]+)/([^/.]+))", [this](const auto& req, auto& res) {
      // Only this processor's asset exists. Asking for another platform's name gets a 404 and no
      // body.
      if (req.matches[2] != k_asset) {
        res.status = 404;
        return;
      }
      res.set_content(build, "application/octet-stream");
    });
    server.start();
  }

  // The directory-entry counts in the tests depend on this directory holding nothing but this
  // binary and, where a test makes one, the helper.
  std::filesystem::path binary() const { return dir.path() / "kelto"; }

  // The environment of a run: the temp home, the bases on the test server.
  std::map<std::string, std::string> env() const {
    // The CLI base ends in two slashes, yet the tests expect the request path /cli/version. The
    // run therefore checks that kelto joins a base that has trailing slashes without doubling
    // them.
    auto env = base_env(home.path());
    env["KELTO_CLI_BASE"] = server.url() + "/cli//";
    env["KELTO_PKG_BASE"] = server.url() + "/pkg/";
    return env;
  }

  // Puts the fixture's binary in front of `args` and runs it with the fixture environment, waiting
  // for it to finish.
  RunResult kelto(std::vector<std::string> args) const {
    args.insert(args.begin(), binary().string());
    return run_process({.argv = std::move(args), .env = env()});
  }

  // Paths come back in the order the server recorded them, so tests compare both which requests
  // were made and their sequence.
  std::vector<std::string> paths_requested() const {
    std::vector<std::string> paths;
    for (const auto& request : server.requests()) {
      paths.push_back(request.path);
    }
    return paths;
  }

  TempDir home;
  TempDir dir;
  ScriptedServer server;
  // The defaults publish 0.3.0, which is newer than the 0.2.4 the tests expect the binary to
  // report, so a plain `cli upgrade` installs.
  int version_status = 200;
  std::string version_body = "0.3.0\n";
  std::string build = k_new_build;
  // The checksum file has the sha256sum layout: a hex digest, two spaces, then a file name. The
  // name here is "kelto", not the asset name, and the default upgrade still succeeds with it.
  std::string checksum_body = sha256_hex(k_new_build) + "  kelto\n";
};

const std::string k_strace = "/usr/bin/strace";

// Why strace cannot trace a child here, to skip a test that needs it; none when it can.
std::optional<std::string> strace_unusable() {
  // Tracing /bin/true with output thrown away tests only whether strace may trace a child here.
  // Any nonzero status skips the test, and strace's stderr gives the reason.
  const RunResult probe = run_process({.argv = {k_strace, "-qq", "-o", "/dev/null", "/bin/true"}});
  if (probe.status == 0) {
    return std::nullopt;
  }
  return "needs strace able to trace a child here: " + probe.err;
}

// The command line that runs `args` under strace, which changes the calls of `syscall` as
// `inject` says. The sanitizer build's leak check cannot run under a tracer, and is left out.
std::vector<std::string> traced(const std::string& syscall, const std::string& inject,
                                const std::vector<std::string>& args) {
  // -f follows forked children and -qq silences strace's own messages. -o /dev/null discards the
  // trace. -E sets the variable only in the traced program. `inject` uses strace's fault-injection
  // syntax: "delay_enter=3000000:when=1" holds the first call for 3,000,000 microseconds, and
  // "error=ENOSPC:when=2" fails the second call.
  std::vector<std::string> argv = {k_strace,
                                   "-f",
                                   "-qq",
                                   "-o",
                                   "/dev/null",
                                   "-E",
                                   "ASAN_OPTIONS=detect_leaks=0",
                                   "-e",
                                   "trace=" + syscall,
                                   "-e",
                                   "inject=" + syscall + ":" + inject};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

JsonValue last_line(const std::string& out) {
  // Drops one trailing newline so that the last line is the final nonempty one. For "a\n{..}\n"
  // the view becomes "a\n{..}" and the result is "{..}". With no newline, rfind gives npos, npos +
  // 1 wraps to 0, and the whole text is used. Empty or unparsable output yields a default
  // JsonValue.
  const std::string_view text(out.data(), out.size() - (out.ends_with('\n') ? 1 : 0));
  return parse_json(text.substr(text.rfind('\n') + 1)).value_or(JsonValue());
}

TEST_F(Upgrade, CheckReportsAndChangesNothing) {
  const struct {
    const char* published;
    std::vector<std::string> args;
    std::string human;
    bool available;
  } cases[] = {
      {"0.2.4", {}, "kelto 0.2.4 — up to date\n", false},
      {" v0.3.0\n", {}, "kelto 0.2.4 — v0.3.0 is available (run: kelto cli upgrade)\n", true},
      {"0.2.4-rc1", {}, "kelto 0.2.4 — up to date\n", false},
      {"0.9.9", {"--version", "0.1.0", "--force"}, "kelto 0.2.4 — up to date\n", false},
  };
  // The binary reports 0.2.4. A published " v0.3.0\n" is trimmed, keeps its "v" in the message,
  // and counts as newer. "0.2.4-rc1" is a prerelease, so it ranks below 0.2.4.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    version_body = c.published;
    const std::size_t before = server.requests().size();
    std::vector<std::string> args = {"cli", "upgrade", "--check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult human = kelto(args);
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, c.human);
    // --json is a global option, so it goes before the subcommand.
    args.insert(args.begin(), "--json");
    const RunResult json = kelto(args);
    EXPECT_EQ(last_line(json.out)["data"]["upgradeAvailable"], c.available);
    // Each case runs twice, once human and once JSON. Without --version, each run fetches only
    // /cli/version, which makes 2 requests. With --version, --check answers without any request,
    // and --force does not change that.
    EXPECT_EQ(server.requests().size(), before + (c.args.empty() ? 2 : 0));
  }
  EXPECT_EQ(paths_requested().front(), "/cli/version");
  // An equal size shows that --check installed nothing.
  EXPECT_EQ(std::filesystem::file_size(binary()), std::filesystem::file_size(KELTO_BIN));
}

TEST_F(Upgrade, UnusableVersionAnswersAreNetworkErrors) {
  const struct {
    int status;
    std::string body;
    std::string message;
  } cases[] = {
      {200, "stable", "/cli/version did not return a semver (got \"stable\")"},
      {200, "<html>\n<body>\"hi\"</body></html>",
       R"(/cli/version did not return a semver (got "<html>\n<body>\"hi\"</body></html>"))"},
      {200, "", "/cli/version did not return a semver (got \"\")"},
      {503, "0.3.0", "/cli/version returned HTTP 503"},
  };
  // Every unusable answer exits with status 8. The message names the full URL, and a bad body is
  // quoted with JSON escaping, so a newline appears as \n and a quote as \". A 503 status is
  // reported without looking at the body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    version_status = c.status;
    version_body = c.body;
    const RunResult run = kelto({"cli", "upgrade"});
    EXPECT_EQ(run.status, 8);
    EXPECT_EQ(run.err, "error: " + server.url() + c.message + "\n");
  }
  auto env = base_env(home.path());
  // A connection to this port is refused. This base has no trailing slash, and the message names
  // <base>/version.
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(refused_port());
  env["KELTO_CLI_BASE"] = unreachable;
  const RunResult refused =
      run_process({.argv = {binary().string(), "--json", "cli", "upgrade"}, .env = env});
  EXPECT_EQ(refused.status, 8);
  // With --json, the error object goes to stderr and stdout stays empty.
  EXPECT_EQ(refused.out, "");
  const JsonValue error = parse_json(refused.err).value_or(JsonValue());
  EXPECT_EQ(error["error"]["code"], "network");
  EXPECT_TRUE(error["error"]["message"].get<std::string>().starts_with("could not reach " +
                                                                       unreachable + "/version: "))
      << refused.err;
}

TEST_F(Upgrade, InstallsTheVerifiedBuildAndRefreshesARegularHelperCopy) {
  // Publishes an uppercase digest next to the asset name, so the install shows that digest case
  // does not matter. A regular file named docker-credential-kelto next to the binary is the helper
  // copy.
  checksum_body = upper(sha256_hex(k_new_build)) + "  " + k_asset + "\n";
  write_file(dir.path() / "docker-credential-kelto", "old helper");
  const RunResult run = kelto({"--json", "cli", "upgrade"});
  ASSERT_EQ(run.status, 0) << run.err;
  // The reported path is the canonical one, so a temp directory reached through a symlink still
  // matches.
  const std::string exe = std::filesystem::canonical(binary()).string();
  EXPECT_EQ(last_line(run.out)["data"],
            JsonValue({{"changed", true},
                       {"credentialHelper", (dir.path() / "docker-credential-kelto").string()},
                       {"current", "0.2.4"},
                       {"latest", "0.3.0"},
                       {"path", exe}}));
  // The checksum is fetched before the build, and both use the version that /cli/version
  // published.
  EXPECT_EQ(paths_requested(),
            (std::vector<std::string>{"/cli/version", "/pkg/0.3.0/" + k_asset + ".sha256",
                                      "/pkg/0.3.0/" + k_asset}));
  // The new build is echo, so it repeats its arguments, which proves the binary was replaced.
  const RunResult upgraded = run_process({.argv = {binary().string(), "new-kelto", "hello"}});
  EXPECT_EQ(upgraded.out, "new-kelto hello\n");
  EXPECT_TRUE(read_file(dir.path() / "docker-credential-kelto") == k_new_build);
  // Only the permission bits are compared. The installed binary must be 0755 whatever mode the
  // download had.
  EXPECT_EQ(std::filesystem::status(binary()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  // Nothing but the binary and the helper is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

// A signal while the new build is being written, held in its first fsync, ends the upgrade only
// once the binary and its helper copy are both the new build: never one of each, which a rerun
// would call up to date.
TEST_F(Upgrade, ASignalDuringTheInstallLeavesTheBinaryAndItsHelperCopyAtOneVersion) {
  if (const auto unusable = strace_unusable()) {
    GTEST_SKIP() << *unusable;
  }
  const std::filesystem::path helper = dir.path() / "docker-credential-kelto";
  // Each signal starts from the old binary and an old helper, so no round depends on the one
  // before.
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(::strsignal(signal_number));
    std::filesystem::copy_file(KELTO_BIN, binary(),
                               std::filesystem::copy_options::overwrite_existing);
    write_file(helper, "old helper");
    // Child runs strace, which runs kelto. Holding the first fsync for three seconds leaves time
    // to find the written file and send the signal while the install is under way.
    Child upgrade({.argv = traced("fsync", "delay_enter=3000000:when=1",
                                  {binary().string(), "cli", "upgrade"}),
                   .env = env()});
    ASSERT_TRUE(upgrade.started());
    // The new build is all written, beside the binary, once its fsync is held.
    const auto written = [&] {
      // The new build's temporary file is any third entry whose size equals the new build's. The
      // error_code overload does not throw if the file is renamed away between listing and stat.
      // In that case file_size returns (uintmax_t)-1, which never matches.
      for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        std::error_code error;
        if (entry.path() != binary() && entry.path() != helper &&
            std::filesystem::file_size(entry.path(), error) == k_new_build.size()) {
          return true;
        }
      }
      return false;
    };
    // Polls every 10 ms for up to 60 s. The ASSERT after the loop fails the round if the file
    // never appeared.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!written() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(written());
    // The traced kelto is strace's only child.
    std::ifstream children(fmt::format("/proc/{0}/task/{0}/children", upgrade.pid()));
    pid_t kelto = 0;
    ASSERT_TRUE(children >> kelto);
    ASSERT_EQ(::kill(kelto, signal_number), 0);
    const auto ended = upgrade.wait_for(60s);
    ASSERT_TRUE(ended);
    // The run must end with 128 plus the signal number, for example 130 for SIGINT (2), and only
    // after both files hold the new build.
    EXPECT_EQ(ended->status, 128 + signal_number);
    EXPECT_TRUE(read_file(binary()) == k_new_build);
    EXPECT_TRUE(read_file(helper) == k_new_build);
    // Two entries mean that the temporary file was renamed into place or removed.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  }
}

// A helper copy that cannot be written (the disk filling up at its fsync, the second of the run)
// leaves the upgrade done, exit 0, but says which file is still the old build and why: a rerun
// would call the binary up to date.
TEST_F(Upgrade, AHelperCopyThatCannotBeRefreshedIsNamedOnStandardError) {
  if (const auto unusable = strace_unusable()) {
    GTEST_SKIP() << *unusable;
  }
  const std::filesystem::path helper = dir.path() / "docker-credential-kelto";
  const std::string exe = std::filesystem::canonical(binary()).string();
  // Both output modes are checked, each from a fresh old binary and old helper.
  for (const bool json : {false, true}) {
    SCOPED_TRACE(json ? "--json" : "human");
    std::filesystem::copy_file(KELTO_BIN, binary(),
                               std::filesystem::copy_options::overwrite_existing);
    write_file(helper, "old helper");
    std::vector<std::string> args = {binary().string(), "cli", "upgrade"};
    if (json) {
      args.insert(args.begin() + 1, "--json");
    }
    // The second fsync of the run is the helper copy's, per the comment above the test. Failing it
    // with ENOSPC leaves the binary's install, done at the first fsync, in place.
    const RunResult run =
        run_process({.argv = traced("fsync", "error=ENOSPC:when=2", args), .env = env()});
    EXPECT_EQ(run.status, 0) << run.err;
    if (json) {
      // In JSON mode the unrefreshed helper shows only as a null credentialHelper, and stderr
      // stays empty. In human mode the warning goes to stderr and names the file and the cause.
      EXPECT_TRUE(last_line(run.out)["data"]["credentialHelper"].is_null()) << run.out;
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_EQ(run.out, "downloading kelto 0.3.0 (" + k_asset + ") ...\nkelto 0.2.4 -> 0.3.0  (" +
                             exe + ")\n");
      EXPECT_EQ(run.err, "warning: the credential helper " + helper.string() +
                             " was not refreshed: could not write to " + helper.string() +
                             ": No space left on device\n");
    }
    EXPECT_TRUE(read_file(binary()) == k_new_build);
    // The helper keeps its old content. The count of 2 shows that its temporary copy was removed.
    EXPECT_EQ(read_file(helper), "old helper");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
  }
}

TEST_F(Upgrade, VersionChoiceAndHumanLines) {
  version_body = "0.2.3";
  // The helper here is a symlink to the binary, not a regular copy.
  std::filesystem::create_symlink(binary(), dir.path() / "docker-credential-kelto");
  // Published 0.2.3 is older than 0.2.4, so the upgrade refuses and still exits 0.
  const RunResult refused = kelto({"cli", "upgrade"});
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out, "kelto 0.2.4 is newer than the published 0.2.3 — not downgrading (use "
                         "--force, or --version 0.2.3)\n");
  // --version tolerates surrounding spaces and a "v" followed by a space. Naming the running
  // version reports "already up to date".
  for (const std::string version : {" v0.2.4 ", "v 0.2.4"}) {
    SCOPED_TRACE(version);
    const RunResult same = kelto({"cli", "upgrade", "--version", version});
    EXPECT_EQ(same.out, "kelto 0.2.4 — already up to date\n");
  }
  // Only the first run asked the server anything. The --version runs that match the running
  // version make no request.
  EXPECT_EQ(paths_requested(), std::vector<std::string>{"/cli/version"});

  // An explicit older --version downgrades without --force, unlike a published older version.
  const RunResult forced = kelto({"cli", "upgrade", "--version", "0.2.3"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  const std::string exe = std::filesystem::canonical(binary()).string();
  EXPECT_EQ(forced.out,
            "downloading kelto 0.2.3 (" + k_asset + ") ...\nkelto 0.2.4 -> 0.2.3  (" + exe + ")\n");
  // A symlinked helper is left as a symlink. It is not overwritten with a regular copy.
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "docker-credential-kelto"));
}

TEST_F(Upgrade, AVersionOptionThatNamesNoVersionIsRefusedBeforeAnyRequest) {
  // Empty input, blanks, and "v" with no digits are all refused. The message quotes the given
  // value in compact JSON, so " vv \t" appears with \t escaped.
  for (const std::string version : {"", " ", "v", " vv \t", "v v"}) {
    SCOPED_TRACE("--version " + version);
    for (const bool check : {false, true}) {
      std::vector<std::string> args = {"--json", "cli", "upgrade", "--version", version};
      if (check) {
        args.push_back("--check");
      }
      const RunResult run = kelto(args);
      EXPECT_EQ(run.status, 2);
      EXPECT_EQ(run.out, "");
      const JsonValue error = parse_json(run.err).value_or(JsonValue())["error"];
      EXPECT_EQ(error["code"], "usage");
      EXPECT_EQ(error["message"],
                "--version needs a version such as 0.2.4, not " + dump_compact(JsonValue(version)));
    }
  }
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(std::filesystem::file_size(binary()), std::filesystem::file_size(KELTO_BIN));
}

TEST_F(Upgrade, BadChecksumsAndBuildsLeaveTheBinaryAlone) {
  const auto original = std::filesystem::file_size(binary());
  const struct {
    const char* name;
    std::string checksum;
    std::string build;
    std::string message;
    bool build_requested;
  } cases[] = {
      {"63 characters", sha256_hex(k_new_build).substr(1), k_new_build,
       "published checksum for " + k_asset + " is not a sha256", false},
      {"empty checksum file", "", k_new_build,
       "published checksum for " + k_asset + " is not a sha256", false},
      {"checksum file past its bound", sha256_hex(k_new_build) + std::string(64 << 10, ' '),
       k_new_build,
       "download failed (" + server.url() + "/pkg/0.3.0/" + k_asset +
           ".sha256): bad response: answer larger than 64 KiB",
       false},
      {"wrong digest", sha256_hex("other"), k_new_build,
       "checksum mismatch for " + k_asset + " (want " + sha256_hex("other") + ", got " +
           sha256_hex(k_new_build) + ") — refusing to install",
       true},
      {"larger than the limit", sha256_hex(k_new_build), std::string((256 << 20) + 1, 'x'),
       "download failed (" + server.url() + "/pkg/0.3.0/" + k_asset +
           "): bad response: answer larger than 256 MiB",
       true},
      {"empty, checksum matching", sha256_hex(""), "",
       "published build " + k_asset + " is empty — refusing to install", true},
      {"empty, checksum of another build", sha256_hex(k_new_build), "",
       "published build " + k_asset + " is empty — refusing to install", true},
      {"a script", sha256_hex("#!/bin/sh\necho hi\n"), "#!/bin/sh\necho hi\n",
       "published build " + k_asset + " is not a " + k_platform +
           " executable — refusing to install",
       true},
      {"another processor's program", sha256_hex(for_machine(k_new_build, k_other_machine)),
       for_machine(k_new_build, k_other_machine),
       "published build " + k_asset + " is not a " + k_platform +
           " executable — refusing to install",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    checksum_body = c.checksum;
    build = c.build;
    const std::size_t before = server.requests().size();
    const RunResult run = kelto({"cli", "upgrade", "--version", "0.3.0"});
    EXPECT_EQ(run.status, 8);
    EXPECT_EQ(run.err, "error: " + c.message + "\n");
    // --version 0.3.0 skips /cli/version. A build that got past the checksum step adds one
    // request, making 2 instead of 1.
    EXPECT_EQ(server.requests().size() - before, c.build_requested ? 2U : 1U);
    EXPECT_EQ(std::filesystem::file_size(binary()), original);
  }
}

TEST_F(Upgrade, InstallFailuresNameTheStepLeaveNoTemporaryFileAndGiveTheSudoHint) {
  // Root writes anywhere, so each failure is made in a private mount namespace, where the
  // directory is also listed after the run.
  if (!runs_as_root_for_mounts()) {
    return;
  }
  // `small` is the mount point for the 16 KiB tmpfs in the full-disk case.
  TempDir small;
  const std::string d = dir.path().string();
  const std::string m = small.path().string();
  const struct {
    const char* name;
    std::string dir;
    std::string setup;
    std::string message;
  } cases[] = {
      {"read-only directory", d, R"(mount --bind "$0" "$0" && mount -o remount,ro,bind "$0")",
       "could not write to " + d + "/kelto: Read-only file system"},
      {"full disk", m,
       R"(mount -t tmpfs -o size=16k tmpfs "$0" && touch "$0/kelto" && mount --bind "$1" "$0/kelto")",
       "could not write to " + m + "/kelto: No space left on device"},
      {"the binary is a mount point", d, R"(mount --bind "$0/kelto" "$0/kelto")",
       "could not install the new binary at " + d + "/kelto: Device or resource busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult run;
    // Inside the namespace, $0 is the directory and $1 is the binary. `ls -A` lists the directory
    // after the run, and `s` keeps kelto's exit status. A nonempty return means a private
    // namespace was unavailable, and the test is skipped.
    const std::string unavailable = in_private_mount_namespace([&] {
      run = run_process(
          {.argv = {"/bin/sh", "-c",
                    c.setup +
                        R"( && "$0/kelto" cli upgrade --version 0.3.0; s=$?; ls -A "$0"; exit $s)",
                    c.dir, binary().string()},
           .env = env()});
    });
    if (!unavailable.empty()) {
      GTEST_SKIP() << unavailable;
    }
    // Install failures exit 1, not 8. The hint names the directory that could not be written.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err,
              "error: " + c.message + "\n  If " + c.dir +
                  " is not writable by you, re-run with sudo or reinstall with: curl -fsSL "
                  "https://get.kelto.example | sh\n");
    // "kelto" alone in the listing shows that no temporary file was left behind.
    EXPECT_EQ(run.out, "downloading kelto 0.3.0 (" + k_asset + ") ...\nkelto\n");
    // Outside the namespace, the binary keeps its original size.
    EXPECT_EQ(std::filesystem::file_size(binary()), std::filesystem::file_size(KELTO_BIN));
  }
}

// A version answer cannot steer the download to another path: it travels as one escaped segment,
// and the release server finds the build under that version.
TEST(UpgradeFromTheReleaseServer, TheVersionIsOneSegmentOfTheDownloadPath) {
  // The published version carries a "+", slashes and "..".
  const std::string version = "9.9.9+/../../../etc";
  SimProcess sim(JsonValue{{"release", {{"version", version}, {"build_file", "/usr/bin/echo"}}}});
  Session user;
  user.env["KELTO_CLI_BASE"] = sim.base_url() + "/cli";
  user.env["KELTO_PKG_BASE"] = sim.base_url() + "/pkg";
  TempDir bin;
  const auto copy = bin.path() / "kelto";
  std::filesystem::copy_file(KELTO_BIN, copy);
  const RunResult run = user.run_program({copy.string(), "--json", "cli", "upgrade"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The version is percent-encoded as one path segment, so "+" becomes %2B and "/" becomes %2F.
  // The journal records these three requests in order.
  const std::string escaped = "/pkg/9.9.9%2B%2F..%2F..%2F..%2Fetc/" + k_asset;
  EXPECT_EQ(journal(sim), (std::vector<std::string>{
                              "GET /cli/version", "GET " + escaped + ".sha256", "GET " + escaped}));
  // The reported latest version is the published string exactly as given, not a decoded or trimmed
  // form.
  EXPECT_EQ(last_json_line(run.out)["data"]["latest"], version);
  EXPECT_TRUE(read_file(copy) == k_new_build);
}

} // namespace
} // namespace kelto::test
