#pragma once
// An app's secret values: one secret object per app on the platform, read and written whole, then
// rolled out by a redeploy of the current directory's app.toml when that is the app's own (or left
// staged).

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/api_client.hpp"

namespace kelto {

// Key → value, in byte order of the keys.
using SecretMap = std::map<std::string, std::string>;

// The values of the secret named `name` in `project`; an empty map when there is no such secret or
// the reveal answer has no `data` object (members that are not strings read as empty text).
Result<SecretMap> secrets_reveal(const ApiClient& client, std::string_view project,
                                 std::string_view name);

// Stores `map` as the secret named `name` in `project`: updated when it exists, created when it
// does not, deleted when `map` is empty.
Status secrets_write(const ApiClient& client, std::string_view project, std::string_view name,
                     const SecretMap& map);

// The key and value pairs of the `.env` text `text`, in order: blank lines, comments and lines
// without "=" are skipped; keys and values are trimmed and values lose their surrounding double
// quotes.
std::vector<std::pair<std::string, std::string>> dotenv_pairs(std::string_view text);

} // namespace kelto
