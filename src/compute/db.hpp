#pragma once
// Managed databases: service instances ordered from the project's catalog, reached through a
// private endpoint in a network, with their connection URI in a credential secret the platform
// writes.

#include <string>
#include <string_view>

#include "cli/commands.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/api_client.hpp"

namespace kelto {

// The name of the credential secret of the database `name`: "svc-{name}".
std::string db_secret_name(std::string_view name);

// The connection URI of the database `name` in `project` from its credential secret (empty when
// the secret holds none); `not_found` while the secret does not exist.
Result<std::string> reveal_db_uri(const ApiClient& client, std::string_view project,
                                  std::string_view name);

// The order body for `create` with the catalog offering's id `offering_id`.
JsonValue db_order_body(const DbCreate& create, std::string_view offering_id);

// Whether the failover state `text` means on or off, after trimming and ASCII lower-casing;
// `usage` for anything else.
Result<bool> parse_failover_state(std::string_view text);

} // namespace kelto
