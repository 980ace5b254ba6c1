/*
 * Declares the `vm` command's verbs and binds each one's positional arguments, options and flags
 * to members of that verb's struct. Each verb carries the help text shown for it.
 * `build_vm_create` sets up the largest verb: it sorts options into help groups and makes
 * `--volume` exclusive with the options that clone a boot disk. `build_vm_command` declares every
 * verb, then passes `&VmCommand::cmd` to `verbs` last.
 */
#include "cli/command_tree.hpp"
#include "cli/tree_decl.hpp"

namespace kelto {
namespace {

// Shared by `vm start` and `vm stop`, which take the same arguments; the template lets
// `&Verb::name` and the others resolve against each verb's own struct, so any `Verb` used here
// needs `name`, `detach` and `timeout` members.
template <class Verb> void add_power_args(Node<Verb>& verb) {
  verb.positional("name", "NAME", &Verb::name);
  verb.flag("--detach", &Verb::detach);
  verb.option("--timeout", "TIMEOUT", &Verb::timeout);
}

void build_vm_create(Node<VmCreate>& create) {
  create.positional("name", "NAME", &VmCreate::name, "The VM's name");
  // `--type` is the only option of `vm create` made required here; every other option may be left
  // out.
  create
      .option("--type", "TYPE", &VmCreate::type,
              "Instance type (slug or id) — the catalog: `kelto vm types`")
      ->required()
      ->group("Machine");
  // The pointers to the boot options are kept so the exclusions below can name them once they all
  // exist.
  CLI::Option* image =
      create
          .option("--image", "IMAGE", &VmCreate::image,
                  "Boot image: a template name or id (project catalog first, then the "
                  "platform catalog). Omit (or use --volume) for a VM without a "
                  "freshly-cloned boot disk")
          ->group("Boot");
  CLI::Option* volume =
      create
          .option("--volume", "VOLUME", &VmCreate::volume,
                  "Boot an existing volume (id) instead of cloning one from --image")
          ->group("Boot");
  CLI::Option* disk = create
                          .option("--disk", "DISK", &VmCreate::disk,
                                  "Boot disk size in GiB (default: the image's own virtual size)")
                          ->group("Boot");
  CLI::Option* disk_class =
      create
          .option("--class", "CLASS", &VmCreate::class_,
                  "Boot disk class: `local` (co-placed RF=1, backup-protected) or "
                  "`replicated` (RF=N). Default: the platform default")
          ->group("Boot");
  // Each pass makes `--volume` and one cloning option exclude each other in both directions, so a
  // call such as `--volume v1 --disk 20` is rejected by the parser; `--user-data` is outside this
  // set and combines with either.
  for (CLI::Option* cloned : {image, disk, disk_class}) {
    volume->excludes(cloned);
    cloned->excludes(volume);
  }
  create
      .option("--user-data", "USER_DATA", &VmCreate::user_data,
              "cloud-init user-data: a literal string, or `@path` to read a file")
      ->group("Boot");
  create
      .option("--network", "NETWORK", &VmCreate::network,
              "Network to attach (name or id; default: the project's app network)")
      ->group("Network");
  create
      .option("--security-group", "SG", &VmCreate::security_group,
              "Security group on the VM's vNIC (name or id; repeatable)")
      ->group("Network");
  create.flag("--stopped", &VmCreate::stopped,
              "Create the VM stopped (desired state Stopped; no wait)");
  create.flag("--detach", &VmCreate::detach, "Don't wait for the VM to run — return once created");
  create.option("--timeout", "TIMEOUT", &VmCreate::timeout,
                "How long to wait for convergence (e.g. 60s, 5m)");
}

} // namespace

void build_vm_command(Node<VmCommand>& vm) {
  vm.verb<VmList>("List the VMs in this project");
  vm.verb<VmTypes>("The instance-type catalog (the valid `--type` values for `vm create`)");
  // `verb<T>` returns the new verb's node, which `build_vm_create` fills in place.
  build_vm_create(vm.verb<VmCreate>(
      "Create a VM (boot disk from --image, size from --type) and wait for it to run"));
  vm.verb<VmStatus>("Phase, node, size, IPs, and a legible reason for the current state")
      .positional("name", "NAME", &VmStatus::name);
  add_power_args(
      vm.verb<VmStart>("Power on (declarative: desired state Running; waits until Running)"));
  add_power_args(vm.verb<VmStop>("Power off (desired state Stopped; waits until Stopped)"));
  vm.verb<VmConsole>("Interactive serial console (raw bytes; exit with Ctrl-])")
      .positional("name", "NAME", &VmConsole::name);
  vm.verb<VmArchive>(
        "Archive a stopped instance: verify its restore point, then drop the local copy")
      .positional("name", "NAME", &VmArchive::name);

  // The node is kept in a reference because several arguments follow, unlike the one-line verbs
  // above.
  auto& migrate = vm.verb<VmMigrate>(
      "Move a STOPPED instance to another node (shows the transfer estimate first)");
  migrate.positional("name", "NAME", &VmMigrate::name);
  // `--to` must be given, while `--hydration` may be left out.
  migrate.option("--to", "TO", &VmMigrate::to, "The target node id")->required();
  migrate.option("--hydration", "HYDRATION", &VmMigrate::hydration,
                 "Hydration on the target: `eager` (full copy before start) or `background` (the "
                 "default)");
  migrate.flag("--yes", &VmMigrate::yes);

  auto& destroy = vm.verb<VmDestroy>(
      "Terminate the VM (frees vNICs/IPs and the boot volume; keeps a tombstone row)");
  destroy.positional("name", "NAME", &VmDestroy::name);
  destroy.flag("--yes", &VmDestroy::yes);
  // Comes after every `verb<...>` call above and hands the tree the member `VmCommand::cmd` for
  // those verbs.
  vm.verbs(&VmCommand::cmd);
}

} // namespace kelto
