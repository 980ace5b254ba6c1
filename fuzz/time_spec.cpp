// --since, --until and --context take any text the user or a script passes; reading them must never
// crash or overflow, and a written instant must read back as itself.
#include "logs/time_spec.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto;
  const std::string_view text = fuzz::text_of(data, size);
  constexpr std::int64_t k_now = 1'700'000'000 * k_nanos_per_second;
  (void)parse_time_spec(text, k_now);
  (void)parse_log_time(text, k_now);
  if (const auto instant = parse_rfc3339(text)) {
    const std::string written = format_rfc3339_ms(*instant);
    if (const auto again = parse_rfc3339(written)) {
      fuzz::require(*instant - *again >= 0 && *instant - *again < 1'000'000,
                    "a written instant reads back to the same millisecond");
    }
  }
  return 0;
}
