#pragma once
// The instance sizes the platform offers. An app's spec names one and `app sizes` lists them, so
// the catalog sits below both.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

namespace kelto {

// One size an app may run at.
struct SizePreset {
  std::string_view name;
  std::int64_t cpu_millis = 0; // thousandths of a virtual CPU
  std::int64_t memory_mb = 0;
};

// The sizes the platform offers, smallest first.
std::span<const SizePreset> size_catalog();

// The (`cpu_millis`, `memory_mb`) of the catalog row named exactly `name`; (0, 0) without a name
// or for a name that is not in the catalog.
std::pair<std::int64_t, std::int64_t> size_preset(std::optional<std::string_view> name);

} // namespace kelto
