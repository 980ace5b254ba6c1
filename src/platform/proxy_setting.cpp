/*
 * Works out which proxy the environment names for a URL and parses its value into an endpoint, or
 * into a reason it cannot be used. An http URL consults http_proxy, then HTTP_PROXY through
 * upper_case_http_proxy, then all_proxy and ALL_PROXY. Any other URL consults https_proxy,
 * HTTPS_PROXY, all_proxy and ALL_PROXY. The first variable with a non-empty value wins.
 */
#include "platform/proxy_setting.hpp"

#include <cstdlib>

#include "core/text.hpp"
#include "core/url.hpp"

namespace kelto {
namespace {

// An empty variable counts as unset, so it neither wins the lookup nor names a proxy.
const char* env_value(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

// The schemes libcurl takes for a proxy.
bool is_proxy_scheme(std::string_view scheme) {
  for (const std::string_view known : {"http", "https", "socks4", "socks4a", "socks5", "socks5h"}) {
    if (scheme == known) {
      return true;
    }
  }
  return false;
}

} // namespace

std::optional<std::string> upper_case_http_proxy(std::string_view url) {
  if (url.size() < 7 || !equals_ignore_ascii_case(url.substr(0, 7), "http://")) {
    return std::nullopt;
  }
  // Any set http_proxy, even an empty one, blocks HTTP_PROXY: getenv is checked directly here, not
  // through env_value.
  if (std::getenv("http_proxy") != nullptr) {
    return std::nullopt;
  }
  if (const char* value = env_value("HTTP_PROXY")) {
    return std::string(value);
  }
  return std::nullopt;
}

std::optional<ProxySetting> proxy_setting(const std::string& url) {
  const char* variable = nullptr;
  std::string value;
  const auto take = [&](const char* name) {
    // Once a variable is taken, later calls change nothing, so the order of the calls sets the
    // precedence.
    if (const char* found = env_value(name); variable == nullptr && found != nullptr) {
      variable = name;
      value = found;
    }
  };
  if (url_origin(url).value_or(UrlOrigin{}).scheme == "http") {
    take("http_proxy");
    if (const auto upper = upper_case_http_proxy(url); variable == nullptr && upper) {
      variable = "HTTP_PROXY";
      value = *upper;
    }
  } else {
    take("https_proxy");
    take("HTTPS_PROXY");
  }
  take("all_proxy");
  take("ALL_PROXY");
  if (variable == nullptr) {
    return std::nullopt;
  }
  ProxySetting setting{.variable = variable, .endpoint = std::unexpected(std::string())};
  // A setting without a scheme names an HTTP proxy.
  const auto parts = read_url(value.find("://") == std::string::npos ? "http://" + value : value);
  if (!parts) {
    // The value is shown with its user info redacted, because a proxy URL may carry a password.
    setting.endpoint = std::unexpected(unusable_proxy_text(redact_user_info(value), variable));
  } else if (!is_proxy_scheme(parts->origin.scheme)) {
    setting.endpoint = std::unexpected(unsupported_proxy_text(parts->origin.scheme, variable));
  } else {
    // libcurl's defaults: 443 for a proxy spoken to over TLS, 1080 for any other.
    const std::string port = parts->port_written               ? parts->origin.port
                             : parts->origin.scheme == "https" ? "443"
                                                               : "1080";
    setting.endpoint = Endpoint{.host = parts->origin.host, .port = port, .role = PeerRole::proxy};
  }
  return setting;
}

std::optional<Endpoint> proxy_endpoint(const std::string& url) {
  const auto setting = proxy_setting(url);
  if (!setting || !setting->endpoint) {
    return std::nullopt;
  }
  return *setting->endpoint;
}

} // namespace kelto
