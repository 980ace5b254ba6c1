#include "meta/upgrade.hpp"

#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "cli/output.hpp"
#include "core/decimal.hpp"
#include "core/defaults.hpp"
#include "core/files.hpp"
#include "core/sha256.hpp"
#include "core/signals.hpp"
#include "core/system.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "meta/handlers.hpp"
#include "platform/api_client.hpp"
#include "platform/api_path.hpp"
#include "platform/http.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// The build's own platform: the target triple of its published asset and the ELF machine of its
// executables; on platforms without published builds, none.
#if defined(__linux__) && defined(__x86_64__)
constexpr std::optional<std::string_view> k_target_triple = "x86_64-unknown-linux-musl";
constexpr std::uint16_t k_elf_machine = EM_X86_64;
#elif defined(__linux__) && defined(__aarch64__)
constexpr std::optional<std::string_view> k_target_triple = "aarch64-unknown-linux-musl";
constexpr std::uint16_t k_elf_machine = EM_AARCH64;
#else
constexpr std::optional<std::string_view> k_target_triple = std::nullopt;
constexpr std::uint16_t k_elf_machine = EM_NONE;
#endif

// Whether `bytes` start as a program this build's platform runs: a 64-bit ELF executable (static,
// dynamic or position-independent) of its byte order and machine. A cheap guard against a
// published error page, archive or other platform's build whose checksum matches.
bool runs_here(std::string_view bytes) {
  Elf64_Ehdr header{};
  if (bytes.size() < sizeof(header)) {
    return false;
  }
  std::memcpy(&header, bytes.data(), sizeof(header));
  constexpr unsigned char k_byte_order =
      std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  return std::memcmp(header.e_ident, ELFMAG, SELFMAG) == 0 &&
         header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_ident[EI_DATA] == k_byte_order &&
         (header.e_type == ET_EXEC || header.e_type == ET_DYN) && header.e_machine == k_elf_machine;
}

std::optional<std::uint64_t> parse_digits(std::string_view text) {
  // Digits only: the shared reader would also take a sign.
  if (text.empty() || text.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  return parse_u64(text);
}

// At most `limit` characters of `text` in double quotes, with quotes, backslashes and control
// characters escaped, so an odd answer is shown unambiguously.
std::string quoted_start(std::string_view text, std::size_t limit) {
  return quoted_text(first_chars(text, limit));
}

// One GET of `url` for a build or its checksum: five minutes, a body of at most `max_body` bytes.
TextResult<HttpResponse> http_download(const std::string& url, std::size_t max_body,
                                       const TrustedRoots& roots) {
  auto reply = http_send({.url = url, .timeout = 300s, .max_body = max_body, .roots = roots});
  if (!reply) {
    return std::unexpected(fmt::format("download failed ({}): {}", url, reply.error().text));
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(fmt::format("download failed ({}): HTTP {}", url, reply->status));
  }
  return std::move(*reply);
}

// The version `--version` asks for: trimmed, without its leading "v"s. A text that holds nothing
// more would name no release, and its download path an empty segment.
Result<std::string> version_option(std::string_view text) {
  std::string_view version = trim(text);
  while (version.starts_with('v')) {
    // White space after the "v" ("v 1.2.3") would otherwise become part of the download path.
    version = trim(version.substr(1));
  }
  if (version.empty()) {
    return fail(ErrorKind::usage, fmt::format("--version needs a version such as {}, not {}",
                                              k_version, quoted_text(text)));
  }
  return std::string(version);
}

} // namespace

std::optional<Semver> parse_semver(std::string_view text) {
  text = trim(text);
  if (text.starts_with('v')) {
    text.remove_prefix(1);
  }
  text = text.substr(0, text.find_first_of("-+"));
  std::array<std::uint64_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::size_t dot = text.find('.');
    if ((i < 2) == (dot == std::string_view::npos)) {
      return std::nullopt;
    }
    const auto part = parse_digits(text.substr(0, dot));
    if (!part) {
      return std::nullopt;
    }
    parts[i] = *part;
    text = dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  }
  return Semver{parts[0], parts[1], parts[2]};
}

std::optional<std::string> published_sha256(std::string_view text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n\f\v");
  if (start == std::string_view::npos) {
    return std::nullopt;
  }
  const std::string_view word =
      text.substr(start, text.find_first_of(" \t\r\n\f\v", start) - start);
  if (word.size() != 64) {
    return std::nullopt;
  }
  std::string digest(word);
  for (char& c : digest) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return digest;
}

std::string cli_base(const RunContext& run) {
  return base_url_or(run.env("KELTO_CLI_BASE"), k_cli_download_base);
}

std::string pkg_base(const RunContext& run) {
  return base_url_or(run.env("KELTO_PKG_BASE"), k_package_base);
}

std::optional<std::string> asset_name() {
  if (!k_target_triple) {
    return std::nullopt;
  }
  return fmt::format("kelto-{}", *k_target_triple);
}

TextResult<std::string> fetch_latest_version(std::string_view base, const TrustedRoots& roots) {
  const std::string url = fmt::format("{}/version", base);
  auto reply = http_send({.url = url, .timeout = 15s, .roots = roots});
  if (!reply) {
    return std::unexpected(fmt::format("could not reach {}: {}", url, reply.error().text));
  }
  if (reply->status < 200 || reply->status > 299) {
    return std::unexpected(fmt::format("{} returned HTTP {}", url, reply->status));
  }
  if (reply->body_error) {
    return std::unexpected(fmt::format("bad response from {}: {}", url, *reply->body_error));
  }
  const std::string body = body_text(*reply);
  const std::string_view version = trim(body);
  if (!parse_semver(version)) {
    return std::unexpected(
        fmt::format("{} did not return a semver (got {})", url, quoted_start(version, 40)));
  }
  return std::string(version);
}

TextResult<std::string> download_verified(std::string_view base, std::string_view version,
                                          std::string_view asset, const TrustedRoots& roots) {
  // The version comes from a server (or the command line): as one escaped segment it cannot name
  // another path, and a "/" or a ".." in it stays part of the version.
  const std::string url = fmt::format("{}/{}/{}", base, path_segment(version), path_segment(asset));
  auto sums = http_download(url + ".sha256", k_max_checksum_bytes, roots);
  if (!sums) {
    return std::unexpected(std::move(sums).error());
  }
  if (sums->body_error) {
    return std::unexpected(fmt::format("bad checksum response: {}", *sums->body_error));
  }
  const auto expected = published_sha256(body_text(*sums));
  if (!expected) {
    return std::unexpected(fmt::format("published checksum for {} is not a sha256", asset));
  }
  auto build = http_download(url, k_max_build_bytes, roots);
  if (!build) {
    return std::unexpected(std::move(build).error());
  }
  if (build->body_error) {
    return std::unexpected(fmt::format("download failed: {}", *build->body_error));
  }
  if (build->body.empty()) {
    return std::unexpected(fmt::format("published build {} is empty — refusing to install", asset));
  }
  const std::string actual = sha256_hex(build->body);
  if (actual != *expected) {
    return std::unexpected(fmt::format("checksum mismatch for {} (want {}, got {}) — refusing to "
                                       "install",
                                       asset, *expected, actual));
  }
  if (!runs_here(build->body)) {
    return std::unexpected(
        fmt::format("published build {} is not a {}-{} executable — refusing to install", asset,
                    k_build_os, k_build_arch));
  }
  return std::move(build->body);
}

TextResult<void> install_binary(const std::filesystem::path& target, std::string_view bytes) {
  if (!target.has_parent_path()) {
    return std::unexpected("cannot determine install directory");
  }
  // The atomic writer creates a unique temporary file beside the target, syncs it and renames it
  // over the target; on any failure it removes the temporary file. A binary that is not yet there
  // is made executable for everyone the umask allows.
  auto written = write_file_atomic_steps(target, bytes, {.created = 0777});
  if (written) {
    return {};
  }
  const AtomicWriteFailure& failure = written.error();
  switch (failure.step) {
  case AtomicWriteFailure::Step::link:
    return std::unexpected(failure.message());
  case AtomicWriteFailure::Step::write:
    return std::unexpected(
        fmt::format("could not write to {}: {}", path_text(failure.file), failure.text));
  case AtomicWriteFailure::Step::set_mode:
    return std::unexpected(
        fmt::format("could not make the new binary executable: {}", failure.text));
  case AtomicWriteFailure::Step::rename:
    break;
  }
  return std::unexpected(fmt::format("could not install the new binary at {}: {}",
                                     path_text(failure.file), failure.text));
}

std::optional<HelperCopy> refresh_helper_copy(const std::filesystem::path& executable,
                                              std::string_view bytes) {
  if (!executable.has_parent_path()) {
    return std::nullopt;
  }
  const std::filesystem::path helper = executable.parent_path() / "docker-credential-kelto";
  std::error_code error;
  const auto status = std::filesystem::symlink_status(helper, error);
  if (error || !std::filesystem::exists(status) || std::filesystem::is_symlink(status)) {
    return std::nullopt;
  }
  if (auto installed = install_binary(helper, bytes); !installed) {
    return HelperCopy{helper, std::move(installed).error()};
  }
  return HelperCopy{helper, std::nullopt};
}

CliError install_failure_error(const std::filesystem::path& executable, std::string_view message) {
  return CliError{fmt::format("{}\n  If {} is not writable by you, re-run with sudo or reinstall "
                              "with: curl -fsSL {} | sh",
                              message, path_text(executable.parent_path()), k_cli_download_base),
                  ErrorKind::failure};
}

Status handle(RunContext& run, const MetaUpgrade& cmd) {
  const OutputContext& ctx = run.out;
  const std::string current(k_version);
  const TrustedRoots& roots = run.roots();
  std::string latest;
  if (cmd.version) {
    KELTO_TRY_ASSIGN(chosen, version_option(*cmd.version));
    latest = std::move(chosen);
  } else {
    auto fetched = fetch_latest_version(cli_base(run), roots);
    if (!fetched) {
      return fail(ErrorKind::network, std::move(fetched).error());
    }
    latest = std::move(*fetched);
  }
  const auto latest_semver = parse_semver(latest);
  const auto current_semver = parse_semver(current);
  const bool newer = latest_semver && current_semver && *latest_semver > *current_semver;

  if (cmd.check) {
    print_human_line(ctx, newer ? fmt::format("kelto {} — {} is available (run: kelto cli "
                                              "upgrade)",
                                              current, latest)
                                : fmt::format("kelto {} — up to date", current));
    emit_result(ctx, {{"current", current}, {"latest", latest}, {"upgradeAvailable", newer}});
    return {};
  }
  if (latest == current && !cmd.force) {
    print_human_line(ctx, fmt::format("kelto {} — already up to date", current));
    emit_result(ctx, {{"changed", false}, {"current", current}, {"latest", latest}});
    return {};
  }
  if (latest != current && !cmd.version && !newer && !cmd.force) {
    print_human_line(ctx, fmt::format("kelto {} is newer than the published {} — not downgrading "
                                      "(use --force, or --version {})",
                                      current, latest, latest));
    emit_result(ctx, {{"changed", false}, {"current", current}, {"latest", latest}});
    return {};
  }

  const auto asset = asset_name();
  if (!asset) {
    return fail(ErrorKind::failure,
                fmt::format("no published build for {}-{} — install manually from {}", k_build_os,
                            k_build_arch, k_cli_download_base));
  }
  std::error_code error;
  const std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe", error);
  if (error) {
    return fail(ErrorKind::failure,
                fmt::format("cannot locate the running binary: {}", error.message()));
  }
  print_human_line(ctx, fmt::format("downloading kelto {} ({}) ...", latest, *asset));
  auto bytes = download_verified(pkg_base(run), latest, *asset, roots);
  if (!bytes) {
    return fail(ErrorKind::network, std::move(bytes).error());
  }
  std::optional<HelperCopy> helper;
  {
    // The binary and its helper copy are replaced as one step for a signal: one that comes
    // meanwhile ends the upgrade only once both are the new build (or, when the binary could not
    // be replaced, both the old one).
    const BlockedSignals deferred{SIGINT, SIGTERM, SIGHUP};
    if (auto installed = install_binary(executable, *bytes); !installed) {
      return std::unexpected(install_failure_error(executable, installed.error()));
    }
    helper = refresh_helper_copy(executable, *bytes);
  }
  print_human_line(ctx,
                   fmt::format("kelto {} -> {}  ({})", current, latest, path_text(executable)));
  const bool refreshed = helper && !helper->failure;
  if (refreshed) {
    print_human_line(ctx, fmt::format("refreshed credential helper: {}", path_text(helper->path)));
  } else if (helper) {
    // The upgrade stands: the binary is new. But a rerun would call it up to date, so only this
    // tells the user that the helper is still the old build.
    print_warning(ctx, fmt::format("the credential helper {} was not refreshed: {}",
                                   path_text(helper->path), *helper->failure));
  }
  emit_result(ctx,
              {{"changed", true},
               {"credentialHelper", refreshed ? JsonValue(path_text(helper->path)) : JsonValue()},
               {"current", current},
               {"latest", latest},
               {"path", path_text(executable)}});
  return {};
}

} // namespace kelto
