/*
 * Holds the fixed table of instance sizes and looks a size up by its exact name.
 */
#include "platform/size_catalog.hpp"

#include <array>

namespace kelto {
namespace {

constexpr std::array<SizePreset, 6> k_size_catalog{{
    {"nano-1", 100, 128},
    {"small-1", 250, 256},
    {"small-2", 500, 512},
    {"medium-1", 1000, 1024},
    {"medium-2", 2000, 2048},
    {"large-1", 4000, 4096},
}};

} // namespace

std::span<const SizePreset> size_catalog() {
  return k_size_catalog;
}

std::pair<std::int64_t, std::int64_t> size_preset(std::optional<std::string_view> name) {
  if (!name) {
    return {0, 0};
  }
  // The match is exact and case-sensitive, so "Small-2" yields (0, 0), the same as no name.
  for (const SizePreset& preset : k_size_catalog) {
    if (preset.name == *name) {
      return {preset.cpu_millis, preset.memory_mb};
    }
  }
  return {0, 0};
}

} // namespace kelto
