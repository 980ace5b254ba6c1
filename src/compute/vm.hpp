#pragma once
// The small VM operations the VM verbs share: finding a VM by name or id, the instance-type
// catalog, how ids, types and addresses are shown, and following a VM to a power state.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/api_client.hpp"
#include "run/run_context.hpp"

namespace kelto {

// The power states the VM verbs order; also the phases their waits look for.
inline constexpr std::string_view k_vm_running = "Running";
inline constexpr std::string_view k_vm_stopped = "Stopped";

// Instance types by id, in catalog order.
using InstanceTypeIndex = std::vector<std::pair<std::string, JsonValue>>;

// `item` keyed by its `/metadata/id`, or none when that is not a string.
std::optional<std::pair<std::string, JsonValue>> id_keyed_item(const JsonValue& item);

// The elements of `items` (an array; anything else gives none) that have a string id.
InstanceTypeIndex id_keyed_items(const JsonValue& items);

// The path of the VM `id` in `project`.
std::string vm_path(std::string_view project, std::string_view id);

// The id of the VM named (or with id) `name` in `project`.
Result<std::string> find_vm(const ApiClient& client, std::string_view project,
                            std::string_view name);

// `text` shortened to its first 8 and last 4 bytes around "…" when longer than 13 bytes; a cut
// never splits a UTF-8 character (the cut moves to the nearest character boundary inward).
std::string short_id(std::string_view text);

// The slug of the instance type `id` from `index`, the id itself when the index does not know
// it, "-" without an id.
std::string type_slug(const InstanceTypeIndex& index, const std::optional<std::string>& id);

// The address to show for `vm`: the first primary vNIC's IPv4 (else IPv6) address, else the first
// vNIC's, else "-".
std::string primary_ip(const JsonValue& vm);

// The instance-type catalog as the platform answers it.
Result<JsonValue> instance_type_catalog(const ApiClient& client);

// The instance-type catalog keyed by id; empty when it cannot be read.
InstanceTypeIndex instance_types(const ApiClient& client);

// Follows the VM `id` of `project` until it is in phase `target`; `Failed` is `deploy_failed` and
// the deadline from `timeout` (a duration text) is `timeout`. Gives the VM of the last poll.
Result<JsonValue> wait_for_vm_phase(RunContext& run, const ApiClient& client,
                                    std::string_view project, std::string_view id,
                                    std::string_view target, std::string_view timeout);

// Orders the VM `name` of `project` into `target` and, unless `detach`, waits for it (deadline
// from `timeout`); prints and emits the outcome.
Status vm_set_desired_state(RunContext& run, const ApiClient& client, std::string_view project,
                            std::string_view name, std::string_view target, bool detach,
                            std::string_view timeout);

// The human lines that describe a migration `estimate`, in order.
std::vector<std::string> migrate_estimate_lines(const JsonValue& estimate);

// The human lines of `vm status` for `vm` (with id `id`, asked for as `name`) and the catalog
// `types`.
std::vector<std::string> vm_status_lines(const JsonValue& vm, std::string_view id,
                                         std::string_view name, const InstanceTypeIndex& types);

} // namespace kelto
