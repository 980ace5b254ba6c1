/*
 * Holds the helpers the VM verbs share: lookups and the instance-type index read from the API,
 * display text for ids, types, addresses, status and migration estimates, and the order-then-wait
 * flow for power states. vm_set_desired_state ties these together: find_vm resolves the name, a
 * PATCH sets spec.desiredState, and wait_for_vm_phase follows the VM through wait_for_phase until
 * the phase matches, fails or the deadline passes. The display functions only read JSON, falling
 * back to "-", "?" or 0 for missing fields.
 */
#include "compute/vm.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cli/output.hpp"
#include "core/duration.hpp"
#include "core/text.hpp"
#include "platform/api_path.hpp"
#include "platform/context.hpp"
#include "platform/waits.hpp"

namespace kelto {
namespace {} // namespace

std::optional<std::pair<std::string, JsonValue>> id_keyed_item(const JsonValue& item) {
  auto id = str_at(item, "/metadata/id");
  if (!id) {
    return std::nullopt;
  }
  // The item is copied into the pair, so the index owns its JSON apart from the catalog answer.
  return std::pair{std::move(*id), item};
}

InstanceTypeIndex id_keyed_items(const JsonValue& items) {
  InstanceTypeIndex index;
  if (!items.is_array()) {
    return index;
  }
  // Items without a string id are dropped and catalog order is kept; a duplicated id stays twice,
  // and type_slug finds the first.
  for (const JsonValue& item : items) {
    if (auto keyed = id_keyed_item(item)) {
      index.push_back(std::move(*keyed));
    }
  }
  return index;
}

std::string vm_path(std::string_view project, std::string_view id) {
  return api_path("/v1/projects/{}/vms/{}", project, id);
}

Result<std::string> find_vm(const ApiClient& client, std::string_view project,
                            std::string_view name) {
  KELTO_TRY_ASSIGN(vms, api_get(client, api_path("/v1/projects/{}/vms", project)));
  if (auto id = find_by_name_or_id(vms, name)) {
    return *id;
  }
  return fail(ErrorKind::not_found, fmt::format("vm '{}' not found in project {}",
                                                visible_text(name), visible_text(project)));
}

std::string short_id(std::string_view text) {
  // Up to 13 bytes come back unchanged; a 16-byte id "0123456789abcdef" gives head 8 and tail 12,
  // so "01234567…cdef".
  if (text.size() <= 13) {
    return std::string(text);
  }
  // Ids are ASCII; for anything else both cuts move inward to a character boundary.
  std::size_t head = 8;
  // Moving head back to a lead byte keeps the head's last character whole; moving tail forward
  // makes the tail start on a lead byte.
  while (head > 0 && is_utf8_continuation(text[head])) {
    --head;
  }
  std::size_t tail = text.size() - 4;
  while (tail < text.size() && is_utf8_continuation(text[tail])) {
    ++tail;
  }
  return fmt::format("{}…{}", text.substr(0, head), text.substr(tail));
}

std::string type_slug(const InstanceTypeIndex& index, const std::optional<std::string>& id) {
  if (!id) {
    return "-";
  }
  for (const auto& [key, type] : index) {
    if (key == *id) {
      // A known type without a string slug still shows its id.
      return str_at(type, "/spec/slug").value_or(*id);
    }
  }
  return *id;
}

std::string primary_ip(const JsonValue& vm) {
  const JsonValue* nics = array_at(vm, "/status/nics");
  if (nics == nullptr || nics->empty()) {
    return "-";
  }
  const auto address = [](const JsonValue& nic) {
    auto ip = str_at(nic, "/ipv4Address");
    return ip ? ip : str_at(nic, "/ipv6Address");
  };
  for (const JsonValue& nic : *nics) {
    // The flag must be exactly true, and a primary vNIC with neither address is passed over for
    // the next primary one.
    if (bool_at(nic, "/primary") == true) {
      if (auto ip = address(nic)) {
        return *ip;
      }
    }
  }
  // Without a usable primary, the first vNIC's address is used even when it is not primary, or "-"
  // when it has neither.
  return address(nics->front()).value_or("-");
}

Result<JsonValue> instance_type_catalog(const ApiClient& client) {
  return api_get(client, "/v1/instance-types");
}

InstanceTypeIndex instance_types(const ApiClient& client) {
  auto types = instance_type_catalog(client);
  // A failed catalog read is swallowed into an empty index, so status and list fall back to
  // showing raw type ids.
  return types ? id_keyed_items(*types) : InstanceTypeIndex{};
}

Result<JsonValue> wait_for_vm_phase(RunContext& run, const ApiClient& client,
                                    std::string_view project, std::string_view id,
                                    std::string_view target, std::string_view timeout) {
  const auto deadline = deadline_after(parse_duration_secs(timeout), run.clock.now());
  KELTO_TRY_ASSIGN(
      vm, wait_for_phase(client, vm_path(project, id), deadline, run.out, run.clock, target));
  const std::string phase = str_at(vm, "/status/phase").value_or("?");
  // wait_for_phase can return before the target phase is reached, so the phase of the last poll
  // decides between success, Failed and timeout.
  if (phase == target) {
    return vm;
  }
  if (phase == "Failed") {
    const std::string message = str_at(vm, "/status/message").value_or("");
    return fail(ErrorKind::deploy_failed, message.empty() ? "vm failed" : message);
  }
  return fail(ErrorKind::timeout,
              fmt::format("vm did not reach {} (last phase: {}) — it keeps converging; check "
                          "`kelto vm status`",
                          visible_text(target), visible_text(phase)));
}

Status vm_set_desired_state(RunContext& run, const ApiClient& client, std::string_view project,
                            std::string_view name, std::string_view target, bool detach,
                            std::string_view timeout) {
  KELTO_TRY_ASSIGN(id, find_vm(client, project, name));
  // Only desiredState is patched; with detach the command ends once the platform accepts the
  // order.
  KELTO_TRY(api_patch(client, vm_path(project, id), {{"spec", {{"desiredState", target}}}}));
  if (detach) {
    print_line(run.out, LineKind::ok, fmt::format("{}: desired state {}.", name, target));
    emit_result(run.out, {{"desiredState", target}, {"detached", true}, {"id", id}});
    return {};
  }
  KELTO_TRY_ASSIGN(vm, wait_for_vm_phase(run, client, project, id, target, timeout));
  print_line(run.out, LineKind::ok, fmt::format("{} is {}.", name, target));
  emit_result(run.out, std::move(vm));
  return {};
}

std::vector<std::string> migrate_estimate_lines(const JsonValue& estimate) {
  // The estimate's members are read as keys of the answer, so a non-object answer has none.
  const auto member = [&](const char* key) -> const JsonValue* {
    return estimate.is_object() && estimate.contains(key) ? &estimate[key] : nullptr;
  };
  const auto integer = [&](const char* key) { return i64_at(estimate, std::string("/") + key); };
  std::vector<std::string> lines;
  // Bytes over 2^30: 3221225472 gives 3.0 GiB, and a missing value gives 0.0.
  const double gib = static_cast<double>(integer("bytesToMove").value_or(0)) / 1073741824.0;
  const JsonValue* hydration = member("hydration");
  lines.push_back(fmt::format("move {:.1f} GiB through the repository ({} hydration):", gib,
                              hydration != nullptr && hydration->is_string()
                                  ? hydration->get<std::string>()
                                  : std::string("background")));
  // A missing unavailableSeconds is read as no downtime at all.
  if (auto unavailable = integer("unavailableSeconds")) {
    lines.push_back(fmt::format(
        "  unavailable for ~{}s; the instance cannot be started during the move", *unavailable));
  } else {
    lines.emplace_back("  unavailable ~0s (starts immediately, hydrates in the background)");
  }
  if (auto window = integer("hydrationSeconds")) {
    lines.push_back(fmt::format(
        "  hydration window ~{}s (I/O coupled to the object store until done)", *window));
  }
  // Only an exact true adds the restore-point line.
  if (bool_at(estimate, "/freshBackupRequired") == true) {
    lines.emplace_back(
        "  a fresh restore point ships first (its size is a delta nobody can predict)");
  }
  return lines;
}

std::vector<std::string> vm_status_lines(const JsonValue& vm, std::string_view id,
                                         std::string_view name, const InstanceTypeIndex& types) {
  std::vector<std::string> lines;
  // The VM's own name is preferred, with the name asked for as the fallback.
  lines.push_back(fmt::format("vm:      {}", str_at(vm, "/spec/name").value_or(std::string(name))));
  lines.push_back(fmt::format("id:      {}", id));
  lines.push_back(fmt::format("phase:   {}", str_at(vm, "/status/phase").value_or("?")));
  lines.push_back(fmt::format("desired: {}", str_at(vm, "/spec/desiredState").value_or("?")));
  // Missing core or memory counts show as 0.
  lines.push_back(fmt::format(
      "type:    {} ({} vCPU, {} MiB)", type_slug(types, str_at(vm, "/spec/instanceType")),
      i64_at(vm, "/spec/cpuCores").value_or(0), i64_at(vm, "/spec/memoryMb").value_or(0)));
  if (auto node = str_at(vm, "/status/node")) {
    lines.push_back(fmt::format("node:    {}", *node));
  }
  if (const JsonValue* nics = array_at(vm, "/status/nics")) {
    // One line per vNIC, its IPv4 then IPv6 address joined by commas, the network id shortened.
    for (const JsonValue& nic : *nics) {
      std::vector<std::string> addresses;
      for (const char* key : {"/ipv4Address", "/ipv6Address"}) {
        if (auto address = str_at(nic, key)) {
          addresses.push_back(std::move(*address));
        }
      }
      const auto network = str_at(nic, "/network");
      lines.push_back(
          fmt::format("nic:     {} on {}",
                      addresses.empty() ? "-" : fmt::format("{}", fmt::join(addresses, ", ")),
                      network ? short_id(*network) : "?"));
    }
  }
  if (auto message = str_at(vm, "/status/message")) {
    lines.push_back(fmt::format("message: {}", *message));
  }
  if (auto percent = i64_at(vm, "/status/hydration/percent")) {
    lines.push_back(
        fmt::format("hydrating: {}% (I/O is coupled to the object store until done)", *percent));
  }
  // A missing age shows as 0 s.
  if (auto backup = str_at(vm, "/status/archivedFrom/backupId")) {
    lines.push_back(fmt::format("restore point: {} ({}s old at restore)", short_id(*backup),
                                i64_at(vm, "/status/archivedFrom/ageSeconds").value_or(0)));
  }
  return lines;
}

} // namespace kelto
