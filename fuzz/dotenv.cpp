// `app secrets import` reads a .env file from standard input; every line shape must be safe and no
// pair may carry a line break into a secret's key.
#include "apps/secrets.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto;
  for (const auto& [key, value] : dotenv_pairs(fuzz::text_of(data, size))) {
    fuzz::require(key.find('\n') == std::string::npos, "keys hold no line feed");
    fuzz::require(value.find('\n') == std::string::npos, "values hold no line feed");
  }
  return 0;
}
