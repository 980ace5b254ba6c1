#pragma once
// libcurl's options for one exchange, and the callbacks that collect the answer (its header
// block, its body within the size bound) and read a body from a file.

#include <expected>

#include "platform/http.hpp"

namespace kelto {

struct Exchange;

// Sets every option of `exchange`'s request on its handle.
std::expected<void, TransportError> set_options(Exchange& exchange);

} // namespace kelto
