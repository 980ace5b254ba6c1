#pragma once
// API paths are built, never pasted: the fixed words of a path come from the program, and every
// value from outside (a flag, app.toml, context.json, a server's answer) becomes exactly one
// escaped segment or query component, so no value can change which resource a request names.

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace kelto {

// `value` as one path segment: percent-encoded, with "." and ".." written out so that no client
// or proxy can fold them into a parent path.
std::string path_segment(std::string_view value);
inline std::string path_segment(std::integral auto value) {
  return std::to_string(value);
}

// `pattern` with each `{}` replaced by the next of `values` as one escaped segment:
// api_path("/v1/projects/{}/apps", project).
template <class... Values>
std::string api_path(fmt::format_string<Values...> pattern, const Values&... values) {
  return fmt::format(fmt::runtime(fmt::string_view(pattern)), path_segment(values)...);
}

// One query parameter; an absent value leaves the parameter out.
struct QueryParam {
  std::string_view name;
  std::optional<std::string> value;
};

// `path` followed by "?name=value&…" for the present parameters, in order, each name and value
// percent-encoded; `path` alone when none is present.
std::string with_query(std::string path, const std::vector<QueryParam>& params);

} // namespace kelto
