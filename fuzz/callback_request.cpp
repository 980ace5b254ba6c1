// The sign-in callback listens on a loopback port that any local program can reach: the request
// parse and the page built from it must hold up against any bytes.
#include "auth/browser_login.hpp"
#include "core/text.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto;
  const CallbackValues values = parse_callback_request(fuzz::text_of(data, size));
  for (const auto* value : {&values.token, &values.refresh, &values.account, &values.error}) {
    fuzz::require(!*value || is_valid_utf8(**value), "callback values are valid UTF-8");
  }
  const std::string reply = callback_reply(callback_paragraph(values));
  fuzz::require(reply.find("<script") == std::string::npos, "the page never carries a script");
  return 0;
}
