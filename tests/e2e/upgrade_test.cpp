// Self-upgrade through the real binary: a copy of kelto in a temp directory upgrades itself from
// a local server that publishes the version, the build and its checksum.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <openssl/sha.h>

#include "core/json.hpp"
#include "process.hpp"
#include "scripted_server.hpp"

namespace kelto::test {
namespace {

// What the server publishes as the new build: a program that says who it is.
const std::string k_new_build = "#!/bin/sh\necho new-kelto \"$@\"\n";

std::string sha256_hex(const std::string& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += "0123456789abcdef"[byte >> 4];
    hex += "0123456789abcdef"[byte & 0x0F];
  }
  return hex;
}

std::string upper(std::string text) {
  for (char& c : text) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return text;
}

#if defined(__x86_64__)
const std::string k_asset = "kelto-x86_64-unknown-linux-musl";
#else
const std::string k_asset = "kelto-aarch64-unknown-linux-musl";
#endif

class Upgrade : public ::testing::Test {
protected:
  void SetUp() override {
    std::filesystem::copy_file(KELTO_BIN, binary());
    server.server().Get("/cli/version", [this](const auto&, auto& res) {
      res.status = version_status;
      res.set_content(version_body, "text/plain");
    });
    server.server().Get(R"(/pkg/([^/]+)/([^/]+)\.sha256)", [this](const auto&, auto& res) {
      res.set_content(checksum_body, "text/plain");
    });
    server.server().Get(R"(/pkg/([^/]+)/([^/.]+))", [this](const auto& req, auto& res) {
      if (req.matches[2] != k_asset) {
        res.status = 404;
        return;
      }
      res.set_content(build, "application/octet-stream");
    });
    server.start();
  }

  std::filesystem::path binary() const { return dir.path() / "kelto"; }

  RunResult kelto(std::vector<std::string> args, std::vector<std::string> prefix = {}) const {
    args.insert(args.begin(), binary().string());
    args.insert(args.begin(), prefix.begin(), prefix.end());
    auto env = base_env(home.path());
    env["KELTO_CLI_BASE"] = server.url() + "/cli//";
    env["KELTO_PKG_BASE"] = server.url() + "/pkg/";
    return run_process({.argv = std::move(args), .env = env});
  }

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
  int version_status = 200;
  std::string version_body = "0.3.0\n";
  std::string build = k_new_build;
  std::string checksum_body = sha256_hex(k_new_build) + "  kelto\n";
};

JsonValue last_line(const std::string& out) {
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.published);
    version_body = c.published;
    const std::size_t before = server.requests().size();
    std::vector<std::string> args = {"cli", "upgrade", "--check"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult human = kelto(args);
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_EQ(human.out, c.human);
    args.insert(args.begin(), "--json");
    const RunResult json = kelto(args);
    EXPECT_EQ(last_line(json.out)["data"]["upgradeAvailable"], c.available);
    EXPECT_EQ(server.requests().size(), before + (c.args.empty() ? 2 : 0));
  }
  EXPECT_EQ(paths_requested().front(), "/cli/version");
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
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    version_status = c.status;
    version_body = c.body;
    const RunResult run = kelto({"cli", "upgrade"});
    EXPECT_EQ(run.status, 8);
    EXPECT_EQ(run.err, "error: " + server.url() + c.message + "\n");
  }
  auto env = base_env(home.path());
  const std::string unreachable = "http://127.0.0.1:" + std::to_string(refused_port());
  env["KELTO_CLI_BASE"] = unreachable;
  const RunResult refused =
      run_process({.argv = {binary().string(), "--json", "cli", "upgrade"}, .env = env});
  EXPECT_EQ(refused.status, 8);
  EXPECT_EQ(refused.out, "");
  const JsonValue error = parse_json(refused.err).value_or(JsonValue());
  EXPECT_EQ(error["error"]["code"], "network");
  EXPECT_TRUE(error["error"]["message"].get<std::string>().starts_with("could not reach " +
                                                                       unreachable + "/version: "))
      << refused.err;
}

TEST_F(Upgrade, InstallsTheVerifiedBuildAndRefreshesARegularHelperCopy) {
  checksum_body = upper(sha256_hex(k_new_build)) + "  " + k_asset + "\n";
  write_file(dir.path() / "docker-credential-kelto", "old helper");
  const RunResult run = kelto({"--json", "cli", "upgrade"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string exe = std::filesystem::canonical(binary()).string();
  EXPECT_EQ(last_line(run.out)["data"],
            JsonValue({{"changed", true},
                       {"credentialHelper", (dir.path() / "docker-credential-kelto").string()},
                       {"current", "0.2.4"},
                       {"latest", "0.3.0"},
                       {"path", exe}}));
  EXPECT_EQ(paths_requested(),
            (std::vector<std::string>{"/cli/version", "/pkg/0.3.0/" + k_asset + ".sha256",
                                      "/pkg/0.3.0/" + k_asset}));
  const RunResult upgraded = run_process({.argv = {binary().string(), "hello"}});
  EXPECT_EQ(upgraded.out, "new-kelto hello\n");
  EXPECT_EQ(read_file(dir.path() / "docker-credential-kelto"), k_new_build);
  EXPECT_EQ(std::filesystem::status(binary()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0755));
  // Nothing but the binary and the helper is left in the directory.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
}

TEST_F(Upgrade, VersionChoiceAndHumanLines) {
  version_body = "0.2.3";
  std::filesystem::create_symlink(binary(), dir.path() / "docker-credential-kelto");
  const RunResult refused = kelto({"cli", "upgrade"});
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_EQ(refused.out, "kelto 0.2.4 is newer than the published 0.2.3 — not downgrading (use "
                         "--force, or --version 0.2.3)\n");
  const RunResult same = kelto({"cli", "upgrade", "--version", " v0.2.4 "});
  EXPECT_EQ(same.out, "kelto 0.2.4 — already up to date\n");
  EXPECT_EQ(paths_requested(), std::vector<std::string>{"/cli/version"});

  const RunResult forced = kelto({"cli", "upgrade", "--version", "0.2.3"});
  ASSERT_EQ(forced.status, 0) << forced.err;
  const std::string exe = std::filesystem::canonical(binary()).string();
  EXPECT_EQ(forced.out,
            "downloading kelto 0.2.3 (" + k_asset + ") ...\nkelto 0.2.4 -> 0.2.3  (" + exe + ")\n");
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "docker-credential-kelto"));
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
      {"wrong digest", sha256_hex("other"), k_new_build,
       "checksum mismatch for " + k_asset + " (want " + sha256_hex("other") + ", got " +
           sha256_hex(k_new_build) + ") — refusing to install",
       true},
      {"larger than the limit", sha256_hex(k_new_build), std::string((256 << 20) + 1, 'x'),
       "download failed (" + server.url() + "/pkg/0.3.0/" + k_asset +
           "): bad response: answer larger than 256 MiB",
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
    EXPECT_EQ(server.requests().size() - before, c.build_requested ? 2U : 1U);
    EXPECT_EQ(std::filesystem::file_size(binary()), original);
  }
}

TEST_F(Upgrade, ReadOnlyDirectoryGivesTheSudoHint) {
  // Root writes anywhere, so the directory is made read-only by a private read-only bind mount.
  const std::string d = dir.path().string();
  const RunResult run =
      kelto({"cli", "upgrade", "--version", "0.3.0"},
            {"/usr/bin/unshare", "-m", "/bin/sh", "-c",
             "mount --bind \"$0\" \"$0\" && mount -o remount,ro,bind \"$0\" && exec \"$@\"", d});
  if (run.err.find("unshare") != std::string::npos) {
    GTEST_SKIP() << run.err;
  }
  EXPECT_EQ(run.status, 1);
  const std::string exe = std::filesystem::canonical(binary()).string();
  EXPECT_TRUE(run.err.starts_with("error: could not install the new binary at " + exe + ": "))
      << run.err;
  EXPECT_TRUE(run.err.ends_with("\n  If " + d +
                                " is not writable by you, re-run with sudo or "
                                "reinstall with: curl -fsSL https://get.kelto.example | sh\n"))
      << run.err;
  EXPECT_EQ(std::filesystem::file_size(binary()), std::filesystem::file_size(KELTO_BIN));
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

} // namespace
} // namespace kelto::test
