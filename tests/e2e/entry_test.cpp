#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "process.hpp"
#include "scripted_server.hpp"
#include "session.hpp"
#include "sim_fixture.hpp"
#include "version.hpp"

namespace kelto::test {
namespace {

RunResult run_kelto(const std::vector<std::string>& args) {
  return Session().run(args);
}

// Runs the binary through `program`, a link to it whose name may choose another personality.
RunResult run_as(const std::string& program, const std::vector<std::string>& args) {
  const Session user;
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process({.argv = argv, .env = user.env});
}

TEST(Entry, ParserAnswersNeverCarryEnvelopes) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out_has; // text standard output must contain
    std::string err_has; // text standard error must contain
  };
  const std::vector<Case> cases = {
      {"version", {"--version"}, 0, "kelto " + std::string(kelto::k_version) + "\n", ""},
      {"version is the root's alone", {"app", "status", "-V"}, 2, "", "version"},
      {"no arguments: root help on stderr", {}, 2, "", "Usage: kelto"},
      {"unknown verb under --json", {"--json", "frobnicate"}, 2, "", "frobnicate"},
      {"help under --json", {"--json", "vm", "--help"}, 0, "Usage: kelto vm", ""},
      {"credential-helper without verb", {"credential-helper"}, 2, "", "verb"},
      {"argument that is not UTF-8", {"app", "status", "--project", "a\xff"}, 2, "", "UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult run = run_kelto(c.args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.out.find(c.out_has), std::string::npos) << run.out;
    EXPECT_EQ(run.status == 0, run.err.empty()) << run.err;
    EXPECT_NE(run.err.find(c.err_has), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find('{'), std::string::npos);
    EXPECT_EQ(run.err.find("\"ok\""), std::string::npos);
  }
}

TEST(Entry, HandlerErrorIsReportedOnceInEitherMode) {
  const RunResult json = run_kelto({"--json", "vm", "list"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(
      json.err,
      R"({"command":"vm.list","error":{"code":"usage","message":"no project — pass --project, set it in app.toml, or `kelto projects use <p>`"},"ok":false})"
      "\n");

  const RunResult human = run_kelto({"db", "destroy", "x"});
  EXPECT_EQ(human.status, 2);
  EXPECT_EQ(human.out, "");
  EXPECT_EQ(
      human.err,
      "error: no project — pass --project, set it in app.toml, or `kelto projects use <p>`\n");
}

TEST(Entry, CredentialHelperPersonalityByProgramName) {
  TempDir dir;
  const std::string not_logged_in =
      "not logged in — run `kelto auth login` or set KELTO_API_TOKEN\n";
  struct Case {
    std::string link_name;
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err; // empty: the parser's complaint about an unknown subcommand
  };
  const std::vector<Case> cases = {
      {"docker-credential-kelto", {"get"}, 3, "", not_logged_in},
      {"docker-credential-kelto", {}, 2, "", "docker-credential-kelto: unknown verb ''\n"},
      {"docker-credential-kelto.exe", {"get"}, 3, "", not_logged_in},
      {"docker-credential-kelto.tar.gz", {"get"}, 2, "", ""},
      {"kelto", {"credential-helper", "list"}, 0, "{}", ""},
      {"kelto\xff", {"credential-helper", "get"}, 3, "", not_logged_in},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link_name);
    const auto link = dir.path() / c.link_name;
    if (!std::filesystem::exists(link)) {
      std::filesystem::create_symlink(kelto_bin(), link);
    }
    const RunResult run = run_as(link.string(), c.args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.out, c.out);
    if (!c.err.empty() || c.status == 0) {
      EXPECT_EQ(run.err, c.err);
    } else {
      EXPECT_NE(run.err.find("unrecognized subcommand 'get'"), std::string::npos) << run.err;
    }
  }
}

TEST(Entry, ClosedStdoutEndsWithAFailureInsteadOfASignal) {
  const Session user;
  // The sleep lets the reader exit first, so kelto's write meets a pipe without a reader.
  const std::string script = "{ sleep 0.3; \"$0\" --help; echo \"status=$?\" >&2; } | true";
  const RunResult run = user.run_program({"/bin/bash", "-c", script, kelto_bin()});
  EXPECT_NE(run.err.find("status=1\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("stdout"), std::string::npos) << run.err;
}

// The ways a caller leaves standard descriptors closed.
struct Closing {
  std::string redirections; // as the shell writes them
  bool out_closed;
  bool err_closed;
};
const std::vector<Closing> k_closings = {{"<&-", false, false},
                                         {">&-", true, false},
                                         {"2>&-", false, true},
                                         {"<&- >&-", true, false},
                                         {"<&- >&- 2>&-", true, true}};

// `argv` run with the descriptors `closing` closes.
std::vector<std::string> with_closed(const Closing& closing, std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"/bin/sh", "-c", "exec \"$@\" " + closing.redirections, "sh"});
  return argv;
}

class ClosedDescriptors : public SimFixture {
protected:
  ClosedDescriptors()
      : SimFixture(base_seed(R"({"vms": [{"id": "vm_web", "project": "demo",
                                          "spec": {"name": "web"},
                                          "console": {"banner": "web login: "}}]})")) {}
};

// What the program writes to standard output never lands in a file it keeps open, and a closed
// standard output still fails the command.
TEST_F(ClosedDescriptors, NoFileTakesTheirPlace) {
  // A copy of its own, since `auth docker` puts a link beside the program.
  TempDir bin;
  const auto program = bin.path() / "kelto";
  std::filesystem::copy_file(KELTO_BIN, program);
  const auto docker = user.home() / ".docker";
  for (const Closing& closing : k_closings) {
    SCOPED_TRACE(closing.redirections);
    std::filesystem::remove_all(docker);
    const RunResult run = user.run_program(with_closed(closing, {program, "auth", "docker"}));
    EXPECT_EQ(run.status, closing.out_closed ? 1 : 0) << run.err;
    EXPECT_EQ(read_file(docker / "config.json"),
              "{\n  \"credHelpers\": {\n    \"registry.kelto.example\": \"kelto\"\n  }\n}");
    for (const auto& entry : std::filesystem::directory_iterator(docker)) {
      if (entry.path().filename() != "config.json") {
        EXPECT_EQ(read_file(entry.path()), "") << entry.path();
      }
    }
  }
}

// The console's own descriptors never stand in for standard input: nothing reaches the VM that
// nobody typed. A closed standard error still ends it at its first line, before it attaches.
TEST_F(ClosedDescriptors, TheConsoleSendsNothingNobodyTyped) {
  using namespace std::chrono_literals;
  std::size_t sessions = 0;
  for (const Closing& closing : k_closings) {
    SCOPED_TRACE(closing.redirections);
    Child console(
        {.argv = with_closed(closing, {KELTO_BIN, "--project", "demo", "vm", "console", "web"}),
         .env = user.env});
    if (closing.err_closed) {
      EXPECT_EQ(console.wait_for(10s).value_or(ChildExit()).status, 1);
      EXPECT_EQ(sim.consoles().size(), sessions);
      continue;
    }
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (sim.consoles().size() == sessions && !console.wait_for(10ms) &&
           std::chrono::steady_clock::now() < deadline) {
    }
    ASSERT_EQ(sim.consoles().size(), sessions + 1) << "the console never attached";
    // Whatever the input thread reads goes out at once; this is time for it to arrive.
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(sim.consoles()[sessions++]["received"], "");
    console.signal(SIGINT);
    EXPECT_EQ(console.wait_for(10s).value_or(ChildExit()).status, 0);
  }
}

class LongOutput : public SimFixture {
protected:
  LongOutput() : SimFixture(seed_with_vms()) {}

  static JsonValue seed_with_vms() {
    JsonValue seed = base_seed();
    seed["vms"] = JsonValue::array();
    for (int i = 0; i < 3000; ++i) {
      seed["vms"].push_back({{"id", fmt::format("vm_{:04}", i)},
                             {"project", "demo"},
                             {"spec", {{"name", fmt::format("web-{:04}", i)}}}});
    }
    return seed;
  }
};

// A terminal an earlier program left non-blocking shares its description with standard output:
// a long listing waits for a slow reader instead of failing with EAGAIN.
TEST_F(LongOutput, ArrivesWholeOnAStandardOutputLeftNonBlocking) {
  using namespace std::chrono_literals;
  const std::vector<std::vector<std::string>> commands = {
      {"--project", "demo", "vm", "list"},
      {"cli", "completions", "zsh"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args.back());
    const RunResult blocking = kelto(args);
    ASSERT_EQ(blocking.status, 0) << blocking.err;
    ASSERT_GT(blocking.out.size(), std::size_t{50'000});

    Pipe output;
    const int out = output.write_end.get();
    ASSERT_EQ(::fcntl(out, F_SETFL, ::fcntl(out, F_GETFL) | O_NONBLOCK), 0);
    // A pipe of one page fills at once, so the reader's pace decides.
    ASSERT_GT(::fcntl(out, F_SETPIPE_SZ, 4096), 0);
    std::vector<std::string> argv = {KELTO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    const TempDir scratch;
    Child run({.argv = argv, .env = user.env, .out = out, .err = scratch.path() / "err"});
    output.write_end.reset();
    std::string got;
    char buffer[2048];
    for (ssize_t n = 0; (n = ::read(output.read_end.get(), buffer, sizeof buffer)) > 0;) {
      got.append(buffer, static_cast<std::size_t>(n));
      std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(run.wait_for(20s).value_or(ChildExit()).status, 0)
        << read_file(scratch.path() / "err");
    EXPECT_EQ(got.size(), blocking.out.size());
    EXPECT_TRUE(got == blocking.out) << "the output differs from the same command's on a file";
  }
}

TEST(Entry, RunningOutOfMemoryEndsWithAnEnvelope) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory alone is larger than the limit";
#endif
  // Forty million bytes of JSON fit the answer bound, but not 96 MiB of address space: the answer
  // runs out of memory while it is read.
  std::string huge = "[";
  for (int i = 0; i < 20'000'000; ++i) {
    huge += "0,";
  }
  huge += "0]";
  ScriptedServer api;
  api.server().Get("/v1/orgs", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(huge, "application/json");
  });
  api.start();
  Session user;
  user.use_api(api.url(), "key");
  const RunResult run = user.run_program({"/bin/sh", "-c", "ulimit -v 98304 && exec \"$0\" \"$@\"",
                                          kelto_bin(), "--json", "projects"});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_EQ(
      run.err,
      R"({"command":"projects.list","error":{"code":"failure","message":"out of memory"},"ok":false})"
      "\n");
}

} // namespace
} // namespace kelto::test
