// `vm console`: attaches the terminal to a VM's serial console over a websocket. The main thread
// relays; a detached thread reads standard input; SIGINT only raises a flag; SIGTERM, SIGHUP and
// SIGQUIT put the terminal back before they end the process.
#include "compute/console.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "compute/handlers.hpp"
#include "compute/vm.hpp"
#include "compute/websocket.hpp"
#include "core/text.hpp"
#include "core/url.hpp"

namespace kelto {
namespace {

// The byte Ctrl-] sends: the detach key.
constexpr char k_detach_byte = 0x1D;

// How long one websocket read may block, which bounds how late typed input and SIGINT are seen.
constexpr std::chrono::milliseconds k_read_timeout{250};

constexpr std::size_t k_chunk_size = 1024;

// Standard input is not read while this much waits to be sent, so input that comes faster than
// the server takes it (a pipe, a paste) waits in the pipe or the terminal, not in our memory.
constexpr std::size_t k_max_waiting_input = std::size_t{1} << 20;

// Reading goes on once the waiting input is down to this, rather than one chunk at a time.
constexpr std::size_t k_resume_reading_at = k_max_waiting_input / 2;

std::atomic<bool> g_interrupted{false};
static_assert(std::atomic<bool>::is_always_lock_free);

extern "C" void console_interrupted(int) {
  g_interrupted.store(true);
}

void install_interrupt_handler() {
  struct sigaction action {};
  action.sa_handler = console_interrupted;
  sigemptyset(&action.sa_mask);
  // Reads of standard input and of the socket resume; the relay loop notices the flag.
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
}

// The settings to put back when a signal ends the process while the terminal is raw. They are
// written only while `g_terminal_raw` is false, so a handler never reads them half-written.
termios g_saved_terminal{};
std::atomic<bool> g_terminal_raw{false};
static_assert(std::atomic<bool>::is_always_lock_free);

// The signals that end a process by default and may come while the terminal is raw (in raw mode
// the keyboard sends none of them, but a closing terminal, `kill` or a supervisor does).
constexpr std::array k_exit_signals{SIGTERM, SIGHUP, SIGQUIT};

extern "C" void console_exit_signal(int signal_number) {
  if (g_terminal_raw.load()) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  }
  // SA_RESETHAND has put the default action back: the signal raised again waits until this
  // handler returns and then ends the process as it would have without us.
  raise(signal_number);
}

// Standard input in raw mode for as long as this lives; the saved settings come back on every
// way out of the attachment, including the signals that end the process.
class RawTerminal {
public:
  RawTerminal() {
    termios current{};
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &current) != 0) {
      return;
    }
    g_saved_terminal = current;
    struct sigaction action {};
    action.sa_handler = console_exit_signal;
    sigemptyset(&action.sa_mask);
    for (const int signal_number : k_exit_signals) {
      sigaddset(&action.sa_mask, signal_number);
    }
    action.sa_flags = SA_RESETHAND;
    for (std::size_t i = 0; i < k_exit_signals.size(); ++i) {
      sigaction(k_exit_signals[i], nullptr, &previous_[i]);
      // A signal the caller chose to ignore (nohup) stays ignored.
      if (previous_[i].sa_handler != SIG_IGN) {
        sigaction(k_exit_signals[i], &action, nullptr);
      }
    }
    g_terminal_raw.store(true);
    raw_ = true;
    cfmakeraw(&current);
    tcsetattr(STDIN_FILENO, TCSANOW, &current);
  }
  ~RawTerminal() { restore(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  void restore() {
    if (!raw_) {
      return;
    }
    // A signal between these steps restores the same settings once more, which is harmless.
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    g_terminal_raw.store(false);
    for (std::size_t i = 0; i < k_exit_signals.size(); ++i) {
      sigaction(k_exit_signals[i], &previous_[i], nullptr);
    }
    raw_ = false;
  }

private:
  bool raw_ = false;
  std::array<struct sigaction, k_exit_signals.size()> previous_{};
};

// Chunks of standard input on their way from the reader thread to the relay loop. The reader
// holds it through a shared pointer, so the loop may leave while the reader is still blocked.
struct InputChannel {
  std::mutex mutex;
  std::condition_variable drained;
  std::deque<std::string> chunks;
  std::size_t waiting_bytes = 0;
  bool reader_paused = false;
  bool receiver_gone = false;
  // The detach key has been read, perhaps behind input the server is not taking.
  std::atomic<bool> detach_typed{false};

  // Queues `chunk`, first waiting while `k_max_waiting_input` waits to be sent; false once the
  // receiving end is gone.
  bool send(std::string chunk) {
    // Known before the chunk has room, so the key works while the reader waits.
    if (chunk.find(k_detach_byte) != std::string::npos) {
      detach_typed.store(true);
    }
    std::unique_lock lock(mutex);
    if (waiting_bytes >= k_max_waiting_input) {
      reader_paused = true;
      drained.wait(lock, [&] { return receiver_gone || !reader_paused; });
    }
    if (receiver_gone) {
      return false;
    }
    waiting_bytes += chunk.size();
    chunks.push_back(std::move(chunk));
    return true;
  }

  std::optional<std::string> try_take() {
    std::lock_guard lock(mutex);
    if (chunks.empty()) {
      return std::nullopt;
    }
    std::string chunk = std::move(chunks.front());
    chunks.pop_front();
    waiting_bytes -= chunk.size();
    if (reader_paused && waiting_bytes <= k_resume_reading_at) {
      reader_paused = false;
      drained.notify_one();
    }
    return chunk;
  }

  void drop_receiver() {
    std::lock_guard lock(mutex);
    receiver_gone = true;
    chunks.clear();
    waiting_bytes = 0;
    drained.notify_one();
  }
};

void console_stdin_reader(std::shared_ptr<InputChannel> channel) {
  char buffer[k_chunk_size];
  while (true) {
    const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0 || !channel->send(std::string(buffer, static_cast<std::size_t>(got)))) {
      return;
    }
  }
}

// Console output goes to the terminal as it came; a failed write is not the attachment's end.
void write_console_output(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t wrote = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (wrote <= 0) {
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

// What one read from the server left the relay with.
enum class ServerOutput {
  taken, // a message came (shown, or dropped when it is not Binary)
  none,  // nothing arrived in time
  ended, // a Close or a broken connection: the attachment is over
};

ServerOutput show_output(const WsRead& got) {
  switch (got.kind) {
  case WsReadKind::binary:
    write_console_output(got.bytes);
    return ServerOutput::taken;
  case WsReadKind::other:
    return ServerOutput::taken;
  case WsReadKind::close:
  case WsReadKind::failed:
    return ServerOutput::ended;
  case WsReadKind::timed_out:
    return ServerOutput::none;
  }
  return ServerOutput::none;
}

enum class RelayEnd { detached, send_failed };

struct RelayOutcome {
  RelayEnd end = RelayEnd::detached;
  std::string error;
};

RelayOutcome relay(WebSocket& socket, InputChannel& channel) {
  while (true) {
    if (g_interrupted.exchange(false)) {
      return {};
    }
    // Input normally goes out in the order it was typed. Once sending has held the loop for a
    // read time-out (a server that takes input slowly or not at all), Ctrl-] and SIGINT win
    // over whatever input is still waiting.
    const auto sending_since = std::chrono::steady_clock::now();
    const auto leave_now = [&] {
      return std::chrono::steady_clock::now() - sending_since >= k_read_timeout &&
             (channel.detach_typed.load() || g_interrupted.exchange(false));
    };
    while (auto chunk = channel.try_take()) {
      if (chunk->find(k_detach_byte) != std::string::npos) {
        return {};
      }
      WsSend sent = socket.send_binary(*chunk, k_read_timeout, leave_now);
      if (sent.kind == WsSendKind::stopped) {
        return {};
      }
      if (sent.kind == WsSendKind::failed) {
        return {RelayEnd::send_failed, std::move(sent.error)};
      }
      if (leave_now()) {
        return {};
      }
      // While input keeps coming, what the server sent meanwhile is shown between the sends: a
      // server that echoes stops taking input while its echoes are not read.
      for (ServerOutput got = ServerOutput::taken; got != ServerOutput::none;) {
        got = show_output(socket.read(std::chrono::milliseconds{0}));
        if (got == ServerOutput::ended || leave_now()) {
          return {};
        }
      }
    }
    if (show_output(socket.read(k_read_timeout)) == ServerOutput::ended) {
      return {};
    }
  }
}

} // namespace

std::string console_ws_url(std::string_view given_base, std::string_view url) {
  const std::string trimmed = without_trailing_slashes(given_base);
  const std::string_view base = trimmed;
  std::string rewritten;
  if (base.starts_with("https://")) {
    rewritten = fmt::format("wss://{}", base.substr(8));
  } else if (base.starts_with("http://")) {
    rewritten = fmt::format("ws://{}", base.substr(7));
  } else {
    rewritten = std::string(base);
  }
  return rewritten + std::string(url);
}

Status handle(RunContext& run, const VmConsole& cmd) {
  KELTO_TRY_ASSIGN(vm, run.target());
  KELTO_TRY_ASSIGN(id, find_vm(vm.client, vm.project, cmd.name));
  KELTO_TRY_ASSIGN(answer,
                   api_post(vm.client, vm_path(vm.project, id) + "/console", JsonValue::object()));
  const std::optional<std::string> url = str_at(answer, "/url");
  if (!url) {
    return fail(ErrorKind::failure, "console response missing url");
  }
  if (run.out.json) {
    const JsonValue expires =
        answer.is_object() && answer.contains("expiresIn") ? answer["expiresIn"] : JsonValue();
    emit_result(run.out, {{"expiresIn", expires}, {"id", id}, {"url", *url}});
    return {};
  }

  const std::string ws_url = console_ws_url(vm.client.base_url, *url);
  write_err(run.out, fmt::format("Attaching to the serial console of {} — Ctrl-] to detach.\n",
                                 visible_text(cmd.name)));
  auto connected = WebSocket::connect(ws_url, trusted_roots(run.environment()));
  if (!connected) {
    return fail(ErrorKind::network, fmt::format("console attach failed: {}", connected.error()));
  }
  WebSocket socket = std::move(*connected);

  install_interrupt_handler();
  RawTerminal terminal;
  auto channel = std::make_shared<InputChannel>();
  try {
    std::thread(console_stdin_reader, channel).detach();
  } catch (const std::system_error&) {
    terminal.restore();
    write_stderr("kelto: cannot start the console's input thread\n");
    std::abort();
  }

  const RelayOutcome outcome = relay(socket, *channel);
  if (outcome.end == RelayEnd::send_failed) {
    channel->drop_receiver();
    terminal.restore();
    socket.close();
    return fail(ErrorKind::network, fmt::format("console send failed: {}", outcome.error));
  }
  socket.send_close();
  // The terminal is restored before the detach line, so that the line and whatever the shell
  // prints next start at the left margin.
  channel->drop_receiver();
  terminal.restore();
  write_err(run.out, "\r\nDetached.\n");
  socket.close();
  return {};
}

} // namespace kelto
