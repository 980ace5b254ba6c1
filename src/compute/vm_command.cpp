// The `vm` verbs: list, types, status, power, archive, migrate and destroy. Creation lives in
// vm_create.cpp and the serial console in console.cpp.
#include <fmt/format.h>

#include "cli/prompt.hpp"
#include "cli/table.hpp"
#include "compute/handlers.hpp"
#include "compute/vm.hpp"
#include "core/text.hpp"
#include "platform/api_path.hpp"
#include "platform/context.hpp"

namespace kelto {

// Lists the project's VMs, one row of five cells per JSON item, and shows "?" or "-" where a field
// is absent.
Status handle(RunContext& run, const VmList&) {
  KELTO_TRY_ASSIGN(vm, run.target());
  KELTO_TRY_ASSIGN(vms, api_get(vm.client, api_path("/v1/projects/{}/vms", vm.project)));
  // Only the human table shows type names, so only human mode reads the catalog (first).
  InstanceTypeIndex types;
  emit_list(run.out, std::move(vms),
            {.heading =
                 [&] {
                   // Fills `types`, which the row lambda captures by reference, so only rows built
                   // after this heading call can show type slugs.
                   types = instance_types(vm.client);
                   return project_heading(vm.client, "VMs", vm.project);
                 },
             .headers = header_cells({"NAME", "PHASE", "TYPE", "NODE", "IP"}),
             .row =
                 [&](const JsonValue& item) {
                   // A missing name or phase shows "?" and a missing node shows "-". The instance
                   // type goes through type_slug with the catalog rather than being printed raw.
                   return Row{new_cell(str_at(item, "/spec/name").value_or("?")),
                              new_cell(str_at(item, "/status/phase").value_or("?")),
                              new_cell(type_slug(types, str_at(item, "/spec/instanceType"))),
                              new_cell(str_at(item, "/status/node").value_or("-")),
                              new_cell(primary_ip(item))};
                 },
             .empty_message = "No VMs in this project."});
  return {};
}

// Shows the platform's instance type catalog. It uses the target only for its client, never its
// project.
Status handle(RunContext& run, const VmTypes&) {
  KELTO_TRY_ASSIGN(vm, run.target());
  KELTO_TRY_ASSIGN(types, instance_type_catalog(vm.client));
  emit_list(
      run.out, std::move(types),
      {.heading = [] { return std::string("Instance types"); },
       .headers = {new_cell("TYPE"), Cell{"VCPU", true}, Cell{"MEM", true}, new_cell("CATEGORY")},
       .row =
           [](const JsonValue& item) {
             // The numeric cells pass `true` to Cell, unlike the text cells. A memoryMb of 2048
             // prints "2048Mi", and an absent one prints "0Mi".
             return Row{new_cell(str_at(item, "/spec/slug").value_or("?")),
                        Cell{std::to_string(i64_at(item, "/spec/cpuCores").value_or(0)), true},
                        Cell{fmt::format("{}Mi", i64_at(item, "/spec/memoryMb").value_or(0)), true},
                        new_cell(str_at(item, "/spec/category").value_or(""))};
           },
       .empty_message = "No instance types published."});
  return {};
}

Status handle(RunContext& run, const VmStatus& cmd) {
  KELTO_TRY_ASSIGN(vm, run.target());
  KELTO_TRY_ASSIGN(id, find_vm(vm.client, vm.project, cmd.name));
  KELTO_TRY_ASSIGN(answer, api_get(vm.client, vm_path(vm.project, id)));
  // Human lines are printed only outside JSON mode. The full answer is emitted in both modes.
  if (!run.out.json) {
    for (const std::string& line :
         vm_status_lines(answer, id, cmd.name, instance_types(vm.client))) {
      print_human_line(run.out, line);
    }
  }
  emit_result(run.out, std::move(answer));
  return {};
}

// Start and stop differ only in the desired state they pass on. Detach and timeout go through to
// vm_set_desired_state unchanged.
Status handle(RunContext& run, const VmStart& cmd) {
  KELTO_TRY_ASSIGN(vm, run.target());
  return vm_set_desired_state(run, vm.client, vm.project, cmd.name, k_vm_running, cmd.detach,
                              cmd.timeout);
}

Status handle(RunContext& run, const VmStop& cmd) {
  KELTO_TRY_ASSIGN(vm, run.target());
  return vm_set_desired_state(run, vm.client, vm.project, cmd.name, k_vm_stopped, cmd.detach,
                              cmd.timeout);
}

// Archiving is a POST with an empty object body to the VM's /archive subpath, and its answer is
// emitted as is.
Status handle(RunContext& run, const VmArchive& cmd) {
  KELTO_TRY_ASSIGN(vm, run.target());
  KELTO_TRY_ASSIGN(id, find_vm(vm.client, vm.project, cmd.name));
  KELTO_TRY_ASSIGN(answer,
                   api_post(vm.client, vm_path(vm.project, id) + "/archive", JsonValue::object()));
  print_line(run.out, LineKind::ok,
             fmt::format("{} is Archived — its bytes live only in the repository now.", cmd.name));
  emit_result(run.out, std::move(answer));
  return {};
}

Status handle(RunContext& run, const VmMigrate& cmd) {
  KELTO_TRY_ASSIGN(vm, run.target());
  // Hydration is checked before any API call, so an invalid value costs no lookup. An absent value
  // is allowed and left out of both requests.
  if (cmd.hydration && *cmd.hydration != "eager" && *cmd.hydration != "background") {
    return fail(ErrorKind::usage, fmt::format("invalid --hydration '{}' (eager | background)",
                                              visible_text(*cmd.hydration)));
  }
  KELTO_TRY_ASSIGN(id, find_vm(vm.client, vm.project, cmd.name));
  const std::string path = vm_path(vm.project, id) + "/migrate";
  // The estimate comes from a GET on the same /migrate path the later POST uses, with hydration
  // carried as a query parameter.
  KELTO_TRY_ASSIGN(estimate, api_get(vm.client, with_query(path, {{"hydration", cmd.hydration}})));
  for (const std::string& line : migrate_estimate_lines(estimate)) {
    print_human_line(run.out, line);
  }
  // The estimate also goes out as an event, and the JSON-mode refusal below points the caller to
  // that event.
  emit_event(run.out, LineKind::plain, "migrate estimate", estimate);
  // Without --yes, a refusal or a declined prompt returns before the POST, so nothing moves.
  if (!cmd.yes) {
    KELTO_TRY(confirm_or_refuse(
        run.out,
        "refusing to migrate without --yes in --json mode (the estimate is in the event stream "
        "above)",
        fmt::format("Migrate '{}' to node {}? [y/N]: ", cmd.name, cmd.to)));
  }
  // The target node is always sent, and hydration only when given, e.g.
  // {"targetNode":"n2","hydration":"eager"}.
  JsonValue spec = {{"targetNode", cmd.to}};
  if (cmd.hydration) {
    spec["hydration"] = *cmd.hydration;
  }
  KELTO_TRY_ASSIGN(answer, api_post(vm.client, path, {{"spec", std::move(spec)}}));
  print_line(run.out, LineKind::ok,
             fmt::format("Migrating {} to {} (status.migratingTo clears when the move lands).",
                         cmd.name, cmd.to));
  emit_result(run.out, std::move(answer));
  return {};
}

Status handle(RunContext& run, const VmDestroy& cmd) {
  KELTO_TRY_ASSIGN(vm, run.target());
  // The id is resolved before the prompt, so an unknown name fails without asking anything.
  KELTO_TRY_ASSIGN(id, find_vm(vm.client, vm.project, cmd.name));
  if (!cmd.yes) {
    KELTO_TRY(confirm_or_refuse(
        run.out, "refusing to terminate without --yes in --json mode",
        fmt::format("Terminate vm '{}'? This frees its vNICs and boot volume. [y/N]: ", cmd.name)));
  }
  // Only whether the DELETE succeeds matters. The result is built from the id, not from any
  // response body.
  KELTO_TRY(api_delete(vm.client, vm_path(vm.project, id)));
  print_line(
      run.out, LineKind::ok,
      fmt::format("Terminated {} (the row lingers as a tombstone until retention GC).", cmd.name));
  emit_result(run.out, {{"id", id}, {"terminated", true}});
  return {};
}

} // namespace kelto
