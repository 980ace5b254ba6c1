// The credential helper as real container tools use it: a user signs in, wires Docker with
// `kelto auth docker`, and skopeo and the docker CLI then authenticate to a password-protected
// docker-registry on the loopback only through `docker-credential-kelto get`.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "process.hpp"
#include "sim.hpp"

namespace kelto::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Short enough for bcrypt, which reads only the first 72 bytes of a password; expires in 2100.
constexpr const char* k_session_token = "eyJhbGciOiJub25lIn0.eyJleHAiOjQxMDI0NDQ4MDB9.reg";

std::string sha256_hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex += fmt::format("{:02x}", digest[i]);
  }
  return hex;
}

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

int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// Debian's docker-registry on 127.0.0.1 with one htpasswd user, stopped by PID at the end.
class Registry {
public:
  Registry(const std::string& user, const std::string& password) : port_(free_port()) {
    const RunResult hashed = run_process(
        {.argv = {"/usr/bin/htpasswd", "-Bbn", user, password}, .env = base_env(dir_.path())});
    if (hashed.status != 0) {
      throw std::runtime_error("htpasswd failed: " + hashed.err);
    }
    write_file(dir_.path() / "htpasswd", hashed.out);
    write_file(dir_.path() / "config.yml",
               fmt::format("version: 0.1\nlog:\n  level: info\nstorage:\n  filesystem:\n"
                           "    rootdirectory: {0}/data\nhttp:\n  addr: 127.0.0.1:{1}\n"
                           "auth:\n  htpasswd:\n    realm: kelto-test\n    path: {0}/htpasswd\n",
                           dir_.path().string(), port_));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = (dir_.path() / "registry.log").string();
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    char* no_env[] = {nullptr};
    pid_ = spawn_with_default_signals(
        {"/usr/bin/docker-registry", "serve", (dir_.path() / "config.yml").string()}, no_env,
        actions);
    posix_spawn_file_actions_destroy(&actions);
    for (int i = 0; i < 200 && pid_ > 0 && !accepts_connections(port_); ++i) {
      std::this_thread::sleep_for(25ms);
    }
  }
  ~Registry() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  std::string host() const { return fmt::format("127.0.0.1:{}", port_); }
  std::string log() const { return read_file(dir_.path() / "registry.log"); }

private:
  TempDir dir_;
  int port_;
  pid_t pid_ = -1;
};

TEST(CredentialHelperPeers, SkopeoAndDockerAuthenticateThroughTheHelper) {
  for (const char* tool :
       {"/usr/bin/skopeo", "/usr/bin/docker", "/usr/bin/docker-registry", "/usr/bin/htpasswd"}) {
    ASSERT_TRUE(fs::exists(tool)) << tool << " is missing: run scripts/setup";
  }
  SimProcess sim(JsonValue{
      {"auth", {{"session_token", k_session_token}, {"pairing", {{"flow", {"ready"}}}}}}});
  Registry registry("_token", k_session_token);
  TempDir home;
  TempDir bin;
  TempDir image;
  write_image_layout(image.path());
  // The program in a directory of its own: the helper link lands beside it, on the PATH.
  fs::copy_file(KELTO_BIN, bin.path() / "kelto");
  auto env = base_env(home.path());
  env["PATH"] = bin.path().string() + ":" + env["PATH"];
  env["KELTO_API"] = sim.base_url();
  // No daemon anywhere: the docker CLI must talk to the registry itself.
  env["DOCKER_HOST"] = "unix://" + (home.path() / "no-daemon.sock").string();
  const auto run = [&](std::vector<std::string> argv) {
    return run_process({.argv = std::move(argv), .env = env, .timeout = 60s});
  };
  const std::string kelto = (bin.path() / "kelto").string();
  const std::string repo = registry.host() + "/demo/hello";

  const RunResult login = run({kelto, "auth", "login", "--no-browser"});
  ASSERT_EQ(login.status, 0) << login.err;
  const RunResult wired = run({kelto, "auth", "docker", "--registry", registry.host()});
  ASSERT_EQ(wired.status, 0) << wired.err;
  ASSERT_TRUE(fs::is_symlink(bin.path() / "docker-credential-kelto"));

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
