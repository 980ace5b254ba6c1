// credentials.json may be edited or damaged by hand: a record the reader accepts must be written
// back byte for byte in the same form it reads.
#include "platform/credentials.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto;
  const auto credentials = parse_credentials(fuzz::text_of(data, size));
  if (!credentials) {
    return 0;
  }
  const auto again = parse_credentials(credentials_json(*credentials));
  fuzz::require(again.has_value(), "saved credentials read again");
  fuzz::require(again->session_token == credentials->session_token &&
                    again->refresh_token == credentials->refresh_token &&
                    again->api_base == credentials->api_base &&
                    again->account == credentials->account,
                "saved credentials read back unchanged");
  (void)jwt_exp(credentials->session_token);
  return 0;
}
