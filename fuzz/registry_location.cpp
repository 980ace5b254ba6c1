// The registry answers an upload start with a Location of its choosing; whatever it says, the
// completion request must stay on the registry's own origin, where the token may go.
#include "fuzz.hpp"
#include "platform/registry.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto;
  constexpr std::string_view k_base = "https://registry.example.com:5000";
  const auto url = upload_completion_url(k_base, fuzz::text_of(data, size), "sha256:00");
  if (url) {
    // The completion starts with the registry's origin as written, then the path; the digest
    // ends the query, where nothing (a fragment) can keep it from being sent.
    const std::string_view got = *url;
    fuzz::require(got.starts_with(k_base) && got.size() > k_base.size() &&
                      got[k_base.size()] == '/',
                  "completion stays on the origin");
    fuzz::require(got.ends_with("digest=sha256%3A00") && got.find('#') == std::string_view::npos,
                  "the digest is sent in the query");
  }
  return 0;
}
