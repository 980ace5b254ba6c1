#pragma once
// Self-upgrade: the published version, the verified download of a build and its installation
// over the running executable.

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/transport_rules.hpp"
#include "run/run_context.hpp"

namespace kelto {

// The largest build a download accepts; a longer body is refused once the limit is crossed.
inline constexpr std::size_t k_max_build_bytes = std::size_t{256} << 20;

// The largest checksum file accepted: it is one line of a digest and a file name.
inline constexpr std::size_t k_max_checksum_bytes = std::size_t{64} << 10;

struct Semver {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  auto operator<=>(const Semver&) const = default;
};

// `text` read as MAJOR.MINOR.PATCH after trimming, one leading "v" and any "-" or "+" suffix.
std::optional<Semver> parse_semver(std::string_view text);

// The digest a published checksum file `text` names: its first word ("HEX  asset" or a bare HEX),
// lower-cased, when it is 64 characters long.
std::optional<std::string> published_sha256(std::string_view text);

// The CLI download base: KELTO_CLI_BASE in the environment of `run` when set and UTF-8, else the
// compiled default; no trailing "/".
std::string cli_base(const RunContext& run);

// The package base: KELTO_PKG_BASE on the same terms, else the compiled default.
std::string pkg_base(const RunContext& run);

// The name of this build's published asset, "kelto-{target triple}", or none on a platform
// without published builds.
std::optional<std::string> asset_name();

// The version text published at `base`/version, trimmed, fetched trusting `roots`; the error is
// the message to show.
TextResult<std::string> fetch_latest_version(std::string_view base, const TrustedRoots& roots);

// The bytes of `asset` of `version` under `base`, checked against its published SHA-256 and
// refused when empty or not a program of this build's platform; nothing is written to disk. The
// version enters the download path as one escaped segment. The downloads trust `roots`.
TextResult<std::string> download_verified(std::string_view base, std::string_view version,
                                          std::string_view asset, const TrustedRoots& roots);

// Replaces `target` with `bytes` in one rename, keeping its mode (a new file is executable less
// the umask), so a reader sees the old or the new file and never a partial one. The error names the
// failed step; the temporary file is removed whichever step failed.
TextResult<void> install_binary(const std::filesystem::path& target, std::string_view bytes);

// A copy of the executable installed as the credential helper, which an upgrade refreshes.
struct HelperCopy {
  std::filesystem::path path;
  // Why it could not be replaced, when it could not: it is then still the old build.
  std::optional<std::string> failure;
};

// Replaces a regular file "docker-credential-kelto" beside `executable` with `bytes`; none when
// there is no such file or it is a symbolic link.
std::optional<HelperCopy> refresh_helper_copy(const std::filesystem::path& executable,
                                              std::string_view bytes);

// The install failure `message` for `executable` with the hint to re-run with sudo or reinstall.
CliError install_failure_error(const std::filesystem::path& executable, std::string_view message);

} // namespace kelto
