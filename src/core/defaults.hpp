#pragma once
// Every compiled-in value in one place, so a deployment changes them here and nowhere else (the
// version comes from project(VERSION) through the generated version.hpp). The `.example` names are
// reserved: a build that was never configured can never send a user's token to a stranger's server.

#include "version.hpp"

#include <string_view>

namespace kelto {

inline constexpr std::string_view k_default_api_base = "https://api.kelto.example";
inline constexpr std::string_view k_registry_host = "registry.kelto.example";
inline constexpr std::string_view k_cli_download_base = "https://get.kelto.example";
inline constexpr std::string_view k_cli_download_host = "get.kelto.example";
inline constexpr std::string_view k_package_base =
    "https://pkg.kelto.example/api/packages/kelto/generic/kelto-cli";

} // namespace kelto
