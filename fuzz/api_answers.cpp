// Every command that reads the platform's answers, run in-process against a loopback server that
// answers each request with the next part of the input. Whatever the answers hold, a command must
// end without a crash or a hang, and its output must keep its form: in --json mode every line on
// stdout is JSON and a failure ends stderr with the error envelope; in human mode no control
// character from an answer reaches the terminal.
//
// Input: the first byte picks the command (low seven bits) and the mode (high bit); the rest is
// split at NUL bytes into the answers of successive requests, the last one repeated. An answer
// holding a 0x01 byte carries reply headers before it ("link: …" and "x-kelto-log-meta: …" lines)
// and the body after it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cli/command_path.hpp"
#include "cli/output.hpp"
#include "cli/parse.hpp"
#include "core/json.hpp"
#include "entry/handlers.hpp"
#include "fuzz.hpp"

namespace {

using namespace kelto;

// The commands whose handlers read answers. Left out: follow modes (they end only on a signal),
// `app doctor` (it resolves the host named in an answer, a query beyond this machine), the VM
// console (a websocket, not JSON) and `cli upgrade` without --check (it replaces the running
// executable).
const std::vector<std::vector<std::string>> k_commands = {
    {"projects", "list"},
    {"app", "list"},
    {"app", "deploy", "--timeout", "30s"},
    {"app", "deploy", "--image", "img:2", "--detach"},
    {"app", "status"},
    {"app", "open"},
    {"app", "scale", "--replicas", "2", "--size", "small"},
    {"app", "run", "--", "echo", "hi"},
    {"app", "destroy", "--yes"},
    {"app", "events"},
    {"app", "diff"},
    {"app", "releases"},
    {"app", "rollback"},
    {"app", "rollback", "--to", "1"},
    {"app", "runs", "list"},
    {"app", "secrets", "list"},
    {"app", "secrets", "set", "A=1", "B=2"},
    {"app", "secrets", "unset", "A"},
    {"app", "secrets", "set", "--stage", "A=1"},
    {"app", "domains", "list"},
    {"app", "domains", "add", "web.example"},
    {"app", "domains", "remove", "web.example"},
    {"app", "domains", "check", "web.example"},
    {"app", "logs", "--no-follow"},
    {"app", "logs", "--since", "1h"},
    {"app", "logs", "--since", "1h", "-q", "error", "--context", "1m"},
    {"app", "logs", "--all", "--since", "2h", "--until", "1h", "--utc"},
    {"app", "logs", "stats", "--since", "1h"},
    {"app", "logs", "sql", "select count(*) from logs", "--since", "1h"},
    {"auth", "whoami"},
    {"db", "list"},
    {"db", "create", "main"},
    {"db", "create", "cache", "--offering", "valkey", "--topology", "replicated"},
    {"db", "uri", "main"},
    {"db", "attach", "main"},
    {"db", "failover", "main", "on"},
    {"db", "destroy", "main", "--yes"},
    {"vm", "list"},
    {"vm", "types"},
    {"vm", "create", "b", "--type", "it_m2", "--image", "debian", "--timeout", "30s"},
    {"vm", "status", "b"},
    {"vm", "start", "b", "--timeout", "30s"},
    {"vm", "stop", "b", "--timeout", "30s"},
    {"vm", "archive", "b"},
    {"vm", "migrate", "b", "--to", "n1", "--yes"},
    {"vm", "destroy", "b", "--yes"},
    {"cli", "upgrade", "--check"},
};

// An unsigned token that expires in 2100: {"alg":"none"} . {"exp":4102444800} . "sig".
constexpr const char* k_session_token = "eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9.c2ln";

struct Answer {
  std::string headers;
  std::string body;
};

// The answers of the current input, handed out in order to whichever connection asks.
struct Script {
  std::mutex mutex;
  std::vector<Answer> answers;
  std::size_t next = 0;

  Answer take() {
    std::lock_guard lock(mutex);
    if (answers.empty()) {
      return {};
    }
    const std::size_t index = std::min(next, answers.size() - 1);
    ++next;
    return answers[index];
  }
};

Script g_script;

// Where the commands run (it holds their app.toml); libFuzzer keeps its own working directory for
// the corpus and findings, so each run goes there and back.
std::filesystem::path g_work;

// The command lines, parsed once: building the parser's tree costs more than most commands.
std::vector<Cli> g_parsed;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

// The declared body length of the request head `head`, 0 when none.
std::size_t content_length(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  const std::size_t at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) {
    return 0;
  }
  return std::strtoull(lower.c_str() + at + 17, nullptr, 10);
}

// Only the headers the commands read are passed on, each on one line: others would change how the
// HTTP library frames the answer, which is not what this target explores.
std::string reply_headers(std::string_view lines) {
  std::string out;
  while (!lines.empty()) {
    const std::size_t end = std::min(lines.find('\n'), lines.size());
    const std::string_view line = lines.substr(0, end);
    lines.remove_prefix(std::min(end + 1, lines.size()));
    const bool wanted = line.starts_with("link:") || line.starts_with("x-kelto-log-meta:");
    if (wanted && line.find_first_of("\r") == std::string_view::npos) {
      out.append(line).append("\r\n");
    }
  }
  return out;
}

void serve_connection(int fd) {
  std::string buffer;
  char chunk[16384];
  while (true) {
    std::size_t head_end = buffer.find("\r\n\r\n");
    while (head_end == std::string::npos) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
      head_end = buffer.find("\r\n\r\n");
    }
    const std::size_t total = head_end + 4 + content_length(buffer.substr(0, head_end + 2));
    while (buffer.size() < total) {
      const ssize_t got = ::recv(fd, chunk, sizeof chunk, 0);
      if (got <= 0) {
        ::close(fd);
        return;
      }
      buffer.append(chunk, static_cast<std::size_t>(got));
    }
    buffer.erase(0, total);
    const Answer answer = g_script.take();
    const std::string reply =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n" + reply_headers(answer.headers) +
        "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
    if (!send_all(fd, reply)) {
      ::close(fd);
      return;
    }
  }
}

// A loopback server on an ephemeral port, one thread per connection; returns its port.
int start_server() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("loopback server");
    std::abort();
  }
  std::thread([listener] {
    while (true) {
      const int fd = ::accept(listener, nullptr, nullptr);
      if (fd >= 0) {
        std::thread(serve_connection, fd).detach();
      }
    }
  }).detach();
  return ntohs(address.sin_port);
}

std::vector<Answer> answers_of(std::string_view input) {
  std::vector<Answer> answers;
  while (true) {
    const std::size_t end = std::min(input.find('\0'), input.size());
    const std::string_view part = input.substr(0, end);
    const std::size_t split = part.find('\x01');
    if (split == std::string_view::npos) {
      answers.push_back({"", std::string(part)});
    } else {
      answers.push_back({std::string(part.substr(0, split)), std::string(part.substr(split + 1))});
    }
    if (end == input.size()) {
      return answers;
    }
    input.remove_prefix(end + 1);
  }
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = std::min(text.find('\n'), text.size());
    if (end > 0) {
      lines.push_back(text.substr(0, end));
    }
    text.remove_prefix(std::min(end + 1, text.size()));
  }
  return lines;
}

// Reads back what a memory stream collected.
struct Captured {
  char* data = nullptr;
  std::size_t size = 0;
  std::FILE* file = ::open_memstream(&data, &size);
  std::string_view text() const { return {data, size}; }
  ~Captured() { std::free(data); }
};

void check_json_output(std::string_view out, std::string_view err, bool failed) {
  for (const std::string_view line : lines_of(out)) {
    fuzz::require(parse_json(line).has_value(), "every --json line on stdout is JSON");
  }
  if (failed) {
    const auto lines = lines_of(err);
    fuzz::require(!lines.empty(), "a failure says why");
    const auto envelope = parse_json(lines.back());
    fuzz::require(envelope && str_at(*envelope, "/error/code").has_value(),
                  "a failure ends stderr with the error envelope");
  }
}

void check_human_output(std::string_view text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    fuzz::require(byte >= 0x20 || c == '\n' || c == '\t', "no control character is printed");
  }
  fuzz::require(text.find("\xc2\x9b") == std::string_view::npos, "no C1 control is printed");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char work_template[] = "/tmp/kelto-fuzz-XXXXXX";
  const char* work = ::mkdtemp(work_template);
  if (work == nullptr) {
    std::abort();
  }
  const std::filesystem::path dir(work);
  const std::string base = "http://127.0.0.1:" + std::to_string(start_server());
  std::filesystem::create_directories(dir / "home");
  std::filesystem::create_directories(dir / "empty-path");
  if (std::FILE* manifest = std::fopen((dir / "app.toml").c_str(), "w")) {
    std::fputs("app = \"web\"\nproject = \"demo\"\n[deploy]\nimage = \"img:1\"\n[http]\nport = "
               "8080\n",
               manifest);
    std::fclose(manifest);
  }
  // A saved session that never expires, so no command refreshes it and `auth whoami` asks who
  // is signed in.
  std::filesystem::create_directories(dir / "home/.config/kelto");
  if (std::FILE* saved = std::fopen((dir / "home/.config/kelto/credentials.json").c_str(), "w")) {
    std::fprintf(saved,
                 "{\"api_base\": \"%s\", \"account\": \"ada\", \"session_token\": \"%s\", "
                 "\"refresh_token\": \"r\"}",
                 base.c_str(), k_session_token);
    std::fclose(saved);
  }
  g_work = dir;
  for (const auto& words : k_commands) {
    auto parsed = parse_args(words);
    fuzz::require(std::holds_alternative<Cli>(parsed), "every command line parses");
    g_parsed.push_back(std::get<Cli>(std::move(parsed)));
  }
  ::setenv("HOME", (dir / "home").c_str(), 1);
  // Nothing an answer names may start a program (the browser opener looks in PATH).
  ::setenv("PATH", (dir / "empty-path").c_str(), 1);
  ::setenv("KELTO_API", base.c_str(), 1);
  ::unsetenv("KELTO_API_TOKEN");
  ::setenv("KELTO_CLI_BASE", (base + "/cli").c_str(), 1);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("ALL_PROXY");
  ::unsetenv("all_proxy");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) {
    return 0;
  }
  const bool json = (data[0] & 0x80) != 0;
  {
    std::lock_guard lock(g_script.mutex);
    g_script.answers = answers_of(fuzz::text_of(data + 1, size - 1));
    g_script.next = 0;
  }

  const Cli& cli = g_parsed[(data[0] & 0x7F) % g_parsed.size()];

  // Time moves only when the command sleeps, so every wait runs to its deadline at once.
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  const Clock clock{.now = [&] { return now; },
                    .sleep = [&](std::chrono::milliseconds pause) { now += pause; }};
  std::FILE* input = std::fopen("/dev/null", "r");
  Captured out;
  Captured err;
  bool failed = false;
  const int home_dir = ::open(".", O_RDONLY | O_DIRECTORY);
  fuzz::require(home_dir >= 0 && ::chdir(g_work.c_str()) == 0, "the work directory is entered");
  {
    RunContext run(GlobalOptions{.json = json},
                   OutputContext{.command = command_path(cli.command),
                                 .json = json,
                                 .streams = {.in = input, .out = out.file, .err = err.file}},
                   clock);
    if (const Status status = dispatch(run, cli.command); !status) {
      report_error(run.out, status.error());
      failed = true;
    }
  }
  fuzz::require(::fchdir(home_dir) == 0, "the fuzzer's directory is entered again");
  ::close(home_dir);
  std::fclose(input);
  std::fclose(out.file);
  std::fclose(err.file);
  if (json) {
    check_json_output(out.text(), err.text(), failed);
  } else {
    check_human_output(out.text());
    check_human_output(err.text());
  }
  return 0;
}
