#include "core/files.hpp"

#include <fstream>
#include <sstream>

#include "core/text.hpp"

namespace kelto {

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad() || !is_valid_utf8(text.view())) {
    return std::nullopt;
  }
  return std::move(text).str();
}

} // namespace kelto
