// `vm create`: the instance type, the user data, a boot volume (minted from an image template or
// given), the network and security groups, the VM itself, the volume link, and the wait.
#include <limits>

#include <fmt/format.h>

#include "compute/handlers.hpp"
#include "compute/vm.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/api_path.hpp"
#include "platform/context.hpp"

namespace kelto {
namespace {

constexpr std::int64_t k_bytes_per_gib = 1073741824;

// Cloud-init user data is a few kilobytes; a bound keeps `@/dev/zero` from taking all memory.
constexpr std::size_t k_user_data_limit = 16 * k_mib;

std::string answer_id(const JsonValue& answer) {
  return str_at(answer, "/metadata/id").value_or("");
}

// The id of the instance type whose id, or else slug, is `wanted` in the catalog `types`.
Result<std::string> choose_instance_type(const JsonValue& types, std::string_view wanted) {
  const JsonValue* chosen = nullptr;
  if (types.is_array()) {
    for (const char* pointer : {"/metadata/id", "/spec/slug"}) {
      for (const JsonValue& item : types) {
        if (str_at(item, pointer) == wanted) {
          chosen = &item;
          break;
        }
      }
      if (chosen != nullptr) {
        break;
      }
    }
  }
  if (auto id = chosen != nullptr ? str_at(*chosen, "/metadata/id") : std::nullopt) {
    return *id;
  }
  return fail(
      ErrorKind::not_found,
      fmt::format("no instance type '{}' — the catalog: `kelto vm types`", visible_text(wanted)));
}

// The user data of `--user-data`: "@path" reads the file at path, any other text is used as is.
Result<std::optional<std::string>> read_user_data(const std::optional<std::string>& given) {
  if (!given || !given->starts_with("@")) {
    return given;
  }
  const std::string path = given->substr(1);
  const auto refuse = [&](std::string_view why) {
    return fail(ErrorKind::usage,
                fmt::format("cannot read user-data file {}: {}", visible_text(path), why));
  };
  // Any file: a pipe such as `@<(generate)` is a fair way to hand over user data.
  auto content = read_file(path, k_user_data_limit, FileKind::any);
  if (!content) {
    return refuse(content.error().message);
  }
  // The text goes into a JSON body as it is; bytes that are not UTF-8 would be altered there.
  if (!is_valid_utf8(*content)) {
    return refuse("not valid UTF-8");
  }
  return std::move(*content);
}

// The first item of the catalog `catalog` whose name, or else id, is `image`.
const JsonValue* find_template(const JsonValue& catalog, std::string_view image) {
  if (!catalog.is_array()) {
    return nullptr;
  }
  for (const char* pointer : {"/spec/name", "/metadata/id"}) {
    for (const JsonValue& item : catalog) {
      if (str_at(item, pointer) == image) {
        return &item;
      }
    }
  }
  return nullptr;
}

// The id of the `Ready` template `image`, from the project's catalog or else the platform's.
Result<std::string> template_for_image(const ApiClient& client, std::string_view project,
                                       std::string_view image) {
  for (const std::string& path :
       {api_path("/v1/projects/{}/templates", project), std::string("/v1/templates")}) {
    KELTO_TRY_ASSIGN(catalog, api_get(client, path));
    if (const JsonValue* found = find_template(catalog, image)) {
      const std::string phase = str_at(*found, "/status/phase").value_or("?");
      if (phase != "Ready") {
        return fail(ErrorKind::conflict,
                    fmt::format("image '{}' is {}, not Ready — wait for the import to finish",
                                visible_text(image), visible_text(phase)));
      }
      return answer_id(*found);
    }
  }
  return fail(ErrorKind::not_found,
              fmt::format("no image '{}' in the project or platform catalog", visible_text(image)));
}

} // namespace

Status handle(RunContext& run, const VmCreate& cmd) {
  KELTO_TRY_ASSIGN(vm, run.target());
  const OutputContext& ctx = run.out;
  if (cmd.class_ && *cmd.class_ != "local" && *cmd.class_ != "replicated") {
    return fail(ErrorKind::usage, fmt::format("invalid --class '{}' (local | replicated)",
                                              visible_text(*cmd.class_)));
  }
  KELTO_TRY_ASSIGN(types, instance_type_catalog(vm.client));
  KELTO_TRY_ASSIGN(instance_type, choose_instance_type(types, cmd.type));
  KELTO_TRY_ASSIGN(user_data, read_user_data(cmd.user_data));

  std::string volume_id;
  const bool link_volume = !cmd.volume && cmd.image;
  if (cmd.volume) {
    volume_id = *cmd.volume;
  } else {
    JsonValue spec = {{"name", fmt::format("{}-boot", cmd.name)}, {"boot", true}};
    if (cmd.image) {
      KELTO_TRY_ASSIGN(template_id, template_for_image(vm.client, vm.project, *cmd.image));
      spec["template"] = template_id;
    }
    if (cmd.disk) {
      if (*cmd.disk < 1) {
        return fail(ErrorKind::usage, "--disk must be ≥ 1 (GiB)");
      }
      // A size whose byte count would not fit the API's signed 64-bit field is refused rather
      // than sent wrapped.
      if (*cmd.disk > std::numeric_limits<std::int64_t>::max() / k_bytes_per_gib) {
        return fail(ErrorKind::usage, fmt::format("--disk {} GiB is too large", *cmd.disk));
      }
      spec["sizeBytes"] = *cmd.disk * k_bytes_per_gib;
    }
    if (cmd.class_) {
      spec["class"] = *cmd.class_;
    }
    KELTO_TRY_ASSIGN(volume, api_post(vm.client, api_path("/v1/projects/{}/volumes", vm.project),
                                      {{"spec", std::move(spec)}}));
    volume_id = answer_id(volume);
    emit_event(ctx, LineKind::progress, fmt::format("boot disk minted ({})", short_id(volume_id)),
               {{"step", "volume"}, {"volume", volume_id}});
  }

  KELTO_TRY_ASSIGN(network, resolve_network(vm.client, vm.project, cmd.network));
  JsonValue nic = {{"network", network}};
  if (!cmd.security_group.empty()) {
    JsonValue groups = JsonValue::array();
    for (const std::string& group : cmd.security_group) {
      KELTO_TRY_ASSIGN(list,
                       api_get(vm.client, api_path("/v1/projects/{}/security-groups", vm.project)));
      auto id = find_by_name_or_id(list, group);
      if (!id) {
        return fail(ErrorKind::not_found,
                    fmt::format("security group '{}' not found in {}", visible_text(group),
                                visible_text(vm.project)));
      }
      groups.push_back(*id);
    }
    nic["securityGroups"] = std::move(groups);
  }

  JsonValue spec = {{"name", cmd.name},
                    {"instanceType", instance_type},
                    {"nics", JsonValue::array({std::move(nic)})},
                    {"desiredState", cmd.stopped ? k_vm_stopped : k_vm_running},
                    {"volumeId", volume_id}};
  if (user_data) {
    spec["userData"] = *user_data;
  }
  KELTO_TRY_ASSIGN(created, api_post(vm.client, api_path("/v1/projects/{}/vms", vm.project),
                                     {{"spec", std::move(spec)}}));
  const std::string id = answer_id(created);
  emit_event(ctx, LineKind::progress, fmt::format("created {} ({})", cmd.name, short_id(id)),
             {{"id", id}, {"step", "vm"}});

  if (link_volume) {
    KELTO_TRY(api_patch(vm.client, api_path("/v1/projects/{}/volumes/{}", vm.project, volume_id),
                        {{"spec", {{"vmId", id}, {"boot", true}}}}));
  }

  if (cmd.stopped || cmd.detach) {
    print_line(ctx, LineKind::ok,
               fmt::format("Created {} ({}).", cmd.name,
                           cmd.stopped ? "stopped — start it with `kelto vm start`" : "starting"));
    emit_result(
        ctx, {{"detached", cmd.detach}, {"id", id}, {"name", cmd.name}, {"stopped", cmd.stopped}});
    return {};
  }
  KELTO_TRY_ASSIGN(running,
                   wait_for_vm_phase(run, vm.client, vm.project, id, k_vm_running, cmd.timeout));
  print_line(ctx, LineKind::ok, fmt::format("{} is Running ({}).", cmd.name, primary_ip(running)));
  emit_result(ctx, std::move(running));
  return {};
}

} // namespace kelto
