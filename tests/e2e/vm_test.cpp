// The VM verbs through the real binary against the simulator: what is printed, what is emitted,
// which requests reach the platform, and the exit codes of the failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "sim_fixture.hpp"

namespace kelto::test {
namespace {

// Every test starts from this world: two networks of which only net_default is marked default, an
// instance catalog with deliberate oddities, project and platform templates that share the name
// debian-12, two security groups, and five VMs, of which flaky and stuck carry simulate outcomes
// that make their power changes fail or never settle.
JsonValue seed() {
  return base_seed(R"({
    "networks": [{"id": "net_default", "project": "demo", "spec": {"name": "default", "default": true}},
                 {"id": "net_back", "project": "demo", "spec": {"name": "back"}}],
    "vm_convergence": 0,
    "instance_types": [
      {"metadata": {"id": "it_small"}, "spec": {"slug": "small", "cpuCores": 2, "memoryMb": 2048, "category": "general"}},
      {"metadata": {"id": "large"}, "spec": {"slug": "huge", "cpuCores": 16, "memoryMb": 65536}},
      {"metadata": {"id": "it_large"}, "spec": {"slug": "large", "cpuCores": 8, "memoryMb": 32768, "category": "memory"}},
      {"metadata": {"id": 9}, "spec": {"slug": "ghost"}}],
    "templates": {"demo": [
      {"metadata": {"id": "tpl_p_debian"}, "spec": {"name": "debian-12"}, "status": {"phase": "Importing"}},
      {"metadata": {"id": "tpl_p_alpine"}, "spec": {"name": "alpine"}, "status": {"phase": "Ready"}}]},
    "platform_templates": [
      {"metadata": {"id": "tpl_debian"}, "spec": {"name": "debian-12"}, "status": {"phase": "Ready"}},
      {"metadata": {"id": "tpl_ubuntu"}, "spec": {"name": "ubuntu"}, "status": {"phase": "Ready"}}],
    "security_groups": {"demo": [
      {"metadata": {"id": "sg_web"}, "spec": {"name": "web"}},
      {"metadata": {"id": "sg_ssh"}, "spec": {"name": "ssh"}}]},
    "vms": [
      {"id": "vm_web_0000000001", "project": "demo",
       "spec": {"name": "web", "instanceType": "it_small", "desiredState": "Running", "cpuCores": 2, "memoryMb": 2048},
       "status": {"phase": "Running", "node": "node-a",
                  "nics": [{"primary": true, "ipv4Address": "10.0.0.5", "network": "net_default_0000001"},
                           {"network": "net_back"}]}},
      {"id": "vm_odd", "project": "demo", "spec": {"name": "odd", "instanceType": "it_gone"},
       "status": {"phase": "Stopped"}},
      {"id": "vm_bare", "project": "demo", "spec": {"name": "bare"}, "status": {"phase": "Stopped"}},
      {"id": "vm_flaky", "project": "demo", "spec": {"name": "flaky"}, "status": {"phase": "Stopped"},
       "simulate": {"outcome": "fail"}},
      {"id": "vm_stuck", "project": "demo", "spec": {"name": "stuck"}, "status": {"phase": "Stopped"},
       "simulate": {"outcome": "never_settle"}}]
  })");
}

class Vm : public SimFixture {
protected:
  // Seeds the simulator from seed() and sets --project demo as the leading arguments of the
  // fixture's runs.
  Vm() : SimFixture(seed()) { leading_args = {"--project", "demo"}; }

  // Bodies of the requests sent with this method to this path, in the order sent; the tests
  // compare them whole to pin the exact JSON the binary emits.
  std::vector<JsonValue> sent(std::string_view method, std::string_view path) const {
    return test::sent(sim, method, path);
  }
};

TEST_F(Vm, ListShowsTypesNodesAndAddresses) {
  // Rows come in seed order; TYPE shows the catalog slug when the VM's instanceType matches a
  // catalog id (it_small becomes small), the raw id when it does not (it_gone), and a dash when
  // there is none, while NODE and IP fall back to dashes.
  const std::string want = "VMs in Acme / demo\n"
                           "NAME    PHASE     TYPE      NODE     IP\n"
                           "web     Running   small     node-a   10.0.0.5\n"
                           "odd     Stopped   it_gone   -        -\n"
                           "bare    Stopped   -         -        -\n"
                           "flaky   Stopped   -         -        -\n"
                           "stuck   Stopped   -         -        -\n";
  // Bare "vm" and "vm list" must produce the same output.
  for (const auto& args : {std::vector<std::string>{"vm"}, {"vm", "list"}}) {
    const RunResult run = kelto(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, want);
  }
  const RunResult json = kelto({"--json", "vm"});
  EXPECT_EQ(last_json_line(json.out)["command"], "vm.list");
  EXPECT_EQ(last_json_line(json.out)["data"].size(), 5U);

  // A 200 whose body is an object rather than an array is shown as an empty project, not as an
  // error.
  sim.add_fault({{"path", "^/v1/projects/demo/vms$"}, {"status", 200}, {"body", {{"a", 1}}}});
  EXPECT_EQ(kelto({"vm"}).out, "VMs in Acme / demo\nNo VMs in this project.\n");

  // A catalog that cannot be read only costs the slugs.
  sim.add_fault({{"path", "^/v1/instance-types$"}, {"status", 500}});
  EXPECT_NE(kelto({"vm"}).out.find("web     Running   it_small"), std::string::npos);
}

TEST_F(Vm, TypesTableAndItsProjectRule) {
  const RunResult run = kelto({"vm", "types"});
  EXPECT_EQ(run.status, 0) << run.err;
  // Rows follow catalog order: the element with id "large" lists under its slug huge, categories
  // are blank when absent, and ghost, whose id is a number and which has no cores or memory, still
  // shows with zeros.
  EXPECT_EQ(run.out, "Instance types\n"
                     "TYPE    VCPU       MEM   CATEGORY\n"
                     "small      2    2048Mi   general\n"
                     "huge      16   65536Mi\n"
                     "large      8   32768Mi   memory\n"
                     "ghost      0       0Mi\n");

  // A failing catalog read surfaces the body's detail as the error, with exit 1.
  sim.add_fault(
      {{"path", "^/v1/instance-types$"}, {"status", 503}, {"body", {{"detail", "down"}}}});
  const RunResult failed = kelto({"vm", "types"});
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(failed.err, "error: down\n");

  // Without any project source the verb fails before it sends anything.
  const std::size_t before = sim.requests().size();
  const RunResult no_project = user.run({"vm", "types"});
  EXPECT_EQ(no_project.status, 2) << no_project.err;
  EXPECT_EQ(sim.requests().size(), before);
}

TEST_F(Vm, StatusPrintsTheVmAndJsonAsksOnlyForIt) {
  const RunResult run = kelto({"vm", "status", "web"});
  EXPECT_EQ(run.status, 0) << run.err;
  // The type line adds the catalog's cores and memory to the slug, and the long network id is cut
  // to its first eight and last four characters around an ellipsis; the second NIC has no address,
  // so it prints a dash.
  EXPECT_EQ(run.out, "vm:      web\n"
                     "id:      vm_web_0000000001\n"
                     "phase:   Running\n"
                     "desired: Running\n"
                     "type:    small (2 vCPU, 2048 MiB)\n"
                     "node:    node-a\n"
                     "nic:     10.0.0.5 on net_defa…0001\n"
                     "nic:     - on net_back\n");

  // Counting from here isolates the requests of the JSON run from those of the run above.
  const std::size_t before = sim.requests().size();
  const RunResult json = kelto({"--json", "vm", "status", "vm_web_0000000001"});
  EXPECT_EQ(last_json_line(json.out)["data"]["spec"]["name"], "web");
  const auto lines = journal(sim);
  // Even when given the full id, status first lists the project's VMs and then fetches only that
  // one VM.
  EXPECT_EQ(
      std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end()),
      (std::vector<std::string>{"GET /v1/projects/demo/vms",
                                "GET /v1/projects/demo/vms/vm_web_0000000001"}));

  const RunResult missing = kelto({"vm", "status", "nope"});
  // An unknown VM exits with 4.
  EXPECT_EQ(missing.status, 4);
  EXPECT_EQ(missing.err, "error: vm 'nope' not found in project demo\n");
}

TEST_F(Vm, PowerVerbsOrderAndFollowTheVm) {
  // With --detach a power verb only patches desiredState and reports it, without polling the VM.
  const RunResult detached = kelto({"vm", "start", "bare", "--detach"});
  EXPECT_EQ(detached.status, 0) << detached.err;
  EXPECT_EQ(detached.out, "✓ bare: desired state Running.\n");
  EXPECT_EQ(sent("PATCH", "/v1/projects/demo/vms/vm_bare"),
            (std::vector<JsonValue>{{{"spec", {{"desiredState", "Running"}}}}}));
  // The JSON result of a detached stop carries the new desired state, the detached flag and the
  // resolved id.
  const RunResult detached_json = kelto({"--json", "vm", "stop", "web", "--detach"});
  EXPECT_EQ(
      last_json_line(detached_json.out)["data"],
      (JsonValue{{"desiredState", "Stopped"}, {"detached", true}, {"id", "vm_web_0000000001"}}));

  // Without --detach the command waits; with the seed's vm_convergence of 0, odd reports Running
  // in its first progress event, and the last line carries the full VM object.
  const RunResult waited = kelto({"--json", "vm", "start", "odd"});
  EXPECT_EQ(waited.status, 0) << waited.err;
  EXPECT_EQ(waited.out.substr(0, waited.out.find('\n')),
            R"({"data":{"message":"","phase":"Running"},"event":"vm.start"})");
  EXPECT_EQ(last_json_line(waited.out)["data"]["metadata"]["id"], "vm_odd");

  const RunResult human = kelto({"vm", "stop", "odd"});
  // Human mode prints each phase it observes, indented, before the final tick line.
  EXPECT_EQ(human.out, "  Stopped\n✓ odd is Stopped.\n");

  const RunResult failed = kelto({"vm", "start", "flaky"});
  // The "fail" outcome seeded for flaky ends the wait with exit 6.
  EXPECT_EQ(failed.status, 6);
  EXPECT_EQ(failed.err, "error: vm failed\n");

  // stuck never settles, so the wait gives up after --timeout with exit 7 and names the last phase
  // it saw.
  const RunResult stuck = kelto({"vm", "start", "stuck", "--timeout", "1"});
  EXPECT_EQ(stuck.status, 7);
  EXPECT_EQ(stuck.err, "error: vm did not reach Running (last phase: Starting) — it keeps "
                       "converging; check `kelto vm status`\n");
}

// The poll that ends past the deadline still decides the wait: a VM that stopped in it has
// stopped, and a poll that fails ends the command with its own error, not a timeout.
TEST_F(Vm, APollEndingPastTheDeadlineDecidesTheWait) {
  // Each case holds a name, whether the slow GET is dropped, and the expected exit code, output
  // and start of stderr.
  const struct {
    const char* name;
    bool drop;
    int want_status;
    std::string want_out;
    std::string want_err_prefix;
  } cases[] = {
      {"stops", false, 0, "  Stopped\n✓ web is Stopped.\n", ""},
      {"fails", true, 8, "", "error: request failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case first starts web again, so the stop that follows has work to do even after the
    // previous case stopped it.
    kelto({"vm", "start", "web", "--detach"});
    // The VM GET is held back for 3'000, longer than the --timeout of 2 below, so the stop's poll
    // ends past the deadline; with drop set, that poll fails rather than answering.
    sim.add_slow_get("^/v1/projects/demo/vms/vm_web_0000000001$", 3'000, c.drop);
    const RunResult run = kelto({"vm", "stop", "web", "--timeout", "2"});
    EXPECT_EQ(run.status, c.want_status) << run.err;
    EXPECT_EQ(run.out, c.want_out);
    // Only the prefix is checked, since the rest of the message comes from the failed request.
    EXPECT_TRUE(run.err.starts_with(c.want_err_prefix)) << run.err;
  }
}

TEST_F(Vm, ArchivePostsAnEmptyBody) {
  const RunResult run = kelto({"vm", "archive", "web"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "✓ web is Archived — its bytes live only in the repository now.\n");
  // The archive action is a POST whose body is an empty JSON object, not an absent body.
  EXPECT_EQ(sent("POST", "/v1/projects/demo/vms/vm_web_0000000001/archive"),
            std::vector<JsonValue>{JsonValue::object()});
}

TEST_F(Vm, MigrateShowsTheEstimateAndAsksFirst) {
  const std::string path = "/v1/projects/demo/vms/vm_web_0000000001/migrate";
  // Hydration values are checked case-sensitively and before any lookup, so a bad one sends
  // nothing.
  const RunResult bad = kelto({"vm", "migrate", "web", "--to", "n2", "--hydration", "Eager"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "error: invalid --hydration 'Eager' (eager | background)\n");
  EXPECT_TRUE(sent("GET", "/v1/projects/demo/vms").empty());

  // In --json mode without --yes the estimate is still emitted as a vm.migrate event before the
  // refusal with exit 2, and no migration is posted; bytesToMove 3221225472 is 3 × 1024³, which
  // human mode prints as 3.0 GiB.
  const RunResult json = kelto({"--json", "vm", "migrate", "web", "--to", "n2"});
  EXPECT_EQ(json.status, 2);
  EXPECT_EQ(last_json_line(json.out)["event"], "vm.migrate");
  EXPECT_EQ(last_json_line(json.out)["data"]["bytesToMove"], 3221225472LL);
  EXPECT_NE(json.err.find("refusing to migrate without --yes in --json mode"), std::string::npos);
  EXPECT_TRUE(sent("POST", path).empty());

  // Answering no at the prompt aborts with exit 2, after the estimate and the prompt have been
  // printed.
  const RunResult aborted = kelto({"vm", "migrate", "web", "--to", "n2"}, "no\n");
  EXPECT_EQ(aborted.status, 2);
  EXPECT_EQ(aborted.out, "move 3.0 GiB through the repository (background hydration):\n"
                         "  unavailable for ~12s; the instance cannot be started during the move\n"
                         "  hydration window ~90s (I/O coupled to the object store until done)\n"
                         "  a fresh restore point ships first (its size is a delta nobody can "
                         "predict)\n"
                         "migrate estimate\n"
                         "Migrate 'web' to node n2? [y/N]: ");
  EXPECT_EQ(aborted.err, "error: aborted\n");

  // An uppercase Y is accepted; the estimate request carries the chosen hydration as a query
  // parameter, and the POST body names it too.
  const RunResult eager =
      kelto({"vm", "migrate", "web", "--to", "n2", "--hydration", "eager"}, "Y\n");
  EXPECT_EQ(eager.status, 0) << eager.err;
  EXPECT_TRUE(eager.out.ends_with(
      "✓ Migrating web to n2 (status.migratingTo clears when the move lands).\n"));
  EXPECT_EQ(sent("GET", path + "?hydration=eager").size(), 1U);
  EXPECT_EQ(sent("POST", path),
            (std::vector<JsonValue>{{{"spec", {{"targetNode", "n2"}, {"hydration", "eager"}}}}}));

  // With --yes and no --hydration the POST names only the target node and leaves hydration out,
  // although the estimate above described background hydration.
  ASSERT_EQ(kelto({"vm", "migrate", "web", "--to", "n3", "--yes"}).status, 0);
  EXPECT_EQ(sent("POST", path).back(), (JsonValue{{"spec", {{"targetNode", "n3"}}}}));
}

TEST_F(Vm, DestroyFindsTheVmBeforeAsking) {
  const std::string path = "/v1/projects/demo/vms/vm_odd";
  // An unknown VM fails with 4 before any question is asked.
  const RunResult missing = kelto({"vm", "destroy", "nope"});
  EXPECT_EQ(missing.status, 4);

  const RunResult refused = kelto({"--json", "vm", "destroy", "odd"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("refusing to terminate without --yes in --json mode"),
            std::string::npos);

  // "yep" is not taken as consent: exit 2 and no DELETE, after the prompt has been printed.
  const RunResult yep = kelto({"vm", "destroy", "odd"}, "yep\n");
  EXPECT_EQ(yep.status, 2);
  EXPECT_EQ(yep.out, "Terminate vm 'odd'? This frees its vNICs and boot volume. [y/N]: ");
  EXPECT_TRUE(sent("DELETE", path).empty());

  // --yes skips the prompt even in --json mode.
  const RunResult yes = kelto({"--json", "vm", "destroy", "odd", "--yes"});
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(last_json_line(yes.out)["data"], (JsonValue{{"id", "vm_odd"}, {"terminated", true}}));
  EXPECT_EQ(sent("DELETE", path).size(), 1U);

  // Consent ignores case and trailing whitespace, so "YES " terminates bare.
  const RunResult shouted = kelto({"vm", "destroy", "bare"}, "YES \n");
  EXPECT_EQ(shouted.status, 0) << shouted.err;
  EXPECT_TRUE(shouted.out.ends_with(
      "✓ Terminated bare (the row lingers as a tombstone until retention GC).\n"));
}

TEST_F(Vm, CreateMintsAVolumeCreatesTheVmAndLinksThem) {
  // "large" is one element's id and a later element's slug: the id wins.
  const RunResult run =
      kelto({"vm", "create", "db", "--type", "large", "--image", "ubuntu", "--disk", "20",
             "--class", "replicated", "--user-data", "#cloud", "--network", "back",
             "--security-group", "ssh", "--security-group", "sg_web"});
  // Ids are cut to their first eight and last four characters; the address is the one the
  // simulator gave the new VM.
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, "→ boot disk minted (vol_0000…0002)\n"
                     "→ created db (vm_db_00…0003)\n"
                     "  Running\n"
                     "✓ db is Running (10.0.0.13).\n");
  // The image ubuntu is found only in the platform catalog and resolves to tpl_ubuntu; --disk 20
  // becomes 20 × 1024³ = 21474836480 bytes.
  EXPECT_EQ(sent("POST", "/v1/projects/demo/volumes"),
            (std::vector<JsonValue>{{{"spec",
                                      {{"name", "db-boot"},
                                       {"boot", true},
                                       {"template", "tpl_ubuntu"},
                                       {"sizeBytes", 21474836480LL},
                                       {"class", "replicated"}}}}}));
  // The security groups are listed once per --security-group flag.
  EXPECT_EQ(sent("GET", "/v1/projects/demo/security-groups").size(), 2U);
  // The network name back resolves to net_back; "ssh" resolves by name to sg_ssh while "sg_web"
  // matches as an id, and the groups keep the order they were given in.
  EXPECT_EQ(sent("POST", "/v1/projects/demo/vms"),
            (std::vector<JsonValue>{
                {{"spec",
                  {{"name", "db"},
                   {"instanceType", "large"},
                   {"nics", {{{"network", "net_back"}, {"securityGroups", {"sg_ssh", "sg_web"}}}}},
                   {"desiredState", "Running"},
                   {"volumeId", "vol_0000000002"},
                   {"userData", "#cloud"}}}}}));
  // After the VM exists, the minted volume is patched to point at it as its boot disk.
  EXPECT_EQ(sent("PATCH", "/v1/projects/demo/volumes/vol_0000000002"),
            (std::vector<JsonValue>{{{"spec", {{"vmId", "vm_db_00000003"}, {"boot", true}}}}}));
}

TEST_F(Vm, CreateWithoutImageOrWithAVolumeSendsNoLink) {
  // The file goes into the session's working directory, which the relative @path is read from.
  write_file(user.work() / "init.yaml", "#cloud-config\nruncmd: [\"true\"]\n");
  const RunResult minted =
      kelto({"vm", "create", "plain", "--type", "small", "--user-data", "@init.yaml", "--detach"});
  EXPECT_EQ(minted.status, 0) << minted.err;
  EXPECT_TRUE(minted.out.ends_with("✓ Created plain (starting).\n")) << minted.out;
  // Without --image the minted volume spec holds only its name and boot flag: no template, size or
  // class.
  EXPECT_EQ(sent("POST", "/v1/projects/demo/volumes"),
            (std::vector<JsonValue>{{{"spec", {{"name", "plain-boot"}, {"boot", true}}}}}));
  const JsonValue vm = sent("POST", "/v1/projects/demo/vms").at(0)["spec"];
  // The @ prefix sends the file's contents, not its name, as user data.
  EXPECT_EQ(vm["userData"], "#cloud-config\nruncmd: [\"true\"]\n");
  // With no --network the VM gets one NIC on the network marked default, with no securityGroups
  // key.
  EXPECT_EQ(vm["nics"], JsonValue::parse(R"([{"network": "net_default"}])"));

  // --volume skips minting, --stopped makes the desired state Stopped, and an empty --user-data is
  // sent as an empty string.
  const RunResult given = kelto({"--json", "vm", "create", "spare", "--type", "it_small",
                                 "--volume", "vol_mine", "--stopped", "--user-data", ""});
  EXPECT_EQ(given.status, 0) << given.err;
  EXPECT_EQ(
      last_json_line(given.out)["data"],
      (JsonValue{
          {"detached", false}, {"id", "vm_spare_00000004"}, {"name", "spare"}, {"stopped", true}}));
  // The first JSON line is the progress event of the vm step.
  EXPECT_EQ(given.out.substr(0, given.out.find('\n')),
            R"({"data":{"id":"vm_spare_00000004","step":"vm"},"event":"vm.create"})");
  const JsonValue spare = sent("POST", "/v1/projects/demo/vms").at(1)["spec"];
  EXPECT_EQ(spare["volumeId"], "vol_mine");
  EXPECT_EQ(spare["desiredState"], "Stopped");
  EXPECT_EQ(spare["userData"], "");
  // The volume count is still one, from the first create.
  EXPECT_EQ(sent("POST", "/v1/projects/demo/volumes").size(), 1U);
  // A stopped create is not followed by polling the VM.
  EXPECT_TRUE(sent("GET", "/v1/projects/demo/vms/vm_spare_00000004").empty());
  // Neither create sends a PATCH linking a volume to its VM.
  for (const JsonValue& request : sim.requests()) {
    EXPECT_NE(request["method"], "PATCH") << request["path"];
  }

  // --stopped without --detach reports the VM as stopped, with a hint to start it.
  const RunResult human = kelto({"vm", "create", "cold", "--type", "small", "--stopped"});
  EXPECT_TRUE(human.out.ends_with("✓ Created cold (stopped — start it with `kelto vm start`).\n"));
}

TEST_F(Vm, CreateFailuresStopAtTheirStep) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;
    // Requests that must have been sent, and one that must not.
    std::vector<std::string> sent;
    std::string not_sent;
  };
  // Cases follow the create steps in order: a wrong-case class fails before the catalog is read;
  // ghost is listed by vm types but cannot be chosen, since its id is not a string; debian-12
  // fails with 5 from the project catalog, whose entry shadows the platform's Ready one, so the
  // platform list is never fetched; a zero disk is rejected only after the image resolves; an
  // unknown security group fails after the boot volume was already minted.
  const std::vector<Case> cases = {
      {"class in the wrong case",
       {"--type", "small", "--class", "Local"},
       2,
       "invalid --class 'Local' (local | replicated)",
       {},
       "GET /v1/instance-types"},
      {"slug of an item without an id",
       {"--type", "ghost"},
       4,
       "no instance type 'ghost' — the catalog: `kelto vm types`",
       {"GET /v1/instance-types"},
       "POST /v1/projects/demo/volumes"},
      {"user data of a bare at sign",
       {"--type", "small", "--user-data", "@"},
       2,
       "cannot read user-data file : No such file or directory",
       {},
       "POST /v1/projects/demo/volumes"},
      {"user data from a directory",
       {"--type", "small", "--user-data", "@."},
       2,
       "cannot read user-data file .: Is a directory",
       {},
       "POST /v1/projects/demo/volumes"},
      {"user data that is not UTF-8",
       {"--type", "small", "--user-data", "@bad.bin"},
       2,
       "cannot read user-data file bad.bin: not valid UTF-8",
       {},
       "POST /v1/projects/demo/volumes"},
      {"user data without an end",
       {"--type", "small", "--user-data", "@/dev/zero"},
       2,
       "cannot read user-data file /dev/zero: larger than 16 MiB",
       {},
       "POST /v1/projects/demo/volumes"},
      {"project template still importing",
       {"--type", "small", "--image", "debian-12"},
       5,
       "image 'debian-12' is Importing, not Ready — wait for the import to finish",
       {"GET /v1/projects/demo/templates"},
       "GET /v1/templates"},
      {"image in no catalog",
       {"--type", "small", "--image", "nope"},
       4,
       "no image 'nope' in the project or platform catalog",
       {"GET /v1/projects/demo/templates", "GET /v1/templates"},
       "POST /v1/projects/demo/volumes"},
      {"a disk of zero after the catalog",
       {"--type", "small", "--image", "alpine", "--disk", "0"},
       2,
       "--disk must be ≥ 1 (GiB)",
       {"GET /v1/projects/demo/templates"},
       "POST /v1/projects/demo/volumes"},
      {"unknown security group",
       {"--type", "small", "--security-group", "nope"},
       4,
       "security group 'nope' not found in demo",
       {"POST /v1/projects/demo/volumes"},
       "POST /v1/projects/demo/vms"},
  };
  // The bytes 0xff 0xfe are not valid UTF-8, which the bad.bin case needs.
  write_file(user.work() / "bad.bin", "\xff\xfe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own simulator and session, so its journal holds only its own requests and
    // a volume minted by one case cannot reach the next.
    SimProcess fresh{seed()};
    Session fresh_user{fresh};
    std::vector<std::string> args = {"--project", "demo", "vm", "create", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Running in user.work() lets @bad.bin and @. resolve against the directory bad.bin was
    // written to.
    const RunResult run = fresh_user.run_in(user.work(), args);
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, "error: " + c.err + "\n");
    const std::vector<std::string> lines = journal(fresh);
    for (const std::string& want : c.sent) {
      EXPECT_NE(std::find(lines.begin(), lines.end(), want), lines.end()) << want;
    }
    EXPECT_EQ(std::find(lines.begin(), lines.end(), c.not_sent), lines.end()) << c.not_sent;
  }
}

} // namespace
} // namespace kelto::test
