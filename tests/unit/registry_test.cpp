// The OCI push client: the manifest bytes, where uploads may go, the token exchange and the
// request sequence of a push, against a scripted registry that answers as each case needs.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

#include "core/sha256.hpp"
#include "core/temp_file.hpp"
#include "platform/registry.hpp"
#include "raw_server.hpp"
#include "scripted_server.hpp"
#include "tls.hpp"

namespace kelto {
namespace {

using test::ScriptedServer;

const std::string k_config_digest =
    "sha256:44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

const std::string k_layer_bytes = "layer bytes";

// A layer of three files whose archive is `bytes` in a temporary file, open while this lives.
struct LayerFile {
  explicit LayerFile(std::string_view bytes = k_layer_bytes) {
    auto scratch = anonymous_temp_file(temp_dir());
    if (!scratch) {
      ADD_FAILURE() << scratch.error();
      return;
    }
    file = std::move(*scratch);
    if (::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      ADD_FAILURE() << "cannot write the layer file";
    }
    layer = {.archive = {.fd = file.get(), .size = bytes.size()},
             .digest = sha256_digest(bytes),
             .files = 3};
  }
  UniqueFd file;
  SiteLayer layer;
};

TEST(Registry, ManifestBytesAreCompactWithSortedKeys) {
  const SiteLayer site{.archive = {.fd = -1, .size = 1000}, .digest = "sha256:abc", .files = 3};
  EXPECT_EQ(site_manifest(site),
            R"({"annotations":{"dev.kelto.site.files":"3",)"
            R"("org.opencontainers.image.created":"1970-01-01T00:00:00Z"},)"
            R"("artifactType":"application/vnd.kelto.static-site.v1",)"
            R"("config":{"digest":")" +
                k_config_digest +
                R"(","mediaType":"application/vnd.oci.empty.v1+json","size":2},)"
                R"("layers":[{"digest":"sha256:abc",)"
                R"("mediaType":"application/vnd.oci.image.layer.v1.tar+zstd","size":1000}],)"
                R"("mediaType":"application/vnd.oci.image.manifest.v1+json","schemaVersion":2})");
}

TEST(Registry, UploadCompletionStaysOnTheRegistrysOrigin) {
  const std::string base = "https://reg.example:5000";
  const std::string digest = "sha256:ab";
  struct Case {
    const char* location;
    std::optional<std::string> url; // none: refused
  } cases[] = {
      {"/v2/p/a/blobs/uploads/123?state=x",
       base + "/v2/p/a/blobs/uploads/123?state=x&digest=sha256%3Aab"},
      {"/v2/p/a/blobs/uploads/123", base + "/v2/p/a/blobs/uploads/123?digest=sha256%3Aab"},
      {"https://reg.example:5000/v2/u/1", "https://reg.example:5000/v2/u/1?digest=sha256%3Aab"},
      // Built from the registry's own origin and the path and query read from the Location.
      {"HTTPS://REG.example:5000/v2/u/1", base + "/v2/u/1?digest=sha256%3Aab"},
      {"//reg.example:5000/v2/u/1?s=1", base + "/v2/u/1?s=1&digest=sha256%3Aab"},
      {"https://reg.example:5000", base + "/?digest=sha256%3Aab"},
      {"/v2/u/1?s=1#f", base + "/v2/u/1?s=1&digest=sha256%3Aab"}, // a fragment is never sent
      {"https://reg.example:5000#@x/", base + "/?digest=sha256%3Aab"},
      {"//evil.example/x", std::nullopt}, // another host, reached by a network-path reference
      {"https:/reg.example:5000//", std::nullopt}, // no host at all
      {"https://evil.example/v2/u/1", std::nullopt},
      {"http://reg.example:5000/v2/u/1", std::nullopt}, // the token would travel in the clear
      {"https://reg.example:5000.evil.example/u", std::nullopt},
      {"https://reg.example:5000@evil.example/u", std::nullopt},
      {"https://reg.example:50001/u", std::nullopt},
      {"v2/u/1", std::nullopt}, // appended to the base it would change the port
      {"httpx", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    const auto url = upload_completion_url(base, c.location, digest);
    if (c.url) {
      ASSERT_TRUE(url) << url.error();
      EXPECT_EQ(*url, *c.url);
    } else {
      ASSERT_FALSE(url);
      EXPECT_EQ(url.error(),
                fmt::format("upload start returned a Location outside {}: {}", base, c.location));
    }
  }

  // The scheme's default port may be written on either side or on neither.
  const struct {
    const char* base;
    const char* location;
    bool accepted;
  } ports[] = {
      {"https://reg.example:443", "https://reg.example/u", true},
      {"https://reg.example", "https://REG.example:443/u", true},
      {"https://reg.example", "https://reg.example:444/u", false},
      {"https://reg.example:443", "http://reg.example:443/u", false},
  };
  for (const auto& c : ports) {
    SCOPED_TRACE(c.location);
    const auto url = upload_completion_url(c.base, c.location, digest);
    EXPECT_EQ(url.has_value(), c.accepted);
    if (url) {
      EXPECT_EQ(*url, std::string(c.base) + "/u?digest=sha256%3Aab");
    }
  }
}

TEST(Registry, BaseAndRepositoryAcceptOnlyAHostAndTwoSegments) {
  struct BaseCase {
    const char* host;
    std::optional<std::string> base;
  } bases[] = {
      {"registry.example", "https://registry.example"},
      {"https://https://registry.example//", "https://registry.example"},
      {"127.0.0.1:5000", "https://127.0.0.1:5000"},
      {"[::1]:5000/", "https://[::1]:5000"},
      {"registry.example/path", std::nullopt},
      {"user@evil.example", std::nullopt},
      {"http://registry.example", std::nullopt},
      {"reg.example?x=", std::nullopt},
  };
  for (const BaseCase& c : bases) {
    SCOPED_TRACE(c.host);
    const auto base = registry_base(c.host);
    EXPECT_EQ(base ? std::optional(*base) : std::nullopt, c.base);
  }
  struct RepoCase {
    const char* project;
    const char* app;
    bool ok;
  } repos[] = {
      {"demo", "site", true},  {"demo", "My_Site-2", true}, {"demo", "a/b", false},
      {"..", "site", false},   {"demo", "", false},         {"demo", "s?x", false},
      {"demo", "s%2F", false}, {"demo", "a b", false},      {"de\\mo", "site", false},
  };
  for (const RepoCase& c : repos) {
    SCOPED_TRACE(std::string(c.project) + "|" + c.app);
    const auto repository = registry_repository(c.project, c.app);
    EXPECT_EQ(repository.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*repository, std::string(c.project) + "/" + c.app);
    }
  }
}

TEST(Registry, TokenComesByBasicAuthFromTheApi) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string want; // the token, or the error text
    bool ok;
  } cases[] = {
      {"token", 200, R"({"token":"t1","access_token":"a1"})", "t1", true},
      {"access_token only", 200, R"({"access_token":"a1"})", "a1", true},
      {"empty token", 200, R"({"token":""})", "", true},
      {"token is a number", 200, R"({"token":5,"access_token":"a1"})",
       "registry token response had no token", false},
      {"neither key", 200, R"({"jwt":"x"})", "registry token response had no token", false},
      {"not an object", 200, R"(["t1"])", "registry token response had no token", false},
      {"not JSON", 200, "tok", "bad token response: [json.exception.parse_error.101]", false},
      {"denied", 401, "nope",
       "registry token denied (401 Unauthorized) — do you have registry.write on demo/site? nope",
       false},
      {"denied with a long page", 401, std::string(1500, 'x'),
       "registry token denied (401 Unauthorized) — do you have registry.write on demo/site? " +
           std::string(1024, 'x') + "… (1500 bytes)",
       false},
      {"denied with a long page whose first KiB ends inside a character", 401,
       std::string(1023, 'x') + "é" + std::string(100, 'y'),
       "registry token denied (401 Unauthorized) — do you have registry.write on demo/site? " +
           std::string(1023, 'x') + "… (1125 bytes)",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer api;
    api.server().Get("/v1/registry/token", [&](const httplib::Request&, httplib::Response& res) {
      res.status = c.status;
      res.set_content(c.body, "application/json");
    });
    api.start();
    const auto session =
        registry_session(api.url() + "//", "secret", "https://reg.example/", "demo", "site",
                         test::compiled_in_roots(), http_session_new());
    ASSERT_EQ(api.requests().size(), 1u);
    const auto request = api.requests()[0];
    EXPECT_EQ(
        request.path,
        "/v1/registry/token?service=kelto-registry&scope=repository%3Ademo%2Fsite%3Apush%2Cpull");
    EXPECT_EQ(request.header("Authorization"), "Basic X3Rva2VuOnNlY3JldA==");
    if (c.ok) {
      ASSERT_TRUE(session) << session.error();
      EXPECT_EQ(session->token, c.want);
      EXPECT_EQ(session->base, "https://reg.example");
      EXPECT_EQ(session->repository, "demo/site");
      EXPECT_EQ(session->timeout, std::chrono::seconds(300));
    } else {
      ASSERT_FALSE(session);
      EXPECT_TRUE(session.error().starts_with(c.want)) << session.error();
    }
  }

  const auto refused =
      registry_session("http://127.0.0.1:" + std::to_string(test::refused_port()), "secret", "reg",
                       "demo", "site", test::compiled_in_roots(), http_session_new());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with("registry token request failed: ")) << refused.error();
}

// How the scripted registry answers each step of a push.
struct Script {
  int head = 404;
  int post = 202;
  std::optional<std::string> location = "/v2/demo/site/blobs/uploads/u1?state=s";
  int blob_put = 201;
  int manifest_put = 201;
  std::string manifest_body;
};

TEST(Registry, PushSendsBlobsThenTheManifestUnderEachTagAndItsDigest) {
  const LayerFile layer_file;
  const SiteLayer& site = layer_file.layer;
  const std::string manifest = site_manifest(site);
  const std::string manifest_digest = sha256_digest(manifest);
  const std::string upload = "/v2/demo/site/blobs/uploads/u1?state=s&digest=sha256%3A";
  const std::string layer_put = "PUT " + upload + site.digest.substr(7);
  const std::string config_put = "PUT " + upload + k_config_digest.substr(7);
  const std::string layer_head = "HEAD /v2/demo/site/blobs/" + site.digest;
  const std::string config_head = "HEAD /v2/demo/site/blobs/" + k_config_digest;
  const std::string start = "POST /v2/demo/site/blobs/uploads/";
  const std::vector<std::string> manifest_puts = {"PUT /v2/demo/site/manifests/v4",
                                                  "PUT /v2/demo/site/manifests/latest",
                                                  "PUT /v2/demo/site/manifests/" + manifest_digest};
  const auto with_manifests = [&](std::vector<std::string> requests) {
    requests.insert(requests.end(), manifest_puts.begin(), manifest_puts.end());
    return requests;
  };

  struct Case {
    const char* name;
    Script script;
    std::vector<std::string> want_requests;
    std::string want_error;              // empty: the push succeeds
    std::uint64_t layer_beyond_file = 0; // bytes the layer claims beyond the end of its file
  } cases[] = {
      {"uploads both blobs",
       {},
       with_manifests({layer_head, start, layer_put, config_head, start, config_put}),
       ""},
      {"registry has both blobs", {.head = 200}, with_manifests({layer_head, config_head}), ""},
      {"upload start refused",
       {.post = 403},
       {layer_head, start},
       "upload start for site layer: HTTP 403 Forbidden"},
      {"no Location",
       {.location = std::nullopt},
       {layer_head, start},
       "upload start returned no Location"},
      {"Location with a stray byte",
       {.location = "/v2/demo/site/blobs/uploads/u\x01"},
       {layer_head, start},
       "upload start returned no Location"},
      {"Location on another origin",
       {.location = "https://elsewhere.example/u1"},
       {layer_head, start},
       "upload start returned a Location outside "},
      {"blob upload refused",
       {.blob_put = 400},
       {layer_head, start, layer_put},
       "blob upload for site layer: HTTP 400 Bad Request"},
      {"manifest PUT fails",
       {.head = 200, .manifest_put = 500, .manifest_body = "storage full"},
       {layer_head, config_head, manifest_puts[0]},
       "manifest PUT v4: HTTP 500 Internal Server Error storage full"},
      {"manifest PUT fails with a long page",
       {.head = 200, .manifest_put = 500, .manifest_body = std::string(2000, 'e')},
       {layer_head, config_head, manifest_puts[0]},
       "manifest PUT v4: HTTP 500 Internal Server Error " + std::string(1024, 'e') +
           "… (2000 bytes)"},
      {"layer file shorter than the layer",
       {},
       {layer_head, start},
       "blob upload: reading the request body: the file ended 5 bytes early",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer registry;
    auto& server = registry.server();
    server.Get(
        R"(/v2/demo/site/blobs/sha256:[0-9a-f]+)",
        [&](const httplib::Request&, httplib::Response& res) { res.status = c.script.head; });
    server.Post("/v2/demo/site/blobs/uploads/",
                [&](const httplib::Request&, httplib::Response& res) {
                  res.status = c.script.post;
                  if (c.script.location) {
                    res.set_header("Location", *c.script.location);
                  }
                });
    server.Put(
        "/v2/demo/site/blobs/uploads/u1",
        [&](const httplib::Request&, httplib::Response& res) { res.status = c.script.blob_put; });
    server.Put(R"(/v2/demo/site/manifests/.+)",
               [&](const httplib::Request&, httplib::Response& res) {
                 res.status = c.script.manifest_put;
                 res.set_content(c.script.manifest_body, "text/plain");
               });
    registry.start();

    const RegistrySession session{.base = registry.url(),
                                  .repository = "demo/site",
                                  .token = "rt",
                                  .roots = test::compiled_in_roots()};
    SiteLayer layer = site;
    layer.archive.size += c.layer_beyond_file;
    const auto pushed = push_site_manifest(session, layer, {"v4", "latest"});

    std::vector<std::string> got;
    for (const auto& request : registry.requests()) {
      got.push_back(request.method + " " + request.path);
      EXPECT_EQ(request.header("Authorization"), "Bearer rt") << got.back();
      if (request.method == "PUT" && request.path.starts_with("/v2/demo/site/manifests/")) {
        EXPECT_EQ(request.body, manifest);
        EXPECT_EQ(request.header("Content-Type"), "application/vnd.oci.image.manifest.v1+json");
      } else if (request.method == "PUT") {
        EXPECT_EQ(request.body, request.path.find(site.digest.substr(7)) != std::string::npos
                                    ? k_layer_bytes
                                    : std::string("{}"));
        EXPECT_EQ(request.header("Content-Type"), "application/octet-stream");
      } else if (request.method == "POST") {
        EXPECT_EQ(request.header("Content-Length"), "0");
        EXPECT_FALSE(request.has_header("Content-Type")) << request.header("Content-Type");
      }
    }
    if (c.layer_beyond_file != 0) {
      std::erase(got, layer_put); // an upload cut short may or may not reach the handler
    }
    EXPECT_EQ(got, c.want_requests);
    if (c.want_error.empty()) {
      ASSERT_TRUE(pushed) << pushed.error();
      EXPECT_EQ(pushed->digest, manifest_digest);
      EXPECT_EQ(pushed->reference,
                "127.0.0.1:" + std::to_string(registry.port()) + "/demo/site@" + manifest_digest);
    } else {
      ASSERT_FALSE(pushed);
      EXPECT_TRUE(pushed.error().starts_with(c.want_error)) << pushed.error();
    }
  }
}

TEST(Registry, TransportFailuresNameTheStep) {
  // Every answer ends inside its header block: no answer, so not "the registry has the blob".
  const test::RawServer cut([](const std::string&, const std::string&) {
    return test::RawReply{.bytes = "HTTP/1.1 200 OK\r\n"};
  });
  const struct {
    const char* name;
    std::string base;
  } cases[] = {
      {"refused", "http://127.0.0.1:" + std::to_string(test::refused_port())},
      {"cut inside the headers", cut.url()},
  };
  const LayerFile layer_file;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RegistrySession session{.base = c.base,
                                  .repository = "demo/site",
                                  .token = "rt",
                                  .roots = test::compiled_in_roots()};
    const auto pushed = push_site_manifest(session, layer_file.layer, {"v1", "latest"});
    ASSERT_FALSE(pushed);
    EXPECT_TRUE(pushed.error().starts_with("blob HEAD: ")) << pushed.error();
  }
}

} // namespace
} // namespace kelto
