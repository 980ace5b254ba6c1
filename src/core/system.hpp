#pragma once
// What the program knows of the system it runs on: the build target, the user's home directory,
// the environment and the wall clock.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

// The operating system and processor this program was built for, as sign-in reports them and the
// self-upgrade names them.
#if defined(__linux__)
inline constexpr std::string_view k_build_os = "linux";
#elif defined(__APPLE__)
inline constexpr std::string_view k_build_os = "macos";
#elif defined(__FreeBSD__)
inline constexpr std::string_view k_build_os = "freebsd";
#elif defined(_WIN32)
inline constexpr std::string_view k_build_os = "windows";
#else
inline constexpr std::string_view k_build_os = "unknown";
#endif

#if defined(__x86_64__)
inline constexpr std::string_view k_build_arch = "x86_64";
#elif defined(__aarch64__)
inline constexpr std::string_view k_build_arch = "aarch64";
#elif defined(__i386__)
inline constexpr std::string_view k_build_arch = "x86";
#elif defined(__arm__)
inline constexpr std::string_view k_build_arch = "arm";
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr std::string_view k_build_arch = "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
inline constexpr std::string_view k_build_arch = "powerpc64le";
#elif defined(__s390x__)
inline constexpr std::string_view k_build_arch = "s390x";
#else
inline constexpr std::string_view k_build_arch = "unknown";
#endif

// The user's home directory from HOME, USERPROFILE, or HOMEDRIVE followed by HOMEPATH.
std::optional<std::filesystem::path> home_dir();

// The value of the environment variable `name`; none when it is unset.
std::optional<std::string> env_var(std::string_view name);

// How a run reads its environment: `env_var`, or what a test hands in instead.
using EnvReader = std::function<std::optional<std::string>(std::string_view name)>;

// Whole seconds since the Unix epoch (0 before it).
std::uint64_t unix_now();

} // namespace kelto
