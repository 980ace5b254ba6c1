#pragma once
// The serial console of a VM: the websocket address the console answer leads to. The attachment
// itself is the `vm console` handler in console.cpp.

#include <string>
#include <string_view>

namespace kelto {

// The websocket URL for the console path `url` under the API base `base`: trailing slashes of the
// base dropped, https becoming wss and http becoming ws (any other base stays as it is).
std::string console_ws_url(std::string_view base, std::string_view url);

} // namespace kelto
