// app.toml comes from the working directory, which may be an untrusted repository: the loader must
// never crash, and whatever it accepts must survive the writer and load back unchanged.
#include "fuzz.hpp"
#include "manifest/manifest.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto;
  const auto manifest = load_app_toml_text(fuzz::text_of(data, size));
  if (!manifest) {
    return 0;
  }
  const auto text = write_app_toml(*manifest);
  if (!text) {
    return 0; // text that is not valid UTF-8 is refused by the writer, by design
  }
  const auto again = load_app_toml_text(*text);
  fuzz::require(again.has_value(), "written app.toml loads again");
  fuzz::require(*again == *manifest, "written app.toml loads back unchanged");
  return 0;
}
