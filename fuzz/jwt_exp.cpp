// Session tokens come from the server and from the saved file; reading their expiry must never
// crash, whatever the token holds.
#include "fuzz.hpp"
#include "platform/credentials.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto;
  const std::string_view text = fuzz::text_of(data, size);
  (void)jwt_exp(text);
  if (const auto bytes = base64url_decode(text)) {
    fuzz::require(bytes->size() <= text.size(), "decoded bytes are fewer than the text");
  }
  return 0;
}
