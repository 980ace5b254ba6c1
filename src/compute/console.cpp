// `vm console`: attaches the terminal to a VM's serial console over a websocket. The main thread
// relays; a detached thread reads standard input; SIGINT only raises a flag; SIGTERM, SIGHUP and
// SIGQUIT end the attachment as SIGINT does and then the process; a stop gives the terminal back
// to the shell as it was, and a resume takes it again.
#include "compute/console.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cassert>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "compute/handlers.hpp"
#include "compute/vm.hpp"
#include "core/files.hpp"
#include "core/signals.hpp"
#include "core/text.hpp"
#include "core/unblocked_writer.hpp"
#include "core/url.hpp"
#include "platform/websocket.hpp"

namespace kelto {
namespace {

// The byte Ctrl-] sends: the detach key.
constexpr char k_detach_byte = 0x1D;

// How long one websocket read may block, which bounds how late typed input and SIGINT are seen.
constexpr std::chrono::milliseconds k_read_timeout{250};

constexpr std::size_t k_chunk_size = 1024;

// How long one wait for standard output to take more may last before the loop looks again at
// SIGINT, the detach key and the connection: a terminal that draws slowly, or a pager nobody
// pages, must not hold them up.
constexpr std::chrono::milliseconds k_output_slice{50};

// The most console output shown between two looks at the input, so that typed keys go out
// however fast the server's output comes.
constexpr std::size_t k_output_per_pass = std::size_t{16} << 10;

// The most console output held while standard output does not take it: reading the websocket
// stops there, as reading standard input does when that much waits to be sent.
constexpr std::size_t k_max_held_output = std::size_t{1} << 20;

// How long the terminal must stay quiet before the input meant for the console counts as gone.
constexpr std::chrono::milliseconds k_input_quiet{200};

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

// The longest the input meant for the console is thrown away once the attachment ends: a paste of
// many megabytes has arrived from a terminal emulator well within it, yet key auto-repeat or a
// program that keeps feeding the terminal cannot keep a console that was told to end alive for
// ever, and a supervisor that waits ten seconds before it kills still sees the process end by its
// own signal.
constexpr std::chrono::seconds k_discard_limit{5};

// The settings the terminal had before the console, and the ones the console puts on it: raw while
// attached, and reads that never wait while the input meant for the console is thrown away. Each
// is written before `g_our_settings` points to it, so a handler never reads one half-written.
termios g_saved_terminal{};
termios g_raw_settings{};
termios g_discard_settings{};
// What the console has put on the terminal; null while the saved settings are on it.
std::atomic<const termios*> g_our_settings{nullptr};
static_assert(std::atomic<const termios*>::is_always_lock_free);

// The exit signal that asked the attachment to end, 0 while none has. The relay leaves as it does
// on SIGINT, so that the input meant for the console is thrown away with the terminal restored,
// and the signal is raised again once that is done.
std::atomic<int> g_exit_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Ends the process by `signal_number`'s default action, as it would have ended without us.
void end_by_default_action(int signal_number) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(signal_number);
}

extern "C" void console_exit_signal(int signal_number) {
  // The first one decides how the process ends. Later ones change nothing: ending at once would
  // hand the rest of a paste that is still being thrown away to the user's shell.
  int none = 0;
  g_exit_signal.compare_exchange_strong(none, signal_number);
}

// Whether the terminal is ours to set: a process in the background that changed it would only be
// stopped for it.
bool terminal_in_our_hands() {
  const pid_t foreground = tcgetpgrp(STDIN_FILENO);
  return foreground < 0 || foreground == getpgrp();
}

// Puts the console's settings back on the terminal after a stop, in which the shell put its own.
void take_terminal_again() {
  if (const termios* ours = g_our_settings.load(); ours != nullptr && terminal_in_our_hands()) {
    tcsetattr(STDIN_FILENO, TCSANOW, ours);
  }
}

extern "C" void console_continued(int) {
  const int saved_errno = errno;
  take_terminal_again();
  errno = saved_errno;
}

extern "C" void console_stop_asked(int) {
  const int saved_errno = errno;
  // Stopped, the console leaves the terminal to the shell as it found it.
  if (g_our_settings.load() != nullptr && terminal_in_our_hands()) {
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
  }
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction ours {};
  sigaction(SIGTSTP, &stop, &ours);
  sigset_t only{};
  sigemptyset(&only);
  sigaddset(&only, SIGTSTP);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(SIGTSTP); // returns once continued, or at once where nobody could continue a stop
  sigaction(SIGTSTP, &ours, nullptr);
  take_terminal_again();
  errno = saved_errno;
}

// SIGINT, or an exit signal, asked the relay to leave.
bool leave_asked() {
  return g_interrupted.load() || g_exit_signal.load() != 0;
}

// Handles, for as long as this lives, the signals that may come while the terminal is raw (in raw
// mode the keyboard sends none of them, but a closing terminal, `kill`, a supervisor or job control
// does): an exit signal is noted in `g_exit_signal` instead of ending the process with the
// terminal raw, a stop puts the saved settings back first, and a resume puts the console's back.
// The dispositions the caller had come back when it goes.
class TerminalSignals {
public:
  TerminalSignals() {
    for (std::size_t i = 0; i < k_handled.size(); ++i) {
      struct sigaction action {};
      action.sa_handler = k_handled[i].handler;
      sigemptyset(&action.sa_mask);
      // Reads of standard input and of the socket resume; the relay loop notices the flag.
      action.sa_flags = SA_RESTART;
      sigaction(k_handled[i].signal_number, nullptr, &previous_[i]);
      // A signal the caller chose to ignore (nohup, a shell without job control) stays ignored.
      if (previous_[i].sa_handler != SIG_IGN) {
        sigaction(k_handled[i].signal_number, &action, nullptr);
      }
    }
  }
  ~TerminalSignals() {
    for (std::size_t i = 0; i < k_handled.size(); ++i) {
      sigaction(k_handled[i].signal_number, &previous_[i], nullptr);
    }
  }
  TerminalSignals(const TerminalSignals&) = delete;
  TerminalSignals& operator=(const TerminalSignals&) = delete;

private:
  struct Handled {
    int signal_number;
    void (*handler)(int);
  };
  static constexpr std::array k_handled{
      Handled{SIGTERM, console_exit_signal}, Handled{SIGHUP, console_exit_signal},
      Handled{SIGQUIT, console_exit_signal}, Handled{SIGTSTP, console_stop_asked},
      Handled{SIGCONT, console_continued},
  };

  std::array<struct sigaction, k_handled.size()> previous_{};
};

// Standard input in raw mode for as long as this lives, when it is a terminal; the saved settings
// come back on every way out of the attachment.
class RawTerminal {
public:
  RawTerminal() {
    termios current{};
    if (isatty(STDIN_FILENO) == 0 || tcgetattr(STDIN_FILENO, &current) != 0) {
      return;
    }
    g_saved_terminal = current;
    g_raw_settings = current;
    cfmakeraw(&g_raw_settings);
    g_discard_settings = g_raw_settings;
    // Reads return at once with what is there, so none of them blocks, and the reader thread's
    // next read sees the end of its input.
    g_discard_settings.c_cc[VMIN] = 0;
    g_discard_settings.c_cc[VTIME] = 0;
    raw_ = true;
    put(&g_raw_settings);
  }
  ~RawTerminal() { restore(); }
  RawTerminal(const RawTerminal&) = delete;
  RawTerminal& operator=(const RawTerminal&) = delete;

  // Throws away the input still meant for the console, then puts the settings back. Input the
  // console did not send would otherwise be read by whatever reads the terminal next: the user's
  // shell, which would run a paste meant for the VM.
  void restore() {
    if (!raw_) {
      return;
    }
    put(&g_discard_settings);
    discard_input();
    // First, so that a resume from here on leaves the saved settings alone.
    g_our_settings.store(nullptr);
    tcsetattr(STDIN_FILENO, TCSANOW, &g_saved_terminal);
    raw_ = false;
  }

private:
  static void put(const termios* settings) {
    g_our_settings.store(settings);
    tcsetattr(STDIN_FILENO, TCSANOW, settings);
  }

  // Reads and drops what the terminal holds until it has been quiet for `k_input_quiet` (a paste
  // larger than the console took is still arriving from the terminal emulator), or for at most
  // `k_discard_limit`.
  static void discard_input() {
    const auto deadline = std::chrono::steady_clock::now() + k_discard_limit;
    char scratch[4096];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        break;
      }
      pollfd input{.fd = STDIN_FILENO, .events = POLLIN, .revents = 0};
      const int ready = ::poll(&input, 1, static_cast<int>(std::min(left, k_input_quiet).count()));
      if (ready < 0 && errno == EINTR) {
        continue;
      }
      if (ready <= 0 || (input.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
        break;
      }
      if (::read(STDIN_FILENO, scratch, sizeof scratch) < 0 && errno != EINTR && errno != EAGAIN) {
        break;
      }
    }
    tcflush(STDIN_FILENO, TCIFLUSH);
  }

  bool raw_ = false;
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
    // A description left non-blocking by another program is waited on: only the real end of the
    // input, or a failure, ends the reading.
    const ssize_t got = read_some(STDIN_FILENO, buffer, sizeof buffer);
    if (got <= 0 || !channel->send(std::string(buffer, static_cast<std::size_t>(got)))) {
      return;
    }
  }
}

// Console output on its way to standard output, which may take it slowly or not at all; no write
// to it ever blocks the relay. What it has not taken yet is held here, up to `k_max_held_output`.
class PendingOutput {
public:
  explicit PendingOutput(int fd) : fd_(fd), writer_(fd) {}

  // Nothing is held: standard output has taken all of it, though perhaps not written it yet.
  bool empty() const { return messages_.empty(); }

  // Standard output's reader has gone (a write failed as `means_reader_gone` says, or the last
  // look found it gone): nothing will be shown again.
  bool reader_gone() const { return reader_gone_; }

  // Asks standard output, without writing, whether its reader has gone; at most once a read
  // time-out, so a quiet console learns it as soon as a busy one whose writes fail.
  void look_for_reader() {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_look_ >= k_read_timeout) {
      last_look_ = now;
      reader_gone_ = reader_gone_ || output_reader_gone(fd_) != 0;
    }
  }

  // Waits at most `wait` for what standard output took to be written; false while some waits.
  bool written(std::chrono::milliseconds wait) { return writer_.written(wait); }

  // Held as much as reading further would be allowed: the websocket is left unread until
  // standard output takes some of it.
  bool full() const { return held_ >= k_max_held_output; }

  void hold(std::string message) {
    if (!message.empty()) {
      held_ += message.size();
      messages_.push_back(std::move(message));
    }
  }

  // Writes up to `k_output_per_pass` of what is held, waiting at most `wait` for standard output
  // to take more; false when it took nothing in that time. A failed write drops what is held; only
  // one that failed because the reader has gone ends the attachment, which `reader_gone` tells.
  bool show_some(std::chrono::milliseconds wait) {
    bool took = false;
    for (std::size_t budget = k_output_per_pass; !empty() && budget > 0;) {
      const std::string_view front = std::string_view(messages_.front()).substr(shown_);
      const std::ptrdiff_t wrote =
          writer_.write_some(front.substr(0, budget), took ? std::chrono::milliseconds{0} : wait);
      if (wrote < 0) {
        reader_gone_ = means_reader_gone(errno);
        messages_.clear();
        held_ = 0;
        shown_ = 0;
        return true;
      }
      if (wrote == 0) {
        return took; // no room yet, or SIGINT, which the loop looks at first
      }
      const auto taken = static_cast<std::size_t>(wrote);
      shown_ += taken;
      held_ -= taken;
      budget -= taken;
      took = true;
      if (shown_ == messages_.front().size()) {
        messages_.pop_front();
        shown_ = 0;
      }
    }
    return took;
  }

private:
  int fd_;
  UnblockedWriter writer_;
  std::deque<std::string> messages_;
  std::size_t shown_ = 0; // of the front message
  std::size_t held_ = 0;
  bool reader_gone_ = false;
  std::chrono::steady_clock::time_point last_look_{};
};

enum class RelayEnd {
  detached,     // SIGINT, an exit signal, the detach key, or standard output's reader gone
  server_ended, // a Close or a broken connection
  send_failed,
};

struct RelayOutcome {
  RelayEnd end = RelayEnd::detached;
  std::string error;
};

// One pass does a little of each direction, so neither waits on the other: the server may stop
// taking input while its output is not read, and a flood of output must not hold up typed keys.
RelayOutcome relay(WebSocket& socket, InputChannel& channel, PendingOutput& output) {
  auto send_started = std::chrono::steady_clock::now();
  while (true) {
    output.look_for_reader();
    if (leave_asked() || output.reader_gone()) {
      // Nobody will see the console any more, typed input or not: a script that piped it into
      // `head` must not wait for ever, even while the VM prints nothing.
      return {};
    }
    const WsSendKind sending = socket.send_state().kind;
    if (sending == WsSendKind::failed) {
      return {RelayEnd::send_failed, socket.send_state().error};
    }
    if (sending == WsSendKind::idle) {
      if (auto chunk = channel.try_take()) {
        if (chunk->find(k_detach_byte) != std::string::npos) {
          return {};
        }
        send_started = std::chrono::steady_clock::now();
        [[maybe_unused]] const bool started = socket.send_or_drop(std::move(*chunk));
        assert(started); // the send state was idle
      }
    } else if (channel.detach_typed.load() &&
               std::chrono::steady_clock::now() - send_started >= k_read_timeout) {
      // Input normally goes out in the order it was typed. Once a send has held it back for a
      // read time-out (a server that takes input slowly or not at all), Ctrl-] wins over whatever
      // input is still waiting.
      return {};
    }
    // A server whose output we have not shown may well have stopped reading until we take more:
    // that time is no stall of the server's.
    socket.set_output_held(!output.empty());
    std::chrono::milliseconds read_wait = k_read_timeout;
    if (!output.empty()) {
      output.show_some(k_output_slice);
      if (output.reader_gone()) {
        return {};
      }
      if (output.full()) {
        socket.poll();
        if (socket.peer_closed()) {
          return {RelayEnd::server_ended};
        }
        continue;
      }
      // Reading goes on behind the held output, so that a Close, a ping or a broken connection
      // is seen while nobody takes the output.
      read_wait = std::chrono::milliseconds{0};
    }
    WsRead got = socket.read(read_wait);
    switch (got.kind) {
    case WsReadKind::binary:
      output.hold(std::move(got.bytes));
      break;
    case WsReadKind::close:
    case WsReadKind::failed:
      // A send that failed cuts the connection, which ends the read too; the send says why.
      if (const WsSend send = socket.send_state(); send.kind == WsSendKind::failed) {
        return {RelayEnd::send_failed, send.error};
      }
      return {RelayEnd::server_ended};
    case WsReadKind::other:
    case WsReadKind::timed_out:
      break;
    }
  }
}

// Shows everything the server sent before it ended, waiting as long as standard output needs, as
// `cat` would. Only a request to leave ends it sooner (what is not shown yet is dropped: the user
// asked to go), or a write that fails (nobody reads it any more).
void show_last_output(PendingOutput& output, const InputChannel& channel) {
  while (!leave_asked() && !channel.detach_typed.load()) {
    if (!output.empty()) {
      output.show_some(k_output_slice);
    } else if (output.written(k_output_slice)) {
      return;
    }
  }
}

// Writes the line that ends the attachment on the run's standard error without blocking: a
// terminal that stopped drawing, or a pipe nobody reads, gets it only if it has room soon.
void write_closing_line(const OutputContext& out, std::string_view line) {
  const int fd = fileno(out.streams.err);
  if (fd < 0) {
    write_err(out, line); // a stream in memory, which never blocks
    return;
  }
  std::fflush(out.streams.err);
  UnblockedWriter writer(fd);
  while (!line.empty()) {
    const std::ptrdiff_t wrote = writer.write_some(line, k_read_timeout);
    if (wrote <= 0) {
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(wrote));
  }
  writer.written(k_read_timeout);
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
  auto connected = WebSocket::connect(ws_url, run.roots());
  if (!connected) {
    return fail(ErrorKind::network, fmt::format("console attach failed: {}", connected.error()));
  }
  WebSocket socket = std::move(*connected);

  install_interrupt_handler();
  std::optional<TerminalSignals> signals;
  if (isatty(STDIN_FILENO) != 0) {
    signals.emplace();
  }
  RawTerminal terminal;
  auto channel = std::make_shared<InputChannel>();
  std::optional<PendingOutput> output;
  {
    // The threads started here keep these blocked for good, so the handlers run on this thread
    // alone, and none can still be noting a signal once they are gone and the note is read.
    const BlockedSignals for_new_threads{SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGCONT};
    try {
      std::thread(console_stdin_reader, channel).detach();
    } catch (const std::system_error&) {
      terminal.restore();
      write_stderr("kelto: cannot start the console's input thread\n");
      std::abort();
    }
    output.emplace(STDOUT_FILENO);
  }

  const RelayOutcome outcome = relay(socket, *channel, *output);
  if (outcome.end == RelayEnd::server_ended) {
    show_last_output(*output, *channel);
  }
  if (outcome.end != RelayEnd::send_failed) {
    socket.send_close();
  }
  channel->drop_receiver();
  // Exit signals that come while the input is thrown away are still noted, and the first one
  // ends the process however the attachment ended.
  terminal.restore();
  socket.close();
  // The handlers go before their note is read: an exit signal noted after the read would never be
  // acted on. From here on, one ends the process by itself.
  signals.reset();
  if (const int signal_number = g_exit_signal.load(); signal_number != 0) {
    end_by_default_action(signal_number);
  }
  // The terminal is restored before the closing line, so that the line and whatever the shell
  // prints next start at the left margin, whatever the console's output left on the last line.
  if (outcome.end == RelayEnd::send_failed) {
    write_closing_line(run.out, "\r\n");
    return fail(ErrorKind::network, fmt::format("console send failed: {}", outcome.error));
  }
  write_closing_line(run.out, "\r\nDetached.\n");
  return {};
}

} // namespace kelto
