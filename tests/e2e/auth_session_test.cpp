// The saved session after sign-in, through the real binary: logout, whoami, the Docker wiring
// and the credential-helper protocol.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "sim_fixture.hpp"

namespace kelto::test {
namespace {

namespace fs = std::filesystem;

// Builds the credentials file the binary reads, with the account fixed to "acct_7". Tests pass
// `sim.base_url()` as `api`, so a saved session is what points the binary at the simulator.
std::string session_json(const std::string& api, const std::string& token,
                         const std::string& refresh) {
  return dump_pretty({{"api_base", api},
                      {"account", "acct_7"},
                      {"session_token", token},
                      {"refresh_token", refresh}});
}

// The simulator's starting state. The token "tok-known" is labelled by "displayName" and "tok-new"
// by "username". The refresh token "ref-ok" trades for "tok-new". The tests use "ref-x" and
// "ref-bad" as refresh tokens that are absent from this table.
JsonValue seed() {
  return JsonValue{
      {"tokens", {{"tok-known", {{"displayName", "Ada L"}}}, {"tok-new", {{"username", "ada"}}}}},
      {"refresh_tokens", {{"ref-ok", "tok-new"}}}};
}

// The user starts signed out: a saved session or a key comes from each test.
class AuthSession : public SimFixture {
protected:
  // Every test gets a simulator seeded as above and a user with no credentials file, since
  // `credentials()` is only written by the tests.
  AuthSession() : SimFixture(seed()) {
    user.env["KELTO_API"] = "http://127.0.0.1:1"; // never used by a saved session
    // Without this, an inherited key would be used instead of the saved session: in the helper
    // tests a set KELTO_API_TOKEN wins over a session.
    user.env.erase("KELTO_API_TOKEN");
  }

  // The path is under the test user's home, so each fixture has a file of its own.
  fs::path credentials() const { return user.home() / ".config/kelto/credentials.json"; }

  // Overwrites whatever the file held, including a token a previous run refreshed and saved.
  void save_session(const std::string& token, const std::string& refresh) const {
    write_file(credentials(), session_json(sim.base_url(), token, refresh));
  }

  // The requests `sim` received on `path`, whatever their method.
  std::vector<JsonValue> received(std::string_view path) const {
    return sent_requests(sim, {}, path);
  }
};

// The cases share one fixture and one simulator, so the request log grows across them, and each
// case starts from the file the previous logout removed.
TEST_F(AuthSession, LogoutRevokesWhenItCanAndAlwaysForgets) {
  struct Case {
    const char* name;
    std::optional<std::string> refresh; // none: no saved session
    bool revoked;
  };
  const Case cases[] = {
      {"no session", std::nullopt, false},
      {"session without refresh token", "", false},
      {"session", "ref-ok", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.refresh) {
      save_session("tok-known", *c.refresh);
    }
    // The log keeps every earlier case's requests, so the count is taken first and only the
    // difference is checked.
    const std::size_t before = received("/v1/auth/cli/logout").size();
    const RunResult result = kelto({"auth", "logout"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.out, "✓ Logged out.\n");
    EXPECT_FALSE(fs::exists(credentials()));
    const auto revokes = received("/v1/auth/cli/logout");
    // Only a non-empty refresh token produces a revoke call. An empty one, like no file at all,
    // still logs out with exit 0 and sends nothing.
    ASSERT_EQ(revokes.size(), before + (c.revoked ? 1 : 0));
    if (c.revoked) {
      // The revoke carries just the refresh token in its body and no authorization header.
      EXPECT_EQ(revokes.back()["body"], R"({"refresh_token":"ref-ok"})");
      EXPECT_FALSE(revokes.back()["headers"].contains("authorization"));
    }
  }

  // An unreachable platform does not keep the session.
  write_file(credentials(), session_json("http://127.0.0.1:1", "tok-known", "ref-ok"));
  // The saved api_base here is a port nothing listens on, so the revoke cannot be delivered, yet
  // the exit status is 0 and the file is still removed.
  const RunResult json = kelto({"--json", "auth", "logout"});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"command\":\"auth.logout\",\"data\":{\"logged_out\":true},\"ok\":true}\n");
  EXPECT_FALSE(fs::exists(credentials()));
}

// Each case runs whoami twice, once for the human lines and once with --json, from the same saved
// session.
TEST_F(AuthSession, WhoamiShowsTheSessionItFound) {
  struct Case {
    const char* name;
    std::string token;
    const char* refresh;
    std::string account_line;
    std::string session_line;
    const char* session;
    // The lower bound leaves room for seconds that pass between minting the token and the run
    // reading it, e.g. a 7200 s token may report 7190 to 7200.
    std::optional<std::pair<std::int64_t, std::int64_t>> expires; // range; none for null
  };
  // "about to expire" uses 119 s, which the human line shows as "1m", and its refresh via "ref-ok"
  // supplies the "ada" label. "expired" is refused by the simulator, so no label is shown. "no
  // expiry" uses a token whose expiry cannot be read, so the session is "unknown".
  const Case cases[] = {
      {"far from expiry", token_expiring_in(7200), "ref-x", "Account:  acct_7", // unknown token
       "Session:  valid for ", "valid", std::pair{7190, 7200}},
      {"about to expire, refreshed", token_expiring_in(119), "ref-ok", "Account:  ada  (acct_7)",
       "Session:  valid for 1m (auto-refreshes)", "valid", std::pair{110, 119}},
      {"expired, refresh refused", token_expiring_in(-5), "ref-bad", "Account:  acct_7",
       "Session:  expired (will refresh on next use)", "expired", std::pair{-15, -5}},
      {"no expiry", "tok-known", "ref-ok", "Account:  ada  (acct_7)", "Session:  unknown",
       "unknown", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    save_session(c.token, c.refresh);
    const RunResult human = kelto({"auth", "whoami"});
    EXPECT_EQ(human.status, 0) << human.err;
    EXPECT_TRUE(human.out.starts_with(c.account_line + "\nAPI:      " + sim.base_url() + "\n" +
                                      c.session_line))
        << human.out;

    // Saved again because the human run may have replaced the token with a refreshed one, which
    // would change the expiry the JSON run reports.
    save_session(c.token, c.refresh);
    const RunResult json = kelto({"--json", "auth", "whoami"});
    const JsonValue data = JsonValue::parse(json.out)["data"];
    EXPECT_EQ(data["mode"], "session");
    EXPECT_EQ(data["session"], c.session);
    EXPECT_EQ(data["account"], "acct_7");
    // The JSON label is null exactly when the human account line shows no name in front of a
    // parenthesised account id, e.g. "Account:  acct_7".
    EXPECT_EQ(data["label"].is_null(), c.account_line.find('(') == std::string::npos);
    if (c.expires) {
      ASSERT_TRUE(data["expires_in_secs"].is_number_integer()) << json.out;
      EXPECT_GE(data["expires_in_secs"].get<std::int64_t>(), c.expires->first);
      EXPECT_LE(data["expires_in_secs"].get<std::int64_t>(), c.expires->second);
    } else {
      EXPECT_TRUE(data["expires_in_secs"].is_null());
    }
  }
  // The refresh that whoami's lookup needed was saved.
  save_session(token_expiring_in(60), "ref-ok");
  ASSERT_EQ(kelto({"auth", "whoami"}).status, 0);
  EXPECT_EQ(JsonValue::parse(read_file(credentials()))["session_token"], "tok-new");
}

// A key needs no saved session. The output shows the --api value with its trailing slash trimmed.
TEST_F(AuthSession, WhoamiWithAKeyOrNothing) {
  user.env["KELTO_API_TOKEN"] = "kelto_sa_1";
  const RunResult key = kelto({"--api", "http://api.test/", "auth", "whoami"});
  EXPECT_EQ(key.status, 0);
  EXPECT_EQ(key.out,
            "Account:  service-account key (KELTO_API_TOKEN)\nAPI:      http://api.test\n");

  user.env.erase("KELTO_API_TOKEN");
  const RunResult none = kelto({"auth", "whoami"});
  // With neither a key nor a session the exit status is 3, the same status the credential helper
  // uses for "not logged in".
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.err, "error: not logged in — run `kelto auth login` or set KELTO_API_TOKEN\n");
}

// The program copied into a directory of its own, so the link `auth docker` puts beside it is the
// test's alone.
class DockerWiring : public AuthSession {
protected:
  // The copy runs from `bin`, so the helper link is made in `bin` and a relative target "kelto"
  // resolves to this copy.
  void SetUp() override {
    fs::create_directories(bin.path());
    fs::copy_file(KELTO_BIN, program());
  }

  fs::path program() const { return bin.path() / "kelto"; }
  fs::path config() const { return user.home() / ".docker/config.json"; }
  fs::path link() const { return bin.path() / "docker-credential-kelto"; }

  // Prepends the copied program and "auth docker", then runs it as the fixture's user with that
  // user's environment.
  RunResult docker(std::vector<std::string> args) const {
    args.insert(args.begin(), {program().string(), "auth", "docker"});
    return user.run_program(args);
  }

  TempDir bin;
};

TEST_F(DockerWiring, WritesTheEntryAndTheRelativeLink) {
  const RunResult first = docker({"--registry", "127.0.0.1:5000"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "✓ Configured docker/podman to use the kelto credential helper for "
                       "127.0.0.1:5000.\n  helper: " +
                           link().string() + "\n");
  // A fresh config holds only credHelpers, written with two-space indentation and no trailing
  // newline.
  EXPECT_EQ(read_file(config()),
            "{\n  \"credHelpers\": {\n    \"127.0.0.1:5000\": \"kelto\"\n  }\n}");
  // The link target is the bare name "kelto", not an absolute path, so it keeps working if the
  // folder is moved.
  EXPECT_EQ(fs::read_symlink(link()), "kelto");

  // A second registry joins the first; the user's own entries and the file's mode stay.
  write_file(config(),
             R"({"auths":{"ghcr.io":{"auth":"eDp5"}},"credHelpers":{"127.0.0.1:5000":"kelto"}})");
  // Mode 0640 is set so the check after the run can tell the mode was kept rather than reset.
  fs::permissions(config(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::remove(link());
  // A dangling link stands where the helper link goes, and the run must replace it with one to
  // "kelto".
  fs::create_symlink("missing-target", link());
  // With no --registry the default "registry.kelto.example" is added, as the JSON output's
  // "registry" field shows.
  const RunResult json = user.run_program({program().string(), "--json", "auth", "docker"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\"command\":\"auth.docker\",\"data\":{\"config\":\"" + config().string() +
                          "\",\"helper\":\"kelto\",\"registry\":\"registry.kelto.example\","
                          "\"shim\":\"" +
                          link().string() + "\"},\"ok\":true}\n");
  const JsonValue written = JsonValue::parse(read_file(config()));
  EXPECT_EQ(written["auths"]["ghcr.io"]["auth"], "eDp5");
  EXPECT_EQ(written["credHelpers"],
            JsonValue({{"127.0.0.1:5000", "kelto"}, {"registry.kelto.example", "kelto"}}));
  EXPECT_EQ(fs::status(config()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  EXPECT_EQ(fs::read_symlink(link()), "kelto");
}

// Docker reads the folder DOCKER_CONFIG names, and only that one, when it is set.
TEST_F(DockerWiring, DockerConfigNamesTheFolder) {
  // The folder sits under a path that does not exist yet, so the run must create it.
  const fs::path named = user.home() / "tools/docker";
  const fs::path file = named / "config.json";
  user.env["DOCKER_CONFIG"] = named.string();
  const RunResult made = docker({"--registry", "r.example"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The "config:" line is printed only when DOCKER_CONFIG moved the file away from ~/.docker.
  EXPECT_EQ(made.out, "✓ Configured docker/podman to use the kelto credential helper for "
                      "r.example.\n  helper: " +
                          link().string() + "\n  config: " + file.string() + "\n");
  EXPECT_EQ(JsonValue::parse(read_file(file)),
            JsonValue::parse(R"({"credHelpers":{"r.example":"kelto"}})"));
  // A file the run creates gets mode 0600, while an existing file keeps its own mode, as checked
  // below.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // ~/.docker must not be created when DOCKER_CONFIG names another folder.
  EXPECT_FALSE(fs::exists(config().parent_path()));

  // The user's own file there keeps its entries and its mode, and a failure names it.
  write_file(file, R"({"auths":{"ghcr.io":{"auth":"eDp5"}}})");
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  const RunResult json = user.run_program({program().string(), "--json", "auth", "docker"});
  ASSERT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(JsonValue::parse(json.out)["data"]["config"], file.string());
  const JsonValue written = JsonValue::parse(read_file(file));
  EXPECT_EQ(written["auths"]["ghcr.io"]["auth"], "eDp5");
  EXPECT_EQ(written["credHelpers"]["registry.kelto.example"], "kelto");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  // A JSON array is valid JSON but not an object, so the update is refused with exit 1 and the
  // message names the DOCKER_CONFIG file.
  write_file(file, "[]");
  const RunResult refused = docker({});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "error: cannot update " + file.string() +
                             ": it does not hold a JSON object; the file was left unchanged\n");
  EXPECT_FALSE(fs::exists(config().parent_path()));
}

// Scripts read the first two lines by their place: the file is named after them, and only where
// DOCKER_CONFIG moved it. A folder that cannot be made is named as the user gave it.
TEST_F(DockerWiring, LinesAndFolderFailuresWithAndWithoutDockerConfig) {
  const fs::path named = user.home() / "tools/docker";
  const std::string configured =
      "✓ Configured docker/podman to use the kelto credential helper for r.example.\n  helper: " +
      link().string() + "\n";
  // The link path is a non-empty directory, so making the link fails with "File exists". The
  // config is still written and the run exits 0.
  const std::string by_hand = "✓ Configured credHelpers for r.example, but could not create the "
                              "docker-credential-kelto shim (File exists).\n  Create it by hand "
                              "next to kelto: ln -s kelto docker-credential-kelto\n";
  // Appended after the first two lines, so scripts that read lines by position see the same first
  // lines with or without DOCKER_CONFIG.
  const std::string config_line = "  config: " + (named / "config.json").string() + "\n";
  const struct {
    const char* name;
    bool docker_config;
    bool link_blocked;
    bool file_for_folder;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"home, link made", false, false, false, 0, configured, ""},
      {"home, link not made", false, true, false, 0, by_hand, ""},
      {"DOCKER_CONFIG, link made", true, false, false, 0, configured + config_line, ""},
      {"DOCKER_CONFIG, link not made", true, true, false, 0, by_hand + config_line, ""},
      {"a file where ~/.docker goes", false, false, true, 1, "",
       "error: cannot create ~/.docker: Not a directory\n"},
      {"a file where DOCKER_CONFIG's folder goes", true, false, true, 1, "",
       "error: cannot create " + named.string() + ": Not a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Chosen first, since the resets below remove both candidate folders.
    const fs::path folder = c.docker_config ? named : config().parent_path();
    // Each case starts with no ~/.docker, no DOCKER_CONFIG folder, no link and no DOCKER_CONFIG
    // variable, so earlier cases leave nothing behind.
    fs::remove_all(config().parent_path());
    fs::remove_all(named);
    fs::remove_all(link());
    user.env.erase("DOCKER_CONFIG");
    if (c.docker_config) {
      user.env["DOCKER_CONFIG"] = named.string();
    }
    if (c.link_blocked) {
      // Even root cannot replace a directory that holds something with a link.
      write_file(link() / "keep", "x");
    }
    if (c.file_for_folder) {
      // A regular file at the folder's path makes creating the folder fail with "Not a directory".
      // Home is named "~/.docker" in the error, while DOCKER_CONFIG's folder is named by its full
      // path.
      write_file(folder, "not a folder");
    }
    const RunResult result = docker({"--registry", "r.example"});
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
    if (c.file_for_folder) {
      // The refused run must not replace the blocking file.
      EXPECT_EQ(read_file(folder), "not a folder");
    } else {
      EXPECT_EQ(JsonValue::parse(read_file(folder / "config.json"))["credHelpers"],
                JsonValue({{"r.example", "kelto"}}));
    }
  }
}

// Three contents that each fail: JSON cut off mid-object, an array, and a string holding a byte
// that is not valid UTF-8.
TEST_F(DockerWiring, AnUnreadableConfigIsLeftAlone) {
  for (const std::string& content :
       {std::string("{\"auths\": {"), std::string("[]"), std::string("{\"a\":\"\xff\"}")}) {
    SCOPED_TRACE(content);
    write_file(config(), content);
    const RunResult result = docker({});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "error: cannot update " + config().string() +
                              ": it does not hold a JSON object; the file was left unchanged\n");
    // Byte-for-byte unchanged, so a refused file is never rewritten or reformatted.
    EXPECT_EQ(read_file(config()), content);
    // symlink_status also detects a dangling link, so this proves no helper link was made when the
    // config was refused.
    EXPECT_FALSE(fs::exists(fs::symlink_status(link())));
  }
}

// A device the test may lose: as root a save that wrongly followed the link could replace a
// shared one such as /dev/zero, so root links to a copy of it made beside the config.
fs::path zero_device(const fs::path& beside) {
  // Without root, mknod cannot make a device, so the shared /dev/zero is used directly.
  if (::geteuid() != 0) {
    return "/dev/zero";
  }
  // Placed in the same folder as the config, which belongs to this test's home.
  const fs::path device = beside.parent_path() / "zero-device";
  // EXPECT rather than ASSERT, because an ASSERT in a function that returns a value does not
  // compile in gtest. On failure the path is still returned.
  EXPECT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, makedev(1, 5)), 0);
  return device;
}

// A FIFO and a link to a character device are both rejected with "not a regular file", exit 1, and
// left as they were.
TEST_F(DockerWiring, AConfigThatIsNotARegularFileIsRefusedAtOnce) {
  // Before the refusal these waited for a writer, or read without end.
  user.timeout = std::chrono::seconds(20);
  fs::create_directories(config().parent_path());
  const struct {
    const char* name;
    // A plain function pointer, so the lambdas below capture nothing and take the path as their
    // only input.
    void (*make)(const fs::path&);
    fs::file_type left;
  } cases[] = {
      {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       fs::file_type::fifo},
      {"a link to a device", [](const fs::path& at) { fs::create_symlink(zero_device(at), at); },
       fs::file_type::symlink},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config());
    c.make(config());
    const RunResult result = docker({});
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.err, "error: cannot read " + config().string() + ": not a regular file\n");
    // The config must still be the same kind of file, so the refusal neither removed the FIFO nor
    // replaced the link with a regular file.
    EXPECT_EQ(fs::symlink_status(config()).type(), c.left);
  }

  // A link to a regular file is the dotfiles way: written through, and still a link.
  fs::remove(config());
  const fs::path kept = user.home() / "dotfiles/docker.json";
  write_file(kept, R"({"auths":{}})");
  // The link is absolute, and the run must write the target's content while leaving the link
  // itself in place.
  fs::create_symlink(kept, config());
  const RunResult linked = docker({"--registry", "r.example"});
  EXPECT_EQ(linked.status, 0) << linked.err;
  EXPECT_TRUE(fs::is_symlink(config()));
  EXPECT_EQ(JsonValue::parse(read_file(kept)),
            JsonValue::parse(R"({"auths":{},"credHelpers":{"r.example":"kelto"}})"));
}

// Twenty runs each add a different registry to one shared config. If the read-modify-write were
// not serialised, a later write could drop an earlier run's entry.
TEST_F(DockerWiring, RunsAtTheSameTimeKeepEveryEntry) {
  constexpr int k_runs = 20;
  std::vector<RunResult> results(k_runs);
  std::vector<std::thread> runs;
  for (int i = 0; i < k_runs; ++i) {
    // Each thread writes only its own slot of `results`, which was sized beforehand, so the
    // threads share no element.
    runs.emplace_back([&, i] { results[i] = docker({"--registry", fmt::format("reg{}", i)}); });
  }
  for (std::thread& run : runs) {
    run.join();
  }
  JsonValue want = JsonValue::object();
  for (int i = 0; i < k_runs; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(results[i].status, 0) << results[i].err;
    // The link is replaced under the same lock, so no run finds another's link in its way.
    EXPECT_TRUE(results[i].out.starts_with("✓ Configured docker/podman")) << results[i].out;
    // Builds the expected credHelpers object, "reg0" through "reg19", all mapped to "kelto".
    want[fmt::format("reg{}", i)] = "kelto";
  }
  EXPECT_EQ(JsonValue::parse(read_file(config()))["credHelpers"], want);
}

// A helper link that cannot be made does not fail the command: the config is still written, the
// JSON "shim" field is null and the exit status is 0.
TEST_F(DockerWiring, ALinkThatCannotBeMadeOnlyChangesTheMessage) {
  // Even root cannot replace a directory that holds something with a link.
  write_file(link() / "keep", "x");
  const RunResult result = user.run_program({program().string(), "--json", "auth", "docker"});
  ASSERT_EQ(result.status, 0) << result.err;
  EXPECT_TRUE(JsonValue::parse(result.out)["data"]["shim"].is_null());
  EXPECT_TRUE(fs::exists(config()));

  const RunResult human = docker({"--registry", "r.example"});
  EXPECT_EQ(human.status, 0);
  // Only the start and end of the message are pinned, because the text in the parentheses is the
  // system's reason for the failure.
  EXPECT_TRUE(human.out.starts_with(
      "✓ Configured credHelpers for r.example, but could not create the docker-credential-kelto "
      "shim ("))
      << human.out;
  EXPECT_TRUE(human.out.ends_with(").\n  Create it by hand next to kelto: ln -s kelto "
                                  "docker-credential-kelto\n"))
      << human.out;
}

// The helper is reached two ways, through a link named docker-credential-kelto and through the
// "credential-helper" subcommand, and each case must behave the same for both.
TEST_F(AuthSession, CredentialHelperSpeaksTheProtocol) {
  TempDir bin;
  fs::create_symlink(KELTO_BIN, bin.path() / "docker-credential-kelto");
  const std::vector<std::vector<std::string>> entries = {
      {(bin.path() / "docker-credential-kelto").string()}, {KELTO_BIN, "credential-helper"}};
  struct Case {
    const char* name;
    std::string verb;
    std::string input;
    const char* key; // KELTO_API_TOKEN, or null
    int status;
    std::string out;
    std::string err;
  };
  // Far from expiry, so no refresh gets in the way.
  const std::string token = token_expiring_in(86400);
  const Case cases[] = {
      {"session", "get", "127.0.0.1:5000\n", nullptr, 0,
       R"({"Secret":")" + token +
           R"(","ServerURL":"127.0.0.1:5000","Username":"_token"})"
           "\n",
       ""},
      {"key wins", "get", " https://r.example ", "  kelto_sa_1 ", 0,
       R"({"Secret":"kelto_sa_1","ServerURL":"https://r.example","Username":"_apikey"})"
       "\n",
       ""},
      {"no input", "get", "", nullptr, 0,
       R"({"Secret":")" + token +
           R"(","ServerURL":"","Username":"_token"})"
           "\n",
       ""},
      {"list", "list", "ignored", nullptr, 0, "{}", ""},
      {"store", "store", R"({"ServerURL":"x","Username":"u","Secret":"s"})", nullptr, 0, "", ""},
      {"erase", "erase", "x\n", nullptr, 0, "", ""},
      {"verbs are case-sensitive", "GET", "", nullptr, 2, "",
       "docker-credential-kelto: unknown verb 'GET'\n"},
      {"input past its bound", "get", std::string((1 << 20) + 1, 'x'), nullptr, 3, "",
       "standard input is larger than 1 MiB\n"},
  };
  save_session(token, "ref-ok");
  for (const auto& entry : entries) {
    for (const Case& c : cases) {
      // entry.back() is the link's path or "credential-helper", which tells the two entry points
      // apart in failure output.
      SCOPED_TRACE(entry.back() + " " + c.name);
      if (c.key != nullptr) {
        user.env["KELTO_API_TOKEN"] = c.key;
      } else {
        user.env.erase("KELTO_API_TOKEN");
      }
      auto argv = entry;
      argv.push_back(c.verb);
      const RunResult result = user.run_program(argv, c.input);
      EXPECT_EQ(result.status, c.status);
      EXPECT_EQ(result.out, c.out);
      EXPECT_EQ(result.err, c.err);
    }
  }
  user.env.erase("KELTO_API_TOKEN");
  // Run with no verb at all, the helper treats the verb as empty and exits 2 like any unknown
  // verb.
  const RunResult no_verb = user.run_program(entries[0]);
  EXPECT_EQ(no_verb.status, 2);
  EXPECT_EQ(no_verb.err, "docker-credential-kelto: unknown verb ''\n");
}

// The credential helper's exit 3 means "log in again", both when there is no session and when a
// refresh is refused.
TEST_F(AuthSession, CredentialHelperRefreshesOrFailsWithExitThree) {
  const std::string helper_args[] = {KELTO_BIN, "credential-helper", "get"};
  const std::vector<std::string> argv(std::begin(helper_args), std::end(helper_args));

  // The fixture starts with no credentials file and no key, so this is the "not logged in" path.
  const RunResult none = user.run_program(argv, "r\n");
  EXPECT_EQ(none.status, 3);
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(none.err, "not logged in — run `kelto auth login` or set KELTO_API_TOKEN\n");

  // 30 s to expiry is close enough that "get" refreshes first. The token from "ref-ok" is both
  // returned and saved.
  save_session(token_expiring_in(30), "ref-ok");
  const RunResult refreshed = user.run_program(argv, "r\n");
  EXPECT_EQ(refreshed.status, 0) << refreshed.err;
  EXPECT_EQ(refreshed.out, R"({"Secret":"tok-new","ServerURL":"r","Username":"_token"})"
                           "\n");
  EXPECT_EQ(JsonValue::parse(read_file(credentials()))["session_token"], "tok-new");

  // The simulator refuses "ref-bad" with 401. The helper prints nothing to stdout and exits 3
  // rather than return a token about to expire.
  save_session(token_expiring_in(30), "ref-bad");
  const RunResult refused = user.run_program(argv, "r\n");
  EXPECT_EQ(refused.status, 3);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "refresh rejected (401 Unauthorized) — run `kelto auth login`\n");
}

} // namespace
} // namespace kelto::test
