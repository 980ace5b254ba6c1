// The self-upgrade reads two files from the download server: the published version and the
// checksum of a build. Any body must be safe to read, and what is accepted must be well formed.
#include <cctype>

#include <fmt/format.h>

#include "fuzz.hpp"
#include "meta/upgrade.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto;
  const std::string_view text = fuzz::text_of(data, size);
  if (const auto version = parse_semver(text)) {
    const auto again =
        parse_semver(fmt::format("{}.{}.{}", version->major, version->minor, version->patch));
    fuzz::require(again == version, "an accepted version reads back as itself");
  }
  if (const auto digest = published_sha256(text)) {
    fuzz::require(digest->size() == 64, "a digest has 64 characters");
    for (const char c : *digest) {
      fuzz::require(std::isspace(static_cast<unsigned char>(c)) == 0 &&
                        std::isupper(static_cast<unsigned char>(c)) == 0,
                    "a digest is one lower-case word");
    }
  }
  return 0;
}
