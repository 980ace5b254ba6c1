#pragma once
// The simulator's serial consoles: a small websocket listener on 127.0.0.1 with its own threads.
// The console route registers a session and redirects the client's websocket request here.

#include <chrono>
#include <cstddef>
#include <string>

#include "core/json.hpp"

namespace kelto::sim {

// What a console session does: send `banner` when the client attaches, echo every input message,
// and close the connection once the input so far contains `close_on` (never when empty). Two
// broken servers: `keep_open` sends the Close frame but keeps the TCP connection open without
// reading; `stop_reading` reads nothing after the banner and, when `close_after` is set, sends a
// bare Close frame that long after it. A slow one waits `read_delay` before each read. A `flood`
// sends output without end, as a VM running `yes` does, and reads (without echoing) the input
// beside it. After the banner, `numbered_lines` lines "00000000" up, nine bytes each, come in
// messages of up to 64 KiB.
struct ConsoleScript {
  std::string banner;
  std::size_t numbered_lines = 0;
  std::string close_on;
  bool keep_open = false;
  bool stop_reading = false;
  std::chrono::milliseconds read_delay{0};
  std::chrono::milliseconds close_after{0};
  bool flood = false;
};

// How much of a session's input is kept to be shown; a flood is only counted beyond it.
inline constexpr std::size_t k_kept_input = std::size_t{1} << 20;

// The listener's port, starting it on first use; -1 when it cannot listen.
int console_listener_port();

// Registers a session following `script`; the token names it in the websocket path
// "/session/TOKEN".
std::string open_console_session(ConsoleScript script);

// Every session a client attached to, in the order they attached: its `session` token, the first
// `k_kept_input` bytes it `received`, how many it received in all (`received_bytes`) and whether
// its connection has `ended`.
JsonValue console_inputs();

} // namespace kelto::sim
