// The `link` reply header of the log feed is read for its cursor; any header value must be safe.
#include "fuzz.hpp"
#include "platform/api_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto;
  const std::string_view text = fuzz::text_of(data, size);
  if (const auto cursor = cursor_from_link(text)) {
    fuzz::require(cursor->size() <= text.size(), "the cursor comes from the header");
  }
  return 0;
}
