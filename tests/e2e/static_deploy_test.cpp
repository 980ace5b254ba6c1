// A static app deployed through the real binary: the site packed, pushed over TLS to a real
// docker-registry named by the simulator, read back intact by skopeo, and its reference deployed.
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "network_namespace.hpp"
#include "raw_server.hpp"
#include "sim_fixture.hpp"
#include "tcp_relay.hpp"
#include "test_registry.hpp"
#include "tls.hpp"

namespace kelto::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

JsonValue seed(const JsonValue& registry) {
  JsonValue world = base_seed(R"({"convergence": {"pending_polls": 0, "deploying_polls": 0}})");
  world["registry"] = registry;
  return world;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  return lines;
}

class StaticDeploy : public testing::Test {
protected:
  StaticDeploy() {
    user_.write("app.toml", "app = \"site\"\nkind = \"static\"\n\n[static]\ndir = \"public\"\n");
    for (const char* name : {"index.html", "b.txt", "a-b.txt", "a/x.txt", "css/site.css"}) {
      user_.write(fs::path("public") / name, std::string("content of ") + name + "\n");
    }
  }

  // Runs kelto against `sim` in project demo, trusting the CA in `ca_file` when one is named.
  RunResult kelto(const SimProcess& sim, const std::vector<std::string>& args,
                  const std::string& ca_file = "") {
    user_.use_api(sim.base_url(), k_test_token);
    if (ca_file.empty()) {
      user_.env.erase("SSL_CERT_FILE");
    } else {
      user_.env["SSL_CERT_FILE"] = ca_file;
    }
    std::vector<std::string> argv = {"--project", "demo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return user_.run(argv);
  }

  RunResult skopeo(const TestRegistry& registry, std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/skopeo", "--insecure-policy"};
    argv.insert(argv.end(), args.begin(), args.end());
    // The flag goes after the verb, and copy names it for its source.
    argv.insert(argv.begin() + 3, (args[0] == "copy" ? "--src-cert-dir=" : "--cert-dir=") +
                                      registry.cert_dir().string());
    return user_.run_program(argv);
  }

  Session user_;
};

TEST_F(StaticDeploy, PushesTheSiteToTheRegistryAndDeploysItsReference) {
  const TestRegistry registry;
  const SimProcess sim(seed({{"domain", registry.host()}, {"token", "reg-1"}}));

  const RunResult run = kelto(sim, {"--json", "app", "deploy"}, registry.ca_file().string());
  ASSERT_EQ(run.status, 0) << run.err << registry.log();
  const std::vector<std::string> lines = lines_of(run.out);
  ASSERT_GE(lines.size(), 3u) << run.out;
  const JsonValue packed = JsonValue::parse(lines[0]);
  const JsonValue pushed = JsonValue::parse(lines[1]);
  EXPECT_EQ(packed["event"], "app.deploy");
  EXPECT_EQ(packed["data"]["files"], 5);
  EXPECT_EQ(packed["data"]["phase"], "packed");
  const std::string layer_digest = packed["data"]["digest"];
  const std::string digest = pushed["data"]["digest"];
  const std::string reference = pushed["data"]["reference"];
  EXPECT_EQ(reference, registry.host() + "/demo/site@" + digest);

  // The reference is what the platform was asked to deploy.
  for (const JsonValue& request : sim.requests()) {
    if (request["path"].get<std::string>().starts_with("/v1/registry/token")) {
      EXPECT_EQ(request["path"], "/v1/registry/token?service=kelto-registry&scope="
                                 "repository%3Ademo%2Fsite%3Apush%2Cpull");
    }
  }
  const std::vector<JsonValue> posts = sent(sim, "POST", {});
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0]["spec"]["image"], reference);
  EXPECT_EQ(posts[0]["spec"]["kind"], "static");

  // The manifest as the registry serves it under each name is the one whose digest was deployed.
  for (const std::string& name : {std::string(":v1"), std::string(":latest"), "@" + digest}) {
    SCOPED_TRACE(name);
    const RunResult raw =
        skopeo(registry, {"inspect", "--raw", "docker://" + registry.host() + "/demo/site" + name});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_EQ(sha256_digest(raw.out), digest);
    const JsonValue manifest = JsonValue::parse(raw.out);
    EXPECT_EQ(manifest["artifactType"], "application/vnd.kelto.static-site.v1");
    EXPECT_EQ(manifest["layers"][0]["mediaType"], "application/vnd.oci.image.layer.v1.tar+zstd");
    EXPECT_EQ(manifest["layers"][0]["digest"], layer_digest);
    EXPECT_EQ(manifest["annotations"]["dev.kelto.site.files"], "5");
  }

  // The layer copied out is the archive: same digest, and it lists the site in path order.
  const TempDir out;
  const RunResult copy =
      skopeo(registry, {"copy", "docker://" + registry.host() + "/demo/site@" + digest,
                        "dir:" + (out.path() / "artifact").string()});
  ASSERT_EQ(copy.status, 0) << copy.err;
  const fs::path layer = out.path() / "artifact" / layer_digest.substr(7);
  EXPECT_EQ(sha256_digest(read_file(layer)), layer_digest);
  const RunResult tar_bytes = user_.run_program({"/usr/bin/zstd", "-dc", layer.string()});
  ASSERT_EQ(tar_bytes.status, 0) << tar_bytes.err;
  const RunResult listing = user_.run_program({"/usr/bin/tar", "-tf", "-"}, tar_bytes.out);
  EXPECT_EQ(listing.out, "a/x.txt\na-b.txt\nb.txt\ncss/site.css\nindex.html\n");

  // The next deploy tags the version after the app's current one.
  const RunResult again = kelto(sim, {"app", "deploy"}, registry.ca_file().string());
  ASSERT_EQ(again.status, 0) << again.err;
  const std::vector<std::string> human = lines_of(again.out);
  ASSERT_GE(human.size(), 2u) << again.out;
  EXPECT_EQ(human[0], "→ packed public — 5 files, 0 KiB compressed");
  EXPECT_EQ(human[1], "→ pushed " + registry.host() + "/demo/site @ " + digest.substr(0, 19));
  const RunResult tags =
      skopeo(registry, {"list-tags", "docker://" + registry.host() + "/demo/site"});
  ASSERT_EQ(tags.status, 0) << tags.err;
  const JsonValue tag_list = JsonValue::parse(tags.out)["Tags"];
  EXPECT_EQ(tag_list, JsonValue::parse(R"(["latest","v1","v2"])"));
}

// The push's requests share one connection to the registry: at a distant registry each new one
// would cost round trips.
TEST_F(StaticDeploy, ThePushHoldsOneConnectionToTheRegistry) {
  const TestRegistry registry;
  const TcpRelay relay(std::stoi(registry.host().substr(registry.host().rfind(':') + 1)));
  const SimProcess sim(
      seed({{"domain", fmt::format("127.0.0.1:{}", relay.port())}, {"token", "reg-1"}}));
  const RunResult run = kelto(sim, {"app", "deploy"}, registry.ca_file().string());
  ASSERT_EQ(run.status, 0) << run.err << registry.log();
  EXPECT_EQ(relay.connections(), 1);
}

// A registry on the default HTTPS port may be named with or without ":443", and it may write its
// upload locations either way too: both name one origin. A location on another port does not.
// Port 443 is taken in a private network namespace, where no other program can hold it.
TEST_F(StaticDeploy, ARegistryOnTheDefaultPortMaySpellItsPortEitherWay) {
  if (!runs_in_private_network()) {
    return;
  }
  const struct {
    const char* name;
    const char* domain;
    const char* own_url; // the registry repeats the request's Host ("127.0.0.1") without one
    int status;
  } cases[] = {
      {"domain with the port, locations without", "127.0.0.1:443", "", 0},
      {"domain without the port, locations with", "127.0.0.1", "https://127.0.0.1:443", 0},
      {"locations on another port", "127.0.0.1:443", "https://127.0.0.1:444", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TestRegistry registry({.port = 443, .own_url = c.own_url});
    const SimProcess sim(seed({{"domain", c.domain}, {"token", "reg-1"}}));
    const RunResult run = kelto(sim, {"app", "deploy"}, registry.ca_file().string());
    EXPECT_EQ(run.status, c.status) << run.err << registry.log();
    const std::vector<JsonValue> deploys = sent(sim, "POST", {});
    if (c.status != 0) {
      EXPECT_TRUE(deploys.empty());
      EXPECT_TRUE(run.err.starts_with("error: upload start returned a Location outside "
                                      "https://127.0.0.1:443: https://127.0.0.1:444/v2/demo/site/"))
          << run.err;
    } else {
      ASSERT_EQ(deploys.size(), 1u);
      EXPECT_TRUE(deploys[0]["spec"]["image"].get<std::string>().starts_with(std::string(c.domain) +
                                                                             "/demo/site@sha256:"))
          << deploys[0];
    }
  }
}

// A registry that follows every blob HEAD's answer with a second one nobody asked for (an upload
// started at STRAY), and refuses the manifest pushed by its digest. The first stray arrives with
// its answer, so the next request sees it and goes out on a new connection. Each later stray, on
// the connections that follow, comes with its answer or a few milliseconds after it, when the next
// request has left and no check could tell the stray from that request's answer. Every request
// must read its own answer: the push fails at the manifest, and nothing is deployed.
TEST_F(StaticDeploy, AStrayAnswerFromTheRegistryIsNeverTheNextRequestsAnswer) {
  const auto answer = [](std::string_view status, std::string_view headers,
                         std::string_view body = "") {
    return fmt::format("HTTP/1.1 {}\r\n{}Content-Length: {}\r\n\r\n{}", status, headers,
                       body.size(), body);
  };
  const std::string stray =
      answer("202 Accepted", "Location: /v2/demo/site/blobs/uploads/STRAY\r\n");
  const struct {
    const char* name;
    std::chrono::milliseconds later; // between a later HEAD's answer and its stray
  } ways[] = {{"later strays with their answer", 0ms}, {"later strays 3 ms after it", 3ms}};
  const TestCa ca;
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    std::mutex mutex;
    std::vector<std::string> requests; // "METHOD path" of each request, in order
    int heads = 0;
    int uploads = 0;
    RawServer registry(ca.issue("IP:127.0.0.1"), [&](const std::string& head, const std::string&) {
      const std::lock_guard lock(mutex);
      const std::string line = head.substr(0, head.find(" HTTP/"));
      requests.push_back(line);
      const auto reply = [](std::string bytes) {
        return RawReply{.bytes = std::move(bytes), .close_after = false};
      };
      if (line.starts_with("HEAD ")) {
        return RawReply{.bytes = answer("404 Not Found", ""),
                        .pause = ++heads == 1 ? 0ms : way.later,
                        .stray = stray,
                        .close_after = false};
      }
      if (line.starts_with("POST /v2/demo/site/blobs/uploads/")) {
        return reply(answer("202 Accepted", fmt::format("Location: /v2/demo/site/blobs/uploads/"
                                                        "u{}\r\n",
                                                        ++uploads)));
      }
      if (line.starts_with("PUT /v2/demo/site/blobs/uploads/STRAY")) {
        return reply(answer("404 Not Found", "", R"({"errors":[{"code":"BLOB_UPLOAD_UNKNOWN"}]})"));
      }
      if (line.starts_with("PUT /v2/demo/site/manifests/sha256:")) {
        return reply(answer("500 Internal Server Error", "", "manifest store unavailable"));
      }
      return reply(answer("201 Created", ""));
    });
    const SimProcess sim(
        seed({{"domain", fmt::format("127.0.0.1:{}", registry.port())}, {"token", "reg-1"}}));
    const RunResult run = kelto(sim, {"app", "deploy", "--detach"}, ca.ca_file().string());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_TRUE(run.err.starts_with("error: manifest PUT sha256:")) << run.err;
    EXPECT_TRUE(run.err.ends_with(": HTTP 500 Internal Server Error manifest store unavailable\n"))
        << run.err;
    EXPECT_EQ(run.out.find("pushed"), std::string::npos) << run.out;
    EXPECT_TRUE(sent_requests(sim, "POST").empty()) << "nothing may be deployed";
    const std::lock_guard lock(mutex);
    // Both blobs were started and uploaded by their own answers, and every manifest was sent.
    EXPECT_EQ(heads, 2);
    EXPECT_EQ(uploads, 2);
    EXPECT_EQ(std::ranges::count_if(requests,
                                    [](const std::string& request) {
                                      return request.find("STRAY") != std::string::npos;
                                    }),
              0);
    EXPECT_EQ(std::ranges::count_if(requests,
                                    [](const std::string& request) {
                                      return request.starts_with("PUT /v2/demo/site/manifests/");
                                    }),
              3);
    // The stray on the first connection was seen, and its server given a connection per request.
    EXPECT_GT(registry.connections(), 2);
  }
}

TEST_F(StaticDeploy, FailuresBeforeThePushEndTheDeployWithTheirKind) {
  struct Case {
    const char* name;
    JsonValue registry;
    JsonValue fault;
    int status;
    std::string err;
  } cases[] = {
      {"no registry configured", JsonValue::object(), nullptr, 1,
       "error: this platform has no OCI registry configured, so there is nowhere to store the site "
       "artifact (an operator must set it under Admin → Registry)\n"},
      {"registry domain of spaces",
       {{"domain", "   "}},
       nullptr,
       1,
       "error: this platform has no OCI registry configured, so there is nowhere to store the site "
       "artifact (an operator must set it under Admin → Registry)\n"},
      {"registry domain with a path",
       {{"domain", "reg.example/prefix"}},
       nullptr,
       1,
       "error: registry host reg.example/prefix is not a host name\n"},
      {"token denied",
       {{"domain", "127.0.0.1:1"}},
       {{"path", "^/v1/registry/token"}, {"status", 401}, {"body", "no push for you"}},
       3,
       "error: registry token denied (401 Unauthorized) — do you have registry.write on demo/site? "
       "no push for you\n"},
      {"token is a number",
       {{"domain", "127.0.0.1:1"}, {"token_answer", {{"token", 5}, {"access_token", "x"}}}},
       nullptr,
       3,
       "error: registry token response had no token\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SimProcess sim(seed(c.registry));
    if (!c.fault.is_null()) {
      sim.add_fault(c.fault);
    }
    const RunResult run = kelto(sim, {"app", "deploy"});
    EXPECT_EQ(run.status, c.status);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(sent_requests(sim, "POST").empty()) << "nothing may be deployed";
  }

  // The site directory is checked before anything reaches the registry.
  fs::remove_all(user_.work() / "public");
  const SimProcess sim(seed({{"domain", "127.0.0.1:1"}}));
  const RunResult run = kelto(sim, {"app", "deploy"});
  EXPECT_EQ(run.status, 2);
  EXPECT_EQ(run.err, "error: public is not a directory — set [static].dir to your build output\n");
}

} // namespace
} // namespace kelto::test
