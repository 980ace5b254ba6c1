#pragma once
// The values an option takes when the command line leaves it out; the parsed structs start from
// these and the help shows them.

#include <cstdint>
#include <string_view>

namespace kelto {

// How long a wait follows an order before it gives up (`--timeout`).
inline constexpr std::string_view k_default_wait_timeout = "5m";
// The kind `app init` and `app launch` write when `--kind` is not given.
inline constexpr std::string_view k_default_app_kind = "web";
// How many log rows one query asks for (`--limit`).
inline constexpr std::int64_t k_default_log_limit = 200;
// How many time buckets `app logs stats` asks for (`--buckets`).
inline constexpr std::uint64_t k_default_log_buckets = 60;
// The database engine and plan `db create` orders when none is named.
inline constexpr std::string_view k_default_db_offering = "postgres";
inline constexpr std::string_view k_default_db_plan = "dev";

} // namespace kelto
