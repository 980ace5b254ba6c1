#include "cli/command_tree.hpp"
#include "cli/tree_decl.hpp"

namespace kelto {
namespace {

void add_power_args(CLI::App& verb) {
  add_positional(verb, "name", "NAME");
  add_flag_once(verb, "--detach");
  add_text_option(verb, "--timeout", "TIMEOUT")->default_str("5m");
}

void build_vm_create(CLI::App& create) {
  add_positional(create, "name", "NAME", "The VM's name");
  add_text_option(create, "--type", "TYPE",
                  "Instance type (slug or id) — the catalog: `kelto vm types`")
      ->required()
      ->group("Machine");
  CLI::Option* image =
      add_text_option(create, "--image", "IMAGE",
                      "Boot image: a template name or id (project catalog first, then the "
                      "platform catalog). Omit (or use --volume) for a VM without a "
                      "freshly-cloned boot disk")
          ->group("Boot");
  CLI::Option* volume =
      add_text_option(create, "--volume", "VOLUME",
                      "Boot an existing volume (id) instead of cloning one from --image")
          ->group("Boot");
  CLI::Option* disk =
      add_i64_option(create, "--disk", "DISK",
                     "Boot disk size in GiB (default: the image's own virtual size)")
          ->group("Boot");
  CLI::Option* disk_class =
      add_text_option(create, "--class", "CLASS",
                      "Boot disk class: `local` (co-placed RF=1, backup-protected) or "
                      "`replicated` (RF=N). Default: the platform default")
          ->group("Boot");
  for (CLI::Option* cloned : {image, disk, disk_class}) {
    volume->excludes(cloned);
    cloned->excludes(volume);
  }
  add_text_option(create, "--user-data", "USER_DATA",
                  "cloud-init user-data: a literal string, or `@path` to read a file")
      ->group("Boot");
  add_text_option(create, "--network", "NETWORK",
                  "Network to attach (name or id; default: the project's app network)")
      ->group("Network");
  add_repeated_option(create, "--security-group", "SG",
                      "Security group on the VM's vNIC (name or id; repeatable)")
      ->group("Network");
  add_flag_once(create, "--stopped", "Create the VM stopped (desired state Stopped; no wait)");
  add_flag_once(create, "--detach", "Don't wait for the VM to run — return once created");
  add_text_option(create, "--timeout", "TIMEOUT", "How long to wait for convergence (e.g. 60s, 5m)")
      ->default_str("5m");
}

} // namespace

void build_vm_command(CLI::App& vm) {
  vm.add_subcommand("list", "List the VMs in this project");
  vm.add_subcommand("types", "The instance-type catalog (the valid `--type` values for `vm "
                             "create`)");
  build_vm_create(*vm.add_subcommand(
      "create", "Create a VM (boot disk from --image, size from --type) and wait for it to run"));
  add_positional(*vm.add_subcommand("status",
                                    "Phase, node, size, IPs, and a legible reason for the current "
                                    "state"),
                 "name", "NAME");
  add_power_args(*vm.add_subcommand(
      "start", "Power on (declarative: desired state Running; waits until Running)"));
  add_power_args(
      *vm.add_subcommand("stop", "Power off (desired state Stopped; waits until Stopped)"));
  add_positional(
      *vm.add_subcommand("console", "Interactive serial console (raw bytes; exit with Ctrl-])"),
      "name", "NAME");
  add_positional(*vm.add_subcommand("archive", "Archive a stopped instance: verify its restore "
                                               "point, then drop the local copy"),
                 "name", "NAME");

  CLI::App* migrate = vm.add_subcommand(
      "migrate", "Move a STOPPED instance to another node (shows the transfer estimate first)");
  add_positional(*migrate, "name", "NAME");
  add_text_option(*migrate, "--to", "TO", "The target node id")->required();
  add_text_option(*migrate, "--hydration", "HYDRATION",
                  "Hydration on the target: `eager` (full copy before start) or `background` (the "
                  "default)");
  add_flag_once(*migrate, "--yes");

  CLI::App* destroy = vm.add_subcommand(
      "destroy", "Terminate the VM (frees vNICs/IPs and the boot volume; keeps a tombstone row)");
  add_positional(*destroy, "name", "NAME");
  add_flag_once(*destroy, "--yes");
}

} // namespace kelto
