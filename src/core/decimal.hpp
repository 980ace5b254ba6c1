#pragma once
// The one reader of decimal integers. Library readers accept more than a person means by a number
// (`010` as octal, `0x10`, white space, clamped overflow), so every place that reads digits from a
// command line, a file or an answer goes through these instead.

#include <cstdint>
#include <optional>
#include <string_view>

namespace kelto {

// `text` as a signed 64-bit decimal number with an optional leading `+` or `-` and nothing else
// (no white space, no base prefix); none when it does not read or does not fit.
std::optional<std::int64_t> parse_i64(std::string_view text);

// `text` as an unsigned 64-bit decimal number with an optional leading `+` and nothing else; none
// when it does not read, is negative or does not fit.
std::optional<std::uint64_t> parse_u64(std::string_view text);

} // namespace kelto
