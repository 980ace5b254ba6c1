/*
 * Pushes a static site to an OCI registry. registry_session validates the repository name and
 * registry host, then trades the API token, sent by HTTP Basic, for a registry bearer token; every
 * later request is built from that session by registry_request. push_site_manifest uploads the
 * site layer and the empty config through push_blob (HEAD to skip a stored blob, POST to start,
 * PUT to the checked Location). Only then does it PUT the manifest under each tag and its digest.
 * The helpers keep the token on the registry's own origin and keep messages short and printable.
 */
#include "platform/registry.hpp"

#include <openssl/evp.h>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/api_client.hpp"
#include "platform/http.hpp"

namespace kelto {
namespace {

// The config blob is an empty JSON object. Its digest and size go into the manifest, and it is
// uploaded like any other blob.
constexpr std::string_view k_empty_config = "{}";

bool is_success(long status) {
  return status >= 200 && status <= 299;
}

// Records why a document is not JSON, in the parser's own words, without building it.
struct ParseErrorSax : nlohmann::json_sax<JsonValue> {
  std::string error;
  // Every value callback accepts and discards, so sax_parse walks the whole document without
  // building a value; only parse_error stops it.
  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return true; }
  bool key(string_t&) override { return true; }
  bool end_object() override { return true; }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    // Returning false aborts the parse, which then reports failure.
    error = ex.what();
    return false;
  }
};

TextResult<JsonValue> parse_token_answer(std::string_view body) {
  ParseErrorSax sax;
  // The SAX pass exists only to capture the parser's message. The value is built by the second
  // parse, once the text is known to be valid.
  if (!JsonValue::sax_parse(body, &sax) || !sax.error.empty()) {
    return std::unexpected("bad token response: " + sax.error);
  }
  auto parsed = parse_json(body);
  if (!parsed) {
    return std::unexpected(std::string("bad token response: unreadable JSON"));
  }
  return std::move(*parsed);
}

// Requests of one session carry its token and its time-out.
HttpRequest registry_request(const RegistrySession& session, std::string method, std::string url) {
  return {.method = std::move(method),
          .url = std::move(url),
          .headers = {{"Authorization", "Bearer " + session.token}},
          .timeout = session.timeout,
          .session = session.http,
          .roots = session.roots};
}

bool is_visible_header_value(std::string_view value) {
  for (const char c : value) {
    // Tab and the printable ASCII from '!' to '~' pass. A space, a control character or any other
    // byte rejects the value, so a Location cannot bring spaces or line breaks into the URL built
    // from it.
    if (c != '\t' && (c < 0x21 || c > 0x7e)) {
      return false;
    }
  }
  return true;
}

// The body of `response` as a message shows it: whole when short, else its first KiB (not cut
// inside a character) and its size. A registry's error page can be megabytes long.
std::string body_for_message(const HttpResponse& response) {
  constexpr std::size_t k_shown = 1024;
  const std::string_view body = response.body;
  if (body.size() <= k_shown) {
    return body_text(response);
  }
  std::size_t cut = k_shown;
  // Backs up over at most three continuation bytes so the cut lands on a character start. If a
  // three-byte character takes bytes 1022 to 1024, then bytes 1024 and 1023 are continuations, cut
  // falls to 1022, and the shown text ends just before that character.
  for (int back = 0; back < 3 && is_utf8_continuation(body[cut]); ++back) {
    --cut;
  }
  return fmt::format("{}… ({} bytes)", to_valid_utf8(body.substr(0, cut)), body.size());
}

// The host and port of `url` as a registry reference names them: "HOST" or "HOST:PORT", the port
// only where the URL writes it.
std::string authority_text(const UrlParts& url) {
  const std::string host = host_in_url(url.origin.host);
  return url.port_written ? host + ":" + url.origin.port : host;
}

} // namespace

std::string basic_credentials(std::string_view user, std::string_view password) {
  const std::string plain = std::string(user) + ":" + std::string(password);
  // Base64 turns every 3 bytes, rounded up, into 4 characters; the extra byte is for the NUL that
  // EVP_EncodeBlock writes, which the resize drops. "u:pw" (4 bytes) reserves 4*2+1 = 9 bytes and
  // encodes to 8 characters.
  std::string encoded(4 * ((plain.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                     reinterpret_cast<const unsigned char*>(plain.data()),
                                     static_cast<int>(plain.size()));
  encoded.resize(static_cast<std::size_t>(length));
  return "Basic " + encoded;
}

TextResult<std::string> registry_repository(std::string_view project, std::string_view app) {
  for (const std::string_view part : {project, app}) {
    // Each byte must be printable, non-space ASCII other than '/', '\\', '?', '#' and '%'. That
    // way a name cannot add a path segment, query, fragment or percent escape to the URLs built
    // from it.
    bool usable = !part.empty() && part != "." && part != "..";
    for (const char c : part) {
      usable = usable && c > 0x20 && c < 0x7f && c != '/' && c != '\\' && c != '?' && c != '#' &&
               c != '%';
    }
    if (!usable) {
      return std::unexpected(
          fmt::format("'{}' cannot name a registry repository", visible_text(part)));
    }
  }
  return fmt::format("{}/{}", project, app);
}

TextResult<std::string> registry_base(std::string_view registry_host) {
  std::string_view rest = registry_host;
  while (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  }
  const std::string host = without_trailing_slashes(rest);
  // Only a host and port may follow the scheme: a path, user info or query from the answer would
  // send the bearer token somewhere other than the registry it names.
  const auto parts = read_url("https://" + host);
  // The text must read back as exactly its own authority. "reg:5000" passes, while "reg/path" or
  // "user@reg" reads back as a different authority and is refused.
  if (!parts || authority_text(*parts) != host) {
    return std::unexpected(
        fmt::format("registry host {} is not a host name", visible_text(registry_host)));
  }
  return "https://" + host;
}

TextResult<RegistrySession> registry_session(std::string_view api_base, std::string_view api_token,
                                             std::string_view registry_host,
                                             std::string_view project, std::string_view app,
                                             const TrustedRoots& roots,
                                             std::shared_ptr<HttpSession> http) {
  auto repository = registry_repository(project, app);
  if (!repository) {
    return std::unexpected(std::move(repository).error());
  }
  auto base = registry_base(registry_host);
  if (!base) {
    return std::unexpected(std::move(base).error());
  }
  RegistrySession session{.base = std::move(*base),
                          .repository = std::move(*repository),
                          .roots = roots,
                          .http = std::move(http)};

  // The scope asks for push and pull on this one repository, encoded as a single query value.
  std::string path = "/v1/registry/token?service=kelto-registry&scope=";
  path += urlencode(fmt::format("repository:{}:push,pull", session.repository));
  // The token request goes to the API, not the registry, with the session's timeout, connections
  // and roots, before the session has a token.
  const HttpResult answer =
      http_send({.url = api_url(api_base, path),
                 .headers = {{"Authorization", basic_credentials("_token", api_token)}},
                 .timeout = session.timeout,
                 .session = session.http,
                 .roots = session.roots});
  if (!answer) {
    return std::unexpected("registry token request failed: " + answer.error().text);
  }
  const std::string body = body_text(*answer);
  // A refusal quotes the status and at most the first KiB of the body.
  if (!is_success(answer->status)) {
    return std::unexpected(
        fmt::format("registry token denied ({}) — do you have registry.write on {}? {}",
                    status_text(answer->status), session.repository, body_for_message(*answer)));
  }
  auto document = parse_token_answer(body);
  if (!document) {
    return std::unexpected(std::move(document).error());
  }
  const JsonValue* token = nullptr;
  if (document->is_object()) {
    // The token is read from "token" whenever that key exists, even if its value is not a string,
    // and otherwise from "access_token". So {"token": 1, "access_token": "x"} is refused.
    const char* key = document->contains("token") ? "token" : "access_token";
    if (const auto found = document->find(key); found != document->end()) {
      token = &*found;
    }
  }
  if (token == nullptr || !token->is_string()) {
    return std::unexpected(std::string("registry token response had no token"));
  }
  session.token = token->get<std::string>();
  return session;
}

TextResult<std::string> upload_completion_url(std::string_view base, std::string_view location,
                                              std::string_view digest) {
  const auto outside = [&] {
    return std::unexpected(fmt::format("upload start returned a Location outside {}: {}", base,
                                       visible_text(location)));
  };
  // The part after the registry's origin: the whole Location when it is a path, else what follows
  // its authority once that names the registry's own origin. The URL is then built from the
  // registry's origin and that part, so the text sent is the text checked.
  std::string rest(location);
  if (!location.starts_with('/') || location.starts_with("//")) {
    // A network-path reference ("//host/path") keeps the registry's scheme. Without "//" after
    // a scheme a Location has no host, and relative to the base it would change the port.
    const std::string absolute =
        location.starts_with("//")
            ? std::string(base.substr(0, base.find(':') + 1)) + std::string(location)
            : std::string(location);
    const auto parts = read_url(absolute);
    // A registry on its scheme's default port may write that port or leave it out.
    if (!parts || !same_origin(base, absolute)) {
      return outside();
    }
    // Only the checked URL's target is kept, and the host comes from base.
    rest = parts->target;
  }
  // A fragment is never sent: a digest after it would never reach the registry.
  rest = rest.substr(0, rest.find('#'));
  std::string url(base);
  if (!rest.starts_with('/')) {
    url += '/';
  }
  url += rest;
  url += rest.find('?') == std::string::npos ? "?" : "&";
  url += "digest=";
  url += urlencode(digest);
  return url;
}

TextResult<void> push_blob(const RegistrySession& session, std::string_view digest,
                           std::string_view label, const BlobContent& content) {
  const HttpResult head = http_send(registry_request(
      session, "HEAD", fmt::format("{}/v2/{}/blobs/{}", session.base, session.repository, digest)));
  if (!head) {
    return std::unexpected("blob HEAD: " + head.error().text);
  }
  // Any 2xx to HEAD means the registry already holds the blob, so nothing is uploaded. Any other
  // status goes on to upload it.
  if (is_success(head->status)) {
    return {};
  }

  HttpRequest start = registry_request(
      session, "POST", fmt::format("{}/v2/{}/blobs/uploads/", session.base, session.repository));
  start.body = "";
  const HttpResult started = http_send(start);
  if (!started) {
    return std::unexpected("upload start: " + started.error().text);
  }
  if (!is_success(started->status)) {
    return std::unexpected(
        fmt::format("upload start for {}: HTTP {}", label, status_text(started->status)));
  }
  const auto location = header_value(*started, "location");
  if (!location || location->empty() || !is_visible_header_value(*location)) {
    return std::unexpected(std::string("upload start returned no Location"));
  }
  auto url = upload_completion_url(session.base, *location, digest);
  if (!url) {
    return std::unexpected(std::move(url).error());
  }

  HttpRequest upload = registry_request(session, "PUT", std::move(*url));
  upload.headers.emplace_back("Content-Type", "application/octet-stream");
  // A FileBody becomes the request's body file, and in-memory bytes are copied into the body
  // string.
  if (const auto* file = std::get_if<FileBody>(&content)) {
    upload.body_file = *file;
  } else {
    upload.body = std::string(std::get<std::string_view>(content));
  }
  const HttpResult uploaded = http_send(upload);
  if (!uploaded) {
    return std::unexpected("blob upload: " + uploaded.error().text);
  }
  if (!is_success(uploaded->status)) {
    return std::unexpected(
        fmt::format("blob upload for {}: HTTP {}", label, status_text(uploaded->status)));
  }
  return {};
}

std::string site_manifest(const SiteLayer& layer) {
  // The creation time is fixed, so the same layer always yields the same bytes and therefore the
  // same manifest digest.
  const JsonValue manifest = {
      {"annotations",
       {{"dev.kelto.site.files", std::to_string(layer.files)},
        {"org.opencontainers.image.created", "1970-01-01T00:00:00Z"}}},
      {"artifactType", k_site_artifact_type},
      {"config",
       {{"digest", sha256_digest(k_empty_config)},
        {"mediaType", k_empty_config_media_type},
        {"size", k_empty_config.size()}}},
      {"layers", JsonValue::array({{{"digest", layer.digest},
                                    {"mediaType", k_site_layer_media_type},
                                    {"size", layer.archive.size}}})},
      {"mediaType", k_oci_manifest_media_type},
      {"schemaVersion", 2},
  };
  return dump_compact(manifest);
}

TextResult<PushedManifest> push_site_manifest(const RegistrySession& session,
                                              const SiteLayer& layer,
                                              const std::vector<std::string>& tags) {
  // Both blobs are stored before any manifest is PUT, because a registry may reject a manifest
  // that refers to blobs it lacks.
  if (auto pushed = push_blob(session, layer.digest, "site layer", layer.archive); !pushed) {
    return std::unexpected(std::move(pushed).error());
  }
  if (auto pushed =
          push_blob(session, sha256_digest(k_empty_config), "empty config", k_empty_config);
      !pushed) {
    return std::unexpected(std::move(pushed).error());
  }
  const std::string manifest = site_manifest(layer);
  const std::string digest = sha256_digest(manifest);

  // The digest goes last, after every tag. The loop stops at the first failure, so a failed tag
  // leaves the later tags and the digest unpushed.
  std::vector<std::string> references = tags;
  references.push_back(digest);
  for (const std::string& reference : references) {
    HttpRequest put = registry_request(
        session, "PUT",
        fmt::format("{}/v2/{}/manifests/{}", session.base, session.repository, reference));
    put.headers.emplace_back("Content-Type", std::string(k_oci_manifest_media_type));
    put.body = manifest;
    const HttpResult answer = http_send(put);
    if (!answer) {
      return std::unexpected("manifest PUT: " + answer.error().text);
    }
    if (!is_success(answer->status)) {
      return std::unexpected(fmt::format("manifest PUT {}: HTTP {} {}", reference,
                                         status_text(answer->status), body_for_message(*answer)));
    }
  }
  const auto base = read_url(session.base);
  return PushedManifest{digest, fmt::format("{}/{}@{}", base ? authority_text(*base) : session.base,
                                            session.repository, digest)};
}

} // namespace kelto
