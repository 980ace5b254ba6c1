/*
 * Escapes outside values for API paths: each value becomes one segment, dot names are
 * percent-written, and only query parameters that are present are appended.
 */
#include "platform/api_path.hpp"

#include "core/url.hpp"

namespace kelto {

std::string path_segment(std::string_view value) {
  if (value == ".") {
    return "%2E";
  }
  // Written out so the segment cannot be folded into a parent path.
  if (value == "..") {
    return "%2E%2E";
  }
  return urlencode(value);
}

// Example: "/v1/logs" with limit "5", since absent and q "x" gives "/v1/logs?limit=5&q=x".
std::string with_query(std::string path, const std::vector<QueryParam>& params) {
  char separator = '?';
  for (const QueryParam& param : params) {
    if (param.value) {
      path += separator;
      path += urlencode(param.name);
      path += '=';
      path += urlencode(*param.value);
      separator = '&';
    }
  }
  return path;
}

} // namespace kelto
