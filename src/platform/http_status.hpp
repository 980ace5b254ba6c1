#pragma once
// The reason phrases of HTTP status codes, for texts that name a status.

#include <string>

namespace kelto {

// The status `code` with its reason phrase, "404 Not Found", or "599 <unknown status code>".
std::string status_text(long code);

} // namespace kelto
