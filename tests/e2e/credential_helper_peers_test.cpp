// The credential helper as real container tools use it: a user signs in, wires Docker with
// `kelto auth docker` (into the folder DOCKER_CONFIG names), and skopeo and the docker CLI then
// authenticate to a password-protected docker-registry on the loopback only through
// `docker-credential-kelto get`.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "process.hpp"
#include "session.hpp"
#include "sim.hpp"
#include "test_registry.hpp"

namespace kelto::test {
namespace {

namespace fs = std::filesystem;

// Short enough for bcrypt, which reads only the first 72 bytes of a password; expires in 2100.
constexpr const char* k_session_token = "eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9.reg";

// An OCI image layout at `dir` holding one image without layers, tagged "1".
void write_image_layout(const fs::path& dir) {
  const std::string config =
      R"({"architecture":"amd64","os":"linux","rootfs":{"type":"layers","diff_ids":[]},"config":{}})";
  const std::string manifest =
      fmt::format(R"({{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json",)"
                  R"("config":{{"mediaType":"application/vnd.oci.image.config.v1+json",)"
                  R"("digest":"sha256:{}","size":{}}},"layers":[]}})",
                  sha256_hex(config), config.size());
  write_file(dir / "oci-layout", R"({"imageLayoutVersion":"1.0.0"})");
  write_file(dir / "blobs/sha256" / sha256_hex(config), config);
  write_file(dir / "blobs/sha256" / sha256_hex(manifest), manifest);
  write_file(
      dir / "index.json",
      fmt::format(R"({{"schemaVersion":2,"manifests":[{{"mediaType":)"
                  R"("application/vnd.oci.image.manifest.v1+json","digest":"sha256:{}",)"
                  R"("size":{},"annotations":{{"org.opencontainers.image.ref.name":"1"}}}}]}})",
                  sha256_hex(manifest), manifest.size()));
}

TEST(CredentialHelperPeers, SkopeoAndDockerAuthenticateThroughTheHelper) {
  for (const char* tool :
       {"/usr/bin/skopeo", "/usr/bin/docker", "/usr/bin/docker-registry", "/usr/bin/htpasswd"}) {
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: run scripts/setup";
  }
  SimProcess sim(JsonValue{
      {"auth", {{"session_token", k_session_token}, {"pairing", {{"flow", {"ready"}}}}}}});
  const TestRegistry registry({.tls = false, .user = "_token", .password = k_session_token});
  Session user;
  TempDir bin;
  TempDir image;
  write_image_layout(image.path());
  // The program in a directory of its own: the helper link lands beside it, on the PATH.
  fs::copy_file(kelto_bin(), bin.path() / "kelto");
  user.env["PATH"] = bin.path().string() + ":" + user.env["PATH"];
  user.env["KELTO_API"] = sim.base_url();
  // No daemon anywhere: the docker CLI must talk to the registry itself.
  user.env["DOCKER_HOST"] = "unix://" + (user.home() / "no-daemon.sock").string();
  // Docker's configuration where the user keeps it, not in the home directory's .docker: the
  // tools find the helper only if kelto wrote it there.
  user.env["DOCKER_CONFIG"] = (user.home() / "docker-config").string();
  const auto run = [&](const std::vector<std::string>& argv) { return user.run_program(argv); };
  const std::string kelto = (bin.path() / "kelto").string();
  const std::string repo = registry.host() + "/demo/hello";

  const RunResult login = run({kelto, "auth", "login", "--no-browser"});
  ASSERT_EQ(login.status, 0) << login.err;
  const RunResult wired = run({kelto, "auth", "docker", "--registry", registry.host()});
  ASSERT_EQ(wired.status, 0) << wired.err;
  ASSERT_TRUE(fs::is_symlink(bin.path() / "docker-credential-kelto"));
  EXPECT_FALSE(fs::exists(user.home() / ".docker"));

  // Pushing needs the credentials too; the second copy is in Docker's own manifest format,
  // which is what this docker CLI reads.
  const RunResult pushed =
      run({"/usr/bin/skopeo", "--insecure-policy", "copy", "-q", "--dest-tls-verify=false",
           "oci:" + image.path().string() + ":1", "docker://" + repo + ":1"});
  ASSERT_EQ(pushed.status, 0) << pushed.err << registry.log();
  const RunResult pushed_v2 =
      run({"/usr/bin/skopeo", "--insecure-policy", "copy", "-q", "--format", "v2s2",
           "--dest-tls-verify=false", "oci:" + image.path().string() + ":1",
           "docker://" + repo + ":2"});
  ASSERT_EQ(pushed_v2.status, 0) << pushed_v2.err;

  const RunResult inspected =
      run({"/usr/bin/skopeo", "inspect", "--tls-verify=false", "docker://" + repo + ":1"});
  ASSERT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_EQ(JsonValue::parse(inspected.out)["Name"], repo);

  const RunResult manifest =
      run({"/usr/bin/docker", "manifest", "inspect", "--insecure", repo + ":2"});
  ASSERT_EQ(manifest.status, 0) << manifest.err;
  EXPECT_EQ(JsonValue::parse(manifest.out)["schemaVersion"], 2);
  EXPECT_NE(registry.log().find("auth.user.name=_token"), std::string::npos);

  // Signed out, the helper has nothing to give and both tools are refused.
  ASSERT_EQ(run({kelto, "auth", "logout"}).status, 0);
  const RunResult refused =
      run({"/usr/bin/skopeo", "inspect", "--tls-verify=false", "docker://" + repo + ":1"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE(refused.err.find("not logged in"), std::string::npos) << refused.err;
  const RunResult refused_docker =
      run({"/usr/bin/docker", "manifest", "inspect", "--insecure", repo + ":2"});
  EXPECT_NE(refused_docker.status, 0);
}

} // namespace
} // namespace kelto::test
