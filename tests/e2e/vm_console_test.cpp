// The serial console through the real binary: inside a real terminal (tmux) for raw mode, typing,
// detaching and the restored settings; through pipes for JSON mode and the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/unique_fd.hpp"
#include "loopback_listener.hpp"
#include "process.hpp"
#include "raw_server.hpp"
#include "sim_fixture.hpp"
#include "test_terminal.hpp"
#include "tls.hpp"

namespace kelto::test {
namespace {

using namespace std::chrono_literals;

constexpr int k_chatty_lines = 100'000;

JsonValue seed() {
  return base_seed(R"({
    "vms": [
      {"id": "vm_web", "project": "demo", "spec": {"name": "web"},
       "console": {"banner": "web login: ", "close_on": "bye"}},
      {"id": "vm_nourl", "project": "demo", "spec": {"name": "nourl"},
       "console": {"answer": {"expiresIn": 30, "path": "/c"}}},
      {"id": "vm_stuck", "project": "demo", "spec": {"name": "stuck"},
       "console": {"banner": "stuck login: ", "close_on": "bye", "keep_open": true}},
      {"id": "vm_deaf", "project": "demo", "spec": {"name": "deaf"},
       "console": {"banner": "deaf login: ", "stop_reading": true}},
      {"id": "vm_hangup", "project": "demo", "spec": {"name": "hangup"},
       "console": {"banner": "hangup login: ", "stop_reading": true, "close_after_ms": 3000}},
      {"id": "vm_slow", "project": "demo", "spec": {"name": "slow"},
       "console": {"banner": "slow login: ", "read_delay_ms": 2}},
      {"id": "vm_serial", "project": "demo", "spec": {"name": "serial"},
       "console": {"banner": "serial login: ", "read_delay_ms": 50}},
      {"id": "vm_flood", "project": "demo", "spec": {"name": "flood"},
       "console": {"flood": true}}]
  })");
}

// The seed with one more VM, whose console sends a banner and 900 KB of numbered lines, then a
// Close: more than a pipe holds, less than the console holds for standard output.
JsonValue seed_with_chatty_vm() {
  JsonValue vms = seed();
  vms["vms"].push_back({{"id", "vm_chatty"},
                        {"project", "demo"},
                        {"spec", {{"name", "chatty"}}},
                        {"console",
                         {{"banner", "chatty login: "},
                          {"numbered_lines", k_chatty_lines},
                          {"stop_reading", true},
                          {"close_after_ms", 1}}}});
  return vms;
}

std::map<std::string, std::string> kelto_env(const TempDir& home, const SimProcess& sim) {
  auto vars = base_env(home.path());
  vars["KELTO_API"] = sim.base_url();
  vars["KELTO_API_TOKEN"] = "tok-1";
  return vars;
}

// One tmux server on its own socket with one pane running bash, stopped when this goes away.
class Tmux {
public:
  Tmux(std::map<std::string, std::string> env, const std::filesystem::path& cwd)
      : env_(std::move(env)),
        socket_("kelto-test-" + std::to_string(::getpid()) + "-" + std::to_string(++count_)) {
    env_["PS1"] = "$ ";
    const RunResult started = tmux({"new-session", "-d", "-x", "200", "-y", "50", "-c",
                                    cwd.string(), "bash", "--norc", "--noprofile"});
    EXPECT_EQ(started.status, 0) << started.err;
  }
  ~Tmux() { tmux({"kill-server"}); }
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  RunResult tmux(std::vector<std::string> args) const {
    args.insert(args.begin(), {"/usr/bin/tmux", "-L", socket_, "-f", "/dev/null"});
    return run_process({.argv = args, .env = env_, .timeout = 10s});
  }

  void type(const std::string& text) const { tmux({"send-keys", "-l", "--", text}); }
  void key(const std::string& name) const { tmux({"send-keys", name}); }
  std::string screen() const { return tmux({"capture-pane", "-p"}).out; }
  std::string pane_tty() const {
    std::string tty = tmux({"display-message", "-p", "#{pane_tty}"}).out;
    while (!tty.empty() && tty.back() == '\n') {
      tty.pop_back();
    }
    return tty;
  }

  // Waits until the screen shows `text`; false after ten seconds.
  bool wait_for(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (screen().find(text) != std::string::npos) {
        return true;
      }
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

private:
  static inline int count_ = 0;
  std::map<std::string, std::string> env_;
  std::string socket_;
};

std::string stty_of(const std::string& tty) {
  return run_process({.argv = {"/usr/bin/stty", "-a", "-F", tty}, .env = base_env("/")}).out;
}

// The process `pid` is stopped.
bool stopped(pid_t pid) {
  return run_state(pid) == 'T';
}

class Console : public ::testing::Test {
protected:
  // Runs `command` in the pane between two `stty -a` snapshots, then prints "rc=N" and "END"
  // (quoted in the command line, so only the output shows them).
  void run_in_pane(const std::string& command) {
    term.type("stty -a > before.txt; " + command +
              "; echo \"r\"c=$?; stty -a > after.txt; echo \"E\"ND");
    term.key("Enter");
  }

  // As run_in_pane, but under a non-interactive shell: an interactive bash puts the terminal back
  // by itself after a job that a signal ended, which would hide a console that does not.
  void run_under_sh(const std::string& command) {
    term.type("sh -c 'ulimit -c 0; stty -a > before.txt; " + command +
              "; echo \"r\"c=$?; stty -a > after.txt'; echo \"E\"ND");
    term.key("Enter");
  }

  void expect_terminal_restored() {
    ASSERT_TRUE(term.wait_for("END")) << term.screen();
    const std::string before = read_file(work.path() / "before.txt");
    EXPECT_NE(before, "");
    EXPECT_EQ(read_file(work.path() / "after.txt"), before);
  }

  std::string kelto_command(const std::string& verb) const {
    return std::string(KELTO_BIN) + " --project demo vm console " + verb;
  }

  SimProcess sim{seed()};
  TempDir home;
  TempDir work;
  Tmux term{kelto_env(home, sim), work.path()};
};

TEST_F(Console, TypedKeysReachTheVmAndCtrlBracketDetaches) {
  run_in_pane(kelto_command("web"));
  ASSERT_TRUE(term.wait_for("web login:")) << term.screen();
  // The terminal is raw while attached: no line discipline, no local echo, no signals from keys.
  const std::string raw = stty_of(term.pane_tty());
  EXPECT_NE(raw.find("-icanon"), std::string::npos) << raw;
  EXPECT_NE(raw.find("-echo "), std::string::npos) << raw;
  EXPECT_NE(raw.find("-isig"), std::string::npos) << raw;

  term.type("root");
  ASSERT_TRUE(term.wait_for("web login: root")) << term.screen();
  // Ctrl-C is a key for the VM, not a signal for the console.
  term.key("C-c");
  term.type("-still");
  ASSERT_TRUE(term.wait_for("root-still")) << term.screen();
  EXPECT_EQ(term.screen().find("rc="), std::string::npos);

  term.key("C-]");
  expect_terminal_restored();
  const std::string screen = term.screen();
  EXPECT_NE(screen.find("Attaching to the serial console of web — Ctrl-] to detach."),
            std::string::npos);
  // What the shell prints next starts at the left margin, not after the detach line.
  EXPECT_NE(screen.find("\nDetached.\nrc=0\n"), std::string::npos) << screen;
}

TEST_F(Console, TheServerClosingEndsTheAttachment) {
  run_in_pane(kelto_command("web"));
  ASSERT_TRUE(term.wait_for("web login:")) << term.screen();
  term.type("bye");
  expect_terminal_restored();
  EXPECT_NE(term.screen().find("web login: bye"), std::string::npos);
  EXPECT_NE(term.screen().find("\nDetached.\nrc=0\n"), std::string::npos) << term.screen();
}

TEST_F(Console, ACloseFrameEndsTheAttachmentThoughTheServerKeepsTheConnection) {
  run_in_pane(kelto_command("stuck"));
  ASSERT_TRUE(term.wait_for("stuck login:")) << term.screen();
  term.type("bye");
  ASSERT_TRUE(term.wait_for("stuck login: bye")) << term.screen();
  // A key typed after the Close must not leave the console waiting on the open connection.
  std::this_thread::sleep_for(300ms);
  term.type("x");
  expect_terminal_restored();
  EXPECT_NE(term.screen().find("\nDetached.\nrc=0\n"), std::string::npos) << term.screen();
}

TEST_F(Console, APasteThatWasNotSentNeverReachesTheShellHoweverTheConsoleEnds) {
  struct Case {
    std::string name;
    std::string vm;
    std::size_t size;
    int signal;        // sent once the paste is under way; 0 for none
    int second_signal; // sent `gap` after the first, while the rest of the paste is thrown away
    std::chrono::milliseconds gap;
    std::string key;    // typed after the paste; empty for none
    std::string status; // what the screen shows at the end, as the shell reports it
  };
  // The console stops reading standard input while about 1 MiB waits to be sent. Behind a smaller
  // paste the key is read and detaches; behind a larger one it would wait in the terminal with the
  // rest of the paste, so there the server hangs up or a signal comes.
  constexpr std::size_t k_small = 768 << 10;
  constexpr std::size_t k_large = 16 << 20;
  // The detach line, and what the shell prints next at the left margin.
  const std::string detached = "\nDetached.\nrc=0\n";
  const std::vector<Case> cases = {
      {"Ctrl-] behind a paste the console takes whole", "deaf", k_small, 0, 0, 0ms, "C-]",
       detached},
      {"the server's Close", "hangup", k_large, 0, 0, 0ms, "", detached},
      {"SIGINT", "deaf", k_large, SIGINT, 0, 0ms, "", detached},
      // The exit signals still end the process as they always do.
      {"SIGTERM", "deaf", k_large, SIGTERM, 0, 0ms, "", "rc=143"},
      {"SIGHUP", "deaf", k_large, SIGHUP, 0, 0ms, "", "rc=129"},
      {"SIGQUIT", "deaf", k_large, SIGQUIT, 0, 0ms, "", "rc=131"},
      // A second one, as a supervisor or an impatient user sends, changes nothing: the first
      // decides how the process ends.
      {"SIGTERM twice", "deaf", k_large, SIGTERM, SIGTERM, 50ms, "", "rc=143"},
      {"SIGHUP twice", "deaf", k_large, SIGHUP, SIGHUP, 200ms, "", "rc=129"},
      {"SIGQUIT twice", "deaf", k_large, SIGQUIT, SIGQUIT, 600ms, "", "rc=131"},
      {"SIGHUP, then SIGTERM", "deaf", k_large, SIGHUP, SIGTERM, 1200ms, "", "rc=129"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string paste;
    while (paste.size() < c.size) {
      paste += "#" + std::string(78, 'x') + "\n";
    }
    paste += "echo LOCAL_SHELL_RAN > marker\n";
    write_file(work.path() / "paste.txt", paste);
    ASSERT_EQ(term.tmux({"load-buffer", (work.path() / "paste.txt").string()}).status, 0);
    std::filesystem::remove(work.path() / "pid.txt");
    term.key("C-l");
    term.tmux({"clear-history"});
    run_under_sh("sh -c \"echo \\$\\$ > pid.txt; exec " + kelto_command(c.vm) + "\"");
    ASSERT_TRUE(term.wait_for(c.vm + " login:")) << term.screen();
    term.tmux({"paste-buffer", "-d"});
    if (!c.key.empty()) {
      term.key(c.key);
    }
    if (c.signal != 0) {
      // Long enough for the console to stop reading the paste, with the rest still coming.
      std::this_thread::sleep_for(500ms);
      const pid_t pid = std::stoi(read_file(work.path() / "pid.txt"));
      ASSERT_EQ(::kill(pid, c.signal), 0);
      if (c.second_signal != 0) {
        std::this_thread::sleep_for(c.gap);
        ::kill(pid, c.second_signal);
      }
    }
    expect_terminal_restored();
    EXPECT_NE(term.screen().find(c.status), std::string::npos) << term.screen();
    // The terminal hands over what it holds in order: once the shell has answered a command typed
    // after the paste, whatever was left of the paste has reached the shell too.
    term.type("test -e marker && echo \"MARKER_\"FOUND || echo \"NO_\"MARKER");
    term.key("Enter");
    ASSERT_TRUE(term.wait_for("NO_MARKER")) << term.screen();
    EXPECT_EQ(term.screen().find("#xxx"), std::string::npos) << term.screen();
  }
}

TEST_F(Console, SignalsFromAnotherProcess) {
  struct Case {
    std::string name;
    int signal;
    std::string redirect;
    std::string shown;
    std::string status; // as the shell reports it
  };
  // From a file, standard input ends early; the console stays until something else ends it.
  write_file(work.path() / "input.txt", "from-file\n");
  const std::vector<Case> cases = {
      {"SIGINT detaches", SIGINT, "", "web login:", "rc=0"},
      {"SIGINT with input from a file", SIGINT, " < input.txt", "web login: from-file", "rc=0"},
      // The others end the process as they always do, once the terminal is back as it was.
      {"SIGTERM", SIGTERM, "", "web login:", "rc=143"},
      {"SIGHUP", SIGHUP, "", "web login:", "rc=129"},
      {"SIGQUIT", SIGQUIT, "", "web login:", "rc=131"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(work.path() / "pid.txt");
    term.key("C-l");
    term.tmux({"clear-history"});
    run_under_sh("sh -c \"echo \\$\\$ > pid.txt; exec " + kelto_command("web") + c.redirect + "\"");
    ASSERT_TRUE(term.wait_for(c.shown)) << term.screen();
    std::this_thread::sleep_for(600ms);
    EXPECT_EQ(term.screen().find("rc="), std::string::npos) << term.screen();
    const pid_t pid = std::stoi(read_file(work.path() / "pid.txt"));
    ASSERT_EQ(::kill(pid, c.signal), 0);
    expect_terminal_restored();
    EXPECT_NE(term.screen().find(c.status), std::string::npos) << term.screen();
    EXPECT_EQ(term.screen().find("Detached.") != std::string::npos, c.signal == SIGINT)
        << term.screen();
  }
}

class ConsoleWithoutTerminal : public SimFixture {
protected:
  ConsoleWithoutTerminal() : SimFixture(seed_with_chatty_vm()) {
    leading_args = {"--project", "demo", "vm", "console"};
    user.timeout = 20s;
  }

  // What each console session received, in the order they attached, once every connection has
  // ended on the simulator's side.
  std::vector<std::string> received_once_ended() const {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    JsonValue sessions = sim.consoles();
    while (std::chrono::steady_clock::now() < deadline &&
           std::ranges::any_of(sessions, [](const JsonValue& s) { return !s["ended"]; })) {
      std::this_thread::sleep_for(10ms);
      sessions = sim.consoles();
    }
    std::vector<std::string> received;
    for (const JsonValue& session : sessions) {
      received.push_back(session["received"]);
    }
    return received;
  }

  // How to start the console for `vm` with its standard streams as given.
  ChildOptions console(const std::string& vm, ChildStream in, ChildStream out,
                       ChildStream err) const {
    return {.argv = {KELTO_BIN, "--project", "demo", "vm", "console", vm},
            .env = user.env,
            .in = std::move(in),
            .out = std::move(out),
            .err = std::move(err)};
  }

  // How many bytes console session `session` (in the order they attached) has received in all.
  std::uint64_t received_bytes(std::size_t session) const {
    const JsonValue sessions = sim.consoles();
    return sessions.size() > session ? sessions[session].value("received_bytes", std::uint64_t{0})
                                     : 0;
  }

  // What console session `session` has received so far.
  std::string received(std::size_t session) const {
    const JsonValue sessions = sim.consoles();
    return sessions.size() > session ? sessions[session].value("received", std::string()) : "";
  }

  // Waits for `run` to end once it was told to detach, and checks that it did: exit code 0 and
  // the detach line last on its standard error, `err_file`. Gives how it ended.
  static std::optional<ChildExit> expect_detached(Child& run,
                                                  const std::filesystem::path& err_file) {
    const std::optional<ChildExit> ended = run.wait_for(10s);
    const std::string err = read_file(err_file);
    EXPECT_TRUE(ended) << "the console did not end";
    EXPECT_EQ(ended.value_or(ChildExit()).status, 0) << err;
    EXPECT_TRUE(err.ends_with("\r\nDetached.\n")) << err;
    return ended;
  }

  // Waits until `done` holds, for at most `limit`; false when `run` ended first or time ran out.
  template <class Done>
  static bool wait_while_running(Child& run, std::chrono::milliseconds limit, Done done) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline || run.wait_for(10ms)) {
        return done();
      }
    }
    return true;
  }

  // Attaches to the console of "web" with `input` on standard input, trusting `cert_file` when
  // given instead of the built-in roots.
  RunResult attach_web(const std::optional<std::string>& cert_file,
                       const std::string& input = "") const {
    auto vars = user.env;
    if (cert_file) {
      vars["SSL_CERT_FILE"] = *cert_file;
    }
    return run_process({.argv = {KELTO_BIN, "--project", "demo", "vm", "console", "web"},
                        .env = vars,
                        .stdin_text = input,
                        .timeout = 45s});
  }

  std::size_t socket_requests() const {
    std::size_t count = 0;
    for (const JsonValue& request : sim.requests()) {
      count += request["path"].get<std::string>().find("/console/ws/") != std::string::npos;
    }
    return count;
  }
};

TEST_F(ConsoleWithoutTerminal, RelaysPipedInputUntilTheServerCloses) {
  const RunResult run = kelto({"web"}, "hello\nbye\n");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "web login: hello\nbye\n");
  EXPECT_EQ(run.err, "Attaching to the serial console of web — Ctrl-] to detach.\n\r\nDetached.\n");

  // A chunk holding the detach byte is not sent at all, not even what comes before it. The banner
  // may or may not arrive before the detach; what the VM received decides.
  const RunResult detached = kelto({"web"}, "by\x1d"
                                            "e\n");
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_TRUE(std::string_view("web login: ").starts_with(detached.out)) << detached.out;
  EXPECT_EQ(received_once_ended(), (std::vector<std::string>{"hello\nbye\n", ""}));
}

TEST_F(ConsoleWithoutTerminal, InputFasterThanTheServerWaitsOutsideTheConsole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory alone is larger than the limit";
#endif
  struct Case {
    std::string name;
    std::string vm;
    std::string input_file; // else the output of `yes`
    std::uint64_t bytes;    // what the server takes before SIGINT: a few seconds' worth
  };
  const std::vector<Case> cases = {
      {"a pipe into a server that reads slowly", "slow", "", 1 << 20},
      {"/dev/zero into a server that reads and echoes at once", "web", "/dev/zero", 256 << 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir scratch;
    const std::size_t session = sim.consoles().size();
    Pipe input;
    std::optional<Child> yes;
    if (c.input_file.empty()) {
      yes.emplace(ChildOptions{.argv = {"/usr/bin/yes"}, .out = input.write_end.get()});
    }
    const ChildStream in =
        c.input_file.empty() ? ChildStream(input.read_end.get()) : ChildStream(c.input_file);
    Child run(console(c.vm, in, "/dev/null", scratch.path() / "err"));
    input.read_end.reset();
    input.write_end.reset();
    EXPECT_TRUE(wait_while_running(run, 60s, [&] { return received_bytes(session) >= c.bytes; }))
        << "the console ended before the server received " << c.bytes << " bytes";
    run.signal(SIGINT);
    const std::optional<ChildExit> ended = expect_detached(run, scratch.path() / "err");
    EXPECT_LT(ended.value_or(ChildExit()).peak_kib, 64 << 10);
  }
}

TEST_F(ConsoleWithoutTerminal, TypedKeysGoOutWhileOutputFloodsIn) {
  const TempDir scratch;
  const std::size_t session = sim.consoles().size();
  Pipe input;
  Pipe output;
  // A terminal that draws the output more slowly than the VM writes it. It stops at the end of
  // the output, which the console's end (or its kill when this test fails) brings.
  std::atomic<std::uint64_t> drawn = 0;
  const std::jthread terminal([&drawn, fd = output.read_end.get()] {
    char buffer[4096];
    while (true) {
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      if (got <= 0) {
        return;
      }
      drawn += static_cast<std::uint64_t>(got);
      std::this_thread::sleep_for(1ms);
    }
  });
  Child run(console("flood", input.read_end.get(), output.write_end.get(), scratch.path() / "err"));
  input.read_end.reset();
  output.write_end.reset();
  EXPECT_TRUE(wait_while_running(run, 10s, [&] { return drawn.load() >= (1U << 20); }));

  // Ctrl-C among them: in raw mode the key that stops a runaway program in the VM.
  std::string typed;
  for (const std::string key : {"a", "\x03", "b"}) {
    SCOPED_TRACE(testing::PrintToString(key));
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_EQ(::write(input.write_end.get(), key.data(), key.size()), 1);
    typed += key;
    EXPECT_TRUE(wait_while_running(run, 5s, [&] { return received(session) == typed; }));
    EXPECT_LT(std::chrono::steady_clock::now() - sent, 1s);
    std::this_thread::sleep_until(sent + 1s);
  }
  ASSERT_EQ(::write(input.write_end.get(), "\x1d", 1), 1);
  expect_detached(run, scratch.path() / "err");
}

TEST_F(ConsoleWithoutTerminal, AStalledStandardOutputHoldsUpNeitherSigintNorTheDetachKey) {
  struct Case {
    std::string name;
    std::string vm;
    bool input_from_yes; // ended by SIGINT; otherwise the test types Ctrl-]
  };
  const std::vector<Case> cases = {
      {"yes into a console that echoes, then SIGINT", "web", true},
      {"a flood of output, then Ctrl-]", "flood", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir scratch;
    Pipe input;
    Pipe output; // never read, as by `kelto vm console box | sleep 60`
    std::optional<Child> yes;
    if (c.input_from_yes) {
      yes.emplace(ChildOptions{.argv = {"/usr/bin/yes"}, .out = input.write_end.get()});
    }
    Child run(console(c.vm, input.read_end.get(), output.write_end.get(), scratch.path() / "err"));
    input.read_end.reset();
    // Standard output is stalled once the pipe is full, which its write end tells.
    EXPECT_TRUE(wait_while_running(run, 20s, [&] {
      pollfd room{.fd = output.write_end.get(), .events = POLLOUT, .revents = 0};
      return ::poll(&room, 1, 0) == 0;
    }));
    // A moment for the console to be well into waiting on its output.
    ASSERT_FALSE(run.wait_for(300ms));

    const auto asked = std::chrono::steady_clock::now();
    if (c.input_from_yes) {
      run.signal(SIGINT);
    } else {
      ASSERT_EQ(::write(input.write_end.get(), "\x1d", 1), 1);
    }
    expect_detached(run, scratch.path() / "err");
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
  }
}

TEST_F(ConsoleWithoutTerminal, StoppedItGivesTheTerminalBackAndResumedTakesItAgain) {
  TestTerminal term;
  const std::size_t session = sim.consoles().size();
  ChildOptions options = console("web", term.tty(), term.tty(), term.tty());
  options.own_process_group = true;
  Child run(options);
  ASSERT_TRUE(term.wait_for("web login: ")) << term.screen();
  const auto line_mode = [](const termios& settings) {
    return (settings.c_lflag & (ICANON | ECHO | ISIG)) == (ICANON | ECHO | ISIG);
  };
  EXPECT_FALSE(line_mode(term.settings()));

  run.signal(SIGTSTP);
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!stopped(run.pid()) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(stopped(run.pid()));
  const termios given_back = term.settings();
  EXPECT_EQ(given_back.c_lflag, term.initial().c_lflag);
  EXPECT_EQ(given_back.c_iflag, term.initial().c_iflag);
  EXPECT_EQ(given_back.c_oflag, term.initial().c_oflag);
  // As a shell does for the job it stopped.
  ::tcsetattr(term.tty(), TCSANOW, &term.initial());

  run.signal(SIGCONT);
  EXPECT_TRUE(wait_while_running(run, 5s, [&] { return !line_mode(term.settings()); }));
  // A key reaches the server without Enter.
  term.type("k");
  EXPECT_TRUE(wait_while_running(run, 5s, [&] { return received(session) == "k"; }))
      << received(session);
  term.type("\x1d");
  const std::optional<ChildExit> ended = run.wait_for(10s);
  ASSERT_TRUE(ended) << term.screen();
  EXPECT_EQ(ended->status, 0);
  EXPECT_TRUE(line_mode(term.settings()));
}

// A crashed or careless program can leave the terminal's shared description non-blocking, or a
// producer its pipe: input that is not there yet is waited for, not taken for the end.
TEST_F(ConsoleWithoutTerminal, InputLeftNonBlockingIsWaitedFor) {
  for (const bool on_terminal : {true, false}) {
    SCOPED_TRACE(on_terminal ? "a terminal" : "a pipe");
    const TempDir scratch;
    const std::size_t session = sim.consoles().size();
    std::optional<TestTerminal> term;
    Pipe input(true);
    std::optional<Child> run;
    if (on_terminal) {
      term.emplace();
      const int tty = term->tty();
      ASSERT_EQ(::fcntl(tty, F_SETFL, ::fcntl(tty, F_GETFL) | O_NONBLOCK), 0);
      run.emplace(console("web", tty, tty, scratch.path() / "err"));
      ASSERT_TRUE(term->wait_for("web login: ")) << term->screen();
    } else {
      run.emplace(
          console("web", input.read_end.get(), scratch.path() / "out", scratch.path() / "err"));
    }
    input.read_end.reset();
    const auto type = [&](std::string_view keys) {
      if (term) {
        term->type(keys);
      } else {
        ASSERT_EQ(::write(input.write_end.get(), keys.data(), keys.size()),
                  static_cast<ssize_t>(keys.size()));
      }
    };
    // Each piece is typed once the one before has reached the server.
    std::string typed;
    for (const std::string_view piece : {"k", "ey"}) {
      type(piece);
      typed += piece;
      EXPECT_TRUE(wait_while_running(*run, 5s, [&] { return received(session) == typed; }))
          << received(session);
    }
    type("\x1d");
    expect_detached(*run, scratch.path() / "err");
  }
}

// Once the reader of standard output has gone, nobody sees the console again: it ends as a
// detach does, whether or not its input has ended and whether or not the VM prints anything more,
// instead of throwing output away or waiting for ever.
TEST_F(ConsoleWithoutTerminal, AReaderOfItsOutputThatGoesAwayEndsIt) {
  enum class Output { pipe, socket };
  const struct {
    const char* name;
    const char* vm;
    bool input_ended;
    Output output;
    std::string head; // what the reader takes before it leaves
  } cases[] = {
      // As `kelto vm console flood </dev/null | head -c 100`.
      {"a flood, input at its end", "flood", true, Output::pipe, "y\ny\ny\n"},
      {"a flood, input still open", "flood", false, Output::pipe, "y\ny\ny\n"},
      // As `kelto vm console web </dev/null | head -c 5`: the VM prints its prompt and waits.
      {"a quiet VM, input at its end", "web", true, Output::pipe, "web l"},
      {"a quiet VM, input still open", "web", false, Output::pipe, "web l"},
      {"a quiet VM on a socket", "web", false, Output::socket, "web l"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir scratch;
    Pipe input;
    UniqueFd reading;
    UniqueFd writing;
    if (c.output == Output::pipe) {
      Pipe output;
      reading = std::move(output.read_end);
      writing = std::move(output.write_end);
    } else {
      int ends[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
      reading = UniqueFd(ends[0]);
      writing = UniqueFd(ends[1]);
    }
    Child run(console(c.vm, c.input_ended ? ChildStream("/dev/null") : input.read_end.get(),
                      writing.get(), scratch.path() / "err"));
    input.read_end.reset();
    writing.reset();
    std::string head;
    char buffer[100];
    while (head.size() < c.head.size()) {
      const ssize_t got = ::read(reading.get(), buffer, c.head.size() - head.size());
      ASSERT_GT(got, 0);
      head.append(buffer, static_cast<std::size_t>(got));
    }
    EXPECT_EQ(head, c.head);
    reading.reset();
    expect_detached(run, scratch.path() / "err");
    EXPECT_EQ(received_once_ended().back(), "");
  }
}

TEST_F(ConsoleWithoutTerminal, InputThatNeverStopsDoesNotKeepASignalledConsoleAlive) {
  // Key auto-repeat, or a program feeding the terminal: the input meant for the console is thrown
  // away for a few seconds at most, then the signal ends the process.
  TestTerminal term;
  Child run(console("deaf", term.tty(), term.tty(), term.tty()));
  ASSERT_TRUE(term.wait_for("deaf login: ")) << term.screen();
  term.feed_without_end();
  ASSERT_FALSE(run.wait_for(500ms));
  run.signal(SIGTERM);
  const std::optional<ChildExit> ended = run.wait_for(15s);
  ASSERT_TRUE(ended) << "the console did not end";
  EXPECT_EQ(ended->status, 128 + SIGTERM);
}

TEST_F(ConsoleWithoutTerminal, AScreenNobodyDrawsHoldsUpNeitherKeysNorLeaving) {
  struct Case {
    std::string name;
    bool by_sigint;  // otherwise the test types Ctrl-]
    bool reopenable; // else the console may not open the terminal again, as on another user's
  };
  const std::vector<Case> cases = {
      {"Ctrl-]", false, true},
      {"SIGINT", true, true},
      {"Ctrl-] on a terminal the console may not open", false, false},
      {"SIGINT on a terminal the console may not open", true, false},
  };
  // Nobody may open a terminal without permissions but root; root is run without the
  // capabilities that override them, as a user who ran `su` is on the terminal of another.
  const std::vector<std::string> unprivileged =
      ::geteuid() == 0 ? std::vector<std::string>{"/usr/bin/setpriv", "--bounding-set",
                                                  "-dac_override,-dac_read_search", "--"}
                       : std::vector<std::string>{};
  if (!unprivileged.empty() && !std::filesystem::exists(unprivileged.front())) {
    GTEST_SKIP() << "setpriv is needed to run without the permission-overriding capabilities";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A terminal whose screen side is never read, as in an emulator that hangs: whatever the
    // console writes to it stays in the terminal until it is full. Keys still come in.
    const UniqueFd screen(::posix_openpt(O_RDWR | O_NOCTTY));
    ASSERT_GE(screen.get(), 0);
    ASSERT_EQ(::grantpt(screen.get()), 0);
    ASSERT_EQ(::unlockpt(screen.get()), 0);
    const UniqueFd tty(::open(::ptsname(screen.get()), O_RDWR | O_NOCTTY));
    ASSERT_GE(tty.get(), 0);
    ChildOptions options = console("flood", tty.get(), tty.get(), tty.get());
    if (!c.reopenable) {
      ASSERT_EQ(::chmod(::ptsname(screen.get()), 0), 0);
      options.argv.insert(options.argv.begin(), unprivileged.begin(), unprivileged.end());
      std::vector<std::string> reopen = unprivileged;
      reopen.insert(reopen.end(), {"/bin/sh", "-c", ": 2>/dev/null >/proc/self/fd/0"});
      Child tried({.argv = reopen, .in = tty.get()});
      ASSERT_NE(tried.wait_for(5s).value_or(ChildExit()).status, 0) << "the terminal reopens";
    }
    const std::size_t session = sim.consoles().size();
    Child run(options);
    EXPECT_TRUE(wait_while_running(run, 20s, [&] {
      pollfd room{.fd = tty.get(), .events = POLLOUT, .revents = 0};
      return ::poll(&room, 1, 0) == 0;
    }));
    ASSERT_FALSE(run.wait_for(300ms));

    ASSERT_EQ(::write(screen.get(), "k", 1), 1);
    EXPECT_TRUE(wait_while_running(run, 2s, [&] { return received(session) == "k"; }));
    const auto asked = std::chrono::steady_clock::now();
    if (c.by_sigint) {
      run.signal(SIGINT);
    } else {
      ASSERT_EQ(::write(screen.get(), "\x1d", 1), 1);
    }
    // Nobody reads the detach line either: it is given up, and the console ends all the same.
    const std::optional<ChildExit> ended = run.wait_for(5s);
    ASSERT_TRUE(ended) << "the console did not end";
    EXPECT_EQ(ended->status, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 3s);
  }
}

TEST_F(ConsoleWithoutTerminal, OutputSentBeforeACloseWaitsForItsReader) {
  std::string all = "chatty login: ";
  for (int line = 0; line < k_chatty_lines; ++line) {
    all += fmt::format("{:08}\n", line);
  }
  enum class Then { read_late, reader_gone, sigint, detach_key };
  struct Case {
    std::string name;
    Then then;
  };
  const std::vector<Case> cases = {
      // As `kelto vm console chatty </dev/null | (sleep 2; cat)`.
      {"a reader that starts late gets every byte", Then::read_late},
      {"a reader that goes away ends it", Then::reader_gone},
      // The user asked to leave: what is not shown yet is dropped.
      {"SIGINT ends it at once", Then::sigint},
      {"Ctrl-] ends it at once", Then::detach_key},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TempDir scratch;
    Pipe input;
    Pipe output;
    Child run(
        console("chatty", input.read_end.get(), output.write_end.get(), scratch.path() / "err"));
    input.read_end.reset();
    output.write_end.reset();
    // The Close has long come; the console still holds most of the output.
    ASSERT_FALSE(run.wait_for(2s)) << read_file(scratch.path() / "err");
    const auto asked = std::chrono::steady_clock::now();
    switch (c.then) {
    case Then::read_late: {
      std::string got;
      char buffer[65536];
      for (ssize_t n = 0; (n = ::read(output.read_end.get(), buffer, sizeof buffer)) > 0;) {
        got.append(buffer, static_cast<std::size_t>(n));
      }
      EXPECT_EQ(got.size(), all.size());
      EXPECT_TRUE(got == all) << got.substr(got.size() - std::min<std::size_t>(got.size(), 40));
      break;
    }
    case Then::reader_gone:
      output.read_end.reset();
      break;
    case Then::sigint:
      run.signal(SIGINT);
      break;
    case Then::detach_key:
      ASSERT_EQ(::write(input.write_end.get(), "\x1d", 1), 1);
      break;
    }
    expect_detached(run, scratch.path() / "err");
    if (c.then != Then::read_late) {
      EXPECT_LT(std::chrono::steady_clock::now() - asked, 2s);
    }
  }
}

// Slow: a minute, twice as long as a send may wait on a server that takes nothing.
TEST_F(ConsoleWithoutTerminal, SlowOutputNobodyReadsIsNoStallOfTheServer) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "a sanitizer's shadow memory alone is larger than the limit";
#endif
  // As `yes | kelto vm console web | sleep 600`: the server echoes with blocking writes, so it
  // stops reading once the console stops taking its echo, which nobody reads.
  const TempDir scratch;
  Pipe input;
  Pipe output;
  Child yes({.argv = {"/usr/bin/yes"}, .out = input.write_end.get()});
  Child run(console("web", input.read_end.get(), output.write_end.get(), scratch.path() / "err"));
  input.read_end.reset();
  input.write_end.reset();
  ASSERT_FALSE(run.wait_for(60s)) << read_file(scratch.path() / "err");
  run.signal(SIGINT);
  const std::optional<ChildExit> ended = expect_detached(run, scratch.path() / "err");
  EXPECT_LT(ended.value_or(ChildExit()).peak_kib, 64 << 10);
}

// Slow: it watches a console for half a minute, as long as a send may wait on a server that takes
// nothing.
TEST_F(ConsoleWithoutTerminal, SlowASendFailsOnlyWhenTheServerTakesNothingForThirtySeconds) {
  const TempDir scratch;
  // A console at serial-line speed (about 20 KiB/s, each message echoed before the next is read)
  // and one that reads nothing, side by side.
  const std::size_t session = sim.consoles().size();
  Pipe input;
  Child yes({.argv = {"/usr/bin/yes"}, .out = input.write_end.get()});
  Child serial(console("serial", input.read_end.get(), "/dev/null", scratch.path() / "serial"));
  input.read_end.reset();
  input.write_end.reset();
  ASSERT_TRUE(wait_while_running(serial, 10s, [&] { return received_bytes(session) > 0; }));
  const auto deaf_started = std::chrono::steady_clock::now();
  Child deaf(console("deaf", "/dev/zero", "/dev/null", scratch.path() / "deaf"));

  // After ten seconds and after twenty the serial console is still attached and still taking.
  std::uint64_t taken = 0;
  for (int lap = 0; lap < 2; ++lap) {
    ASSERT_FALSE(serial.wait_for(10s)) << read_file(scratch.path() / "serial");
    EXPECT_GT(received_bytes(session), taken);
    taken = received_bytes(session);
  }
  serial.signal(SIGINT);
  expect_detached(serial, scratch.path() / "serial");

  // The console that reads nothing fails, and not before its message is true.
  const std::optional<ChildExit> failed = deaf.wait_for(30s);
  ASSERT_TRUE(failed) << "the send did not fail";
  EXPECT_GE(std::chrono::steady_clock::now() - deaf_started, 30s);
  const std::string deaf_err = read_file(scratch.path() / "deaf");
  EXPECT_EQ(failed->status, 8) << deaf_err;
  EXPECT_TRUE(
      deaf_err.ends_with("error: console send failed: the server took no data for 30 seconds\n"))
      << deaf_err;
  EXPECT_EQ(deaf_err.find("Detached."), std::string::npos);
}

// Slow: a send fails only once the server has taken nothing for half a minute.
TEST_F(ConsoleWithoutTerminal, SlowAfterAFailedSendTheTerminalIsBackAndASignalStillCounts) {
  struct Case {
    std::string name;
    bool signal_while_restoring; // SIGTERM while the rest of a paste is thrown away
  };
  const std::vector<Case> cases = {
      {"the failure starts at the left margin", false},
      {"SIGTERM while the paste is thrown away ends the process by it", true},
  };
  // Side by side, so that both wait out the same half minute.
  std::vector<std::unique_ptr<TestTerminal>> terms;
  std::vector<std::unique_ptr<Child>> runs;
  for (const Case& c : cases) {
    terms.push_back(std::make_unique<TestTerminal>());
    TestTerminal& term = *terms.back();
    runs.push_back(std::make_unique<Child>(console("deaf", term.tty(), term.tty(), term.tty())));
    ASSERT_TRUE(term.wait_for("deaf login: ")) << term.screen();
    // More than the console and the connection hold: the send stays under way.
    if (c.signal_while_restoring) {
      term.feed_without_end();
    } else {
      term.feed(std::size_t{32} << 20);
    }
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    TestTerminal& term = *terms[i];
    Child& run = *runs[i];
    if (cases[i].signal_while_restoring) {
      // Once the send has failed, the console throws the input away with reads that never wait.
      EXPECT_TRUE(wait_while_running(run, 60s, [&] { return term.settings().c_cc[VMIN] == 0; }));
      run.signal(SIGTERM);
    }
    const std::optional<ChildExit> ended = run.wait_for(60s);
    ASSERT_TRUE(ended) << term.screen();
    if (cases[i].signal_while_restoring) {
      EXPECT_EQ(ended->status, 128 + SIGTERM) << term.screen();
      continue;
    }
    EXPECT_EQ(ended->status, 8) << term.screen();
    // The terminal, back in its own settings, turns each line end into CR LF. What the process
    // wrote last may reach the screen side a moment after it has ended.
    EXPECT_TRUE(term.wait_for("deaf login: \r\r\nerror: console send failed: the server took no "
                              "data for 30 seconds\r\n"))
        << term.screen();
  }
}

TEST_F(ConsoleWithoutTerminal, JsonModeReturnsTheUrlWithoutConnecting) {
  const RunResult run = kelto({"web", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  const JsonValue data = parse_json(run.out).value_or(JsonValue())["data"];
  EXPECT_EQ(data["id"], "vm_web");
  EXPECT_EQ(data["expiresIn"], 60);
  EXPECT_TRUE(data["url"].get<std::string>().starts_with("/v1/projects/demo/vms/vm_web/console/"));

  sim.add_fault({{"path", "/console$"}, {"status", 200}, {"body", {{"url", "/c"}}}});
  const RunResult bare = kelto({"web", "--json"});
  EXPECT_EQ(parse_json(bare.out).value_or(JsonValue())["data"],
            (JsonValue{{"expiresIn", nullptr}, {"id", "vm_web"}, {"url", "/c"}}));
  EXPECT_EQ(socket_requests(), 0U);
}

// Slow: a TLS handshake that never ends takes half a minute to give up.
TEST_F(ConsoleWithoutTerminal, SlowFailuresToAttachNameTheirCause) {
  const RunResult no_url = kelto({"nourl"});
  EXPECT_EQ(no_url.status, 1);
  EXPECT_EQ(no_url.err, "error: console response missing url\n");

  // A listener that accepts nothing, its queue full: the system drops a new connection's opening
  // packets and the connection waits.
  const UniqueFd full(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{
      .sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  socklen_t address_size = sizeof address;
  ASSERT_EQ(::bind(full.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(full.get(), 0), 0);
  ASSERT_EQ(::getsockname(full.get(), reinterpret_cast<sockaddr*>(&address), &address_size), 0);
  std::vector<UniqueFd> queued;
  for (int i = 0; i < 3; ++i) {
    queued.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    ::connect(queued.back().get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  }
  const std::string full_port = std::to_string(ntohs(address.sin_port));
  // A TLS server that takes the client's hello and never answers.
  LoopbackListener silent(
      [&](int fd) {
        char scratch[1024];
        while (::read(fd, scratch, sizeof scratch) > 0) {
        }
      },
      "silent TLS server");
  const std::string silent_port = std::to_string(silent.port());
  const TestCa ca;
  TlsServer client_only(
      ca.issue("IP:127.0.0.1", TestCa::Key::ec_p256, TestCa::Purpose::client_only));
  client_only.start();
  const std::string client_only_port = std::to_string(client_only.port());
  TlsServer self_signed(ca.self_signed());
  self_signed.start();
  const std::string self_signed_port = std::to_string(self_signed.port());
  TlsServer other_host(ca.issue("DNS:other.example"));
  other_host.start();
  const std::string other_host_port = std::to_string(other_host.port());
  RawServer not_websocket(
      [](const std::string&, const std::string&) { return RawReply{.bytes = "SSH-2.0-x\r\n"}; });
  const std::string not_websocket_port = std::to_string(not_websocket.port());
  // A TLS server that reads the request and closes TCP without closing TLS first.
  RawServer says_nothing([](const std::string&, const std::string&) { return RawReply{}; });
  const TlsTerminator closes_tcp(ca.issue("IP:127.0.0.1"), says_nothing.port());
  const std::string closes_tcp_port = std::to_string(closes_tcp.port());

  struct Case {
    std::string name;
    JsonValue fault; // on the console's websocket request, if any
    std::optional<std::string> cert_file;
    std::string err;
  };
  const auto redirect = [](const std::string& location) {
    return JsonValue{{"status", 307}, {"headers", {{"Location", location}}}};
  };
  const std::vector<Case> cases = {
      {"nobody listens", redirect("ws://127.0.0.1:1/"), std::nullopt,
       "cannot connect to 127.0.0.1 port 1: connection refused"},
      {"not a websocket",
       {{"status", 404}},
       std::nullopt,
       "127.0.0.1 port " + std::to_string(sim.port()) +
           " answered HTTP 404 instead of a websocket"},
      {"a port past 65535", redirect("ws://127.0.0.1:99999/x"), std::nullopt,
       "unusable URL \"ws://127.0.0.1:99999/x\""},
      {"a server that speaks something else",
       redirect("ws://127.0.0.1:" + not_websocket_port + "/x"), std::nullopt,
       "127.0.0.1 port " + not_websocket_port + " did not answer as a websocket server"},
      {"a self-signed certificate", redirect("wss://localhost:" + self_signed_port + "/x"),
       std::nullopt,
       "the certificate of localhost port " + self_signed_port +
           " is not trusted: it is self-signed"},
      {"a certificate for another host", redirect("wss://localhost:" + other_host_port + "/x"),
       ca.ca_file().string(),
       "the certificate of localhost port " + other_host_port +
           " is not trusted: it is for another host name"},
      {"a certificate only for clients", redirect("wss://127.0.0.1:" + client_only_port + "/x"),
       ca.ca_file().string(),
       "the certificate of 127.0.0.1 port " + client_only_port +
           " is not trusted: its purpose does not allow a server"},
      {"a listener whose queue is full", redirect("ws://127.0.0.1:" + full_port + "/x"),
       std::nullopt, "no connection to 127.0.0.1 port " + full_port + " within 30 s"},
      {"a TLS server that closes without answering",
       redirect("wss://127.0.0.1:" + closes_tcp_port + "/x"), ca.ca_file().string(),
       "127.0.0.1 port " + closes_tcp_port + " closed the connection without answering"},
      // Before any connection: no websocket request is made.
      {"a missing roots file", JsonValue(), "/nonexistent/ca.pem",
       "cannot use the trusted certificates file /nonexistent/ca.pem: no such file or directory"},
      {"a TLS handshake that never ends", redirect("wss://127.0.0.1:" + silent_port + "/x"),
       std::nullopt,
       "no answer to the TLS handshake with 127.0.0.1 port " + silent_port + " within 30 s"},
  };
  const std::string notice = "Attaching to the serial console of web — Ctrl-] to detach.\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.fault.is_null()) {
      JsonValue fault = c.fault;
      fault["path"] = "/console/ws/";
      sim.add_fault(fault);
    }
    const RunResult run = attach_web(c.cert_file, "typed\n");
    EXPECT_EQ(run.status, 8);
    EXPECT_EQ(run.err, notice + "error: console attach failed: " + c.err + "\n");
    EXPECT_EQ(run.out, "");
  }
}

TEST_F(ConsoleWithoutTerminal, FollowsThreeRedirectsButNotFour) {
  // Each attach opens session cN; the simulator hands the socket to its listener with one
  // redirect, and the faults add the rest in front of it.
  for (const auto& [count, status] : {std::pair{2, 0}, std::pair{3, 8}}) {
    const std::string token = count == 2 ? "c1" : "c2";
    const std::string path = "/v1/projects/demo/vms/vm_web/console/ws/" + token;
    sim.add_fault({{"path", path + "$"},
                   {"status", 307},
                   {"headers", {{"Location", path}}},
                   {"count", count}});
    const RunResult run = kelto({"web"}, "bye\n");
    EXPECT_EQ(run.status, status) << count << run.err;
    if (status != 0) {
      EXPECT_TRUE(run.err.ends_with("error: console attach failed: too many redirects (more "
                                    "than 3)\n"))
          << run.err;
    }
  }
}

TEST_F(ConsoleWithoutTerminal, WssTrustsTheBuiltInRootsOrExactlyTheCertFile) {
  // A TLS server for "localhost" that answers plain HTTP, not a websocket.
  const TestCa ca;
  TlsServer tls(ca.issue("DNS:localhost"));
  tls.server().Get("/console", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("not a websocket", "text/plain");
  });
  tls.start();
  const std::string url = "wss://localhost:" + std::to_string(tls.port()) + "/console";
  struct Case {
    std::string name;
    std::optional<std::string> cert_file;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"built-in roots do not know the test CA", std::nullopt,
       "is not trusted: it is not signed by a trusted authority"},
      {"SSL_CERT_FILE names it: TLS holds, the server is no websocket", ca.ca_file().string(),
       "localhost port " + std::to_string(tls.port()) +
           " answered HTTP 200 instead of a websocket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim.add_fault({{"path", "/console/ws/"}, {"status", 307}, {"headers", {{"Location", url}}}});
    const RunResult run = attach_web(c.cert_file);
    EXPECT_EQ(run.status, 8);
    EXPECT_NE(run.err.find("error: console attach failed: "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.want), std::string::npos) << run.err;
  }
}

TEST_F(ConsoleWithoutTerminal, NeverStepsDownFromWssToWs) {
  // An API over TLS whose console socket redirects to a plain port, where nothing may arrive.
  LoopbackListener plain([](int fd) { ::shutdown(fd, SHUT_RDWR); }, "plain console");
  const std::string plain_url = "ws://127.0.0.1:" + std::to_string(plain.port()) + "/session/c1";
  const TestCa ca;
  TlsServer api(ca.issue("IP:127.0.0.1"));
  api.server().Get("/v1/projects/demo/vms", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"([{"metadata": {"id": "vm_web"}, "spec": {"name": "web"}}])",
                    "application/json");
  });
  api.server().Post("/v1/projects/demo/vms/vm_web/console",
                    [](const httplib::Request&, httplib::Response& res) {
                      res.set_content(R"({"url": "/console/ws/c1"})", "application/json");
                    });
  api.server().Get("/console/ws/c1", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain_url, 307);
  });
  api.start();
  auto vars = user.env;
  vars["KELTO_API"] = api.url();
  vars["SSL_CERT_FILE"] = ca.ca_file().string();
  const RunResult run =
      run_process({.argv = {KELTO_BIN, "--project", "demo", "vm", "console", "web"},
                   .env = vars,
                   .stdin_text = "login: root\n",
                   .timeout = 20s});
  EXPECT_EQ(run.status, 8);
  EXPECT_TRUE(run.err.ends_with("error: console attach failed: refused redirect from wss to " +
                                plain_url + "\n"))
      << run.err;
  EXPECT_EQ(plain.connections(), 0);
}

} // namespace
} // namespace kelto::test
