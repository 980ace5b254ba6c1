// The sign-in callback's query arrives from whatever connects to the loopback port: decoding must
// never crash and always yield valid UTF-8.
#include "core/text.hpp"
#include "core/url.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto;
  const std::string_view text = fuzz::text_of(data, size);
  const std::string decoded = url_decode(text);
  fuzz::require(is_valid_utf8(decoded), "decoded text is valid UTF-8");
  if (is_valid_utf8(text)) {
    fuzz::require(url_decode(urlencode(text)) == text, "decoding undoes encoding");
  }
  fuzz::require(visible_text(decoded).find('\x1b') == std::string::npos,
                "visible text holds no escape character");
  return 0;
}
