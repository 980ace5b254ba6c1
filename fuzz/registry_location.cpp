// The registry answers an upload start with a Location of its choosing; whatever it says, the
// completion request must stay on the registry's own origin, where the token may go.
#include "core/text.hpp"
#include "fuzz.hpp"
#include "platform/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto;
  constexpr std::string_view k_base = "https://registry.example.com:5000";
  const auto url = upload_completion_url(k_base, fuzz::text_of(data, size), "sha256:00");
  if (url) {
    // Scheme and host compare without regard to case; what follows the port starts the path or
    // the query.
    const std::string_view got = *url;
    fuzz::require(got.size() > k_base.size() &&
                      equals_ignore_ascii_case(got.substr(0, k_base.size()), k_base) &&
                      (got[k_base.size()] == '/' || got[k_base.size()] == '?'),
                  "completion stays on the origin");
  }
  return 0;
}
