#pragma once
// How much of what went out on a TCP connection its peer has taken, as the kernel counts it. A file
// of its own because the kernel's header for this clashes with the C library's, which the
// websocket code includes.

#include <cstdint>
#include <optional>

namespace kelto {

// The bytes the peer of the TCP socket `fd` has acknowledged so far; none when the kernel does not
// say (an older kernel, or not a TCP socket).
std::optional<std::uint64_t> tcp_bytes_acked(int fd);

} // namespace kelto
