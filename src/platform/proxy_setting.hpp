#pragma once
// The proxy a request goes through, as the environment names it: read only to say which end of
// the way a failure was at, and whether the setting can be used at all. libcurl reads the same
// variables itself and decides whether a request goes through the proxy.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/failure_text.hpp"

namespace kelto {

// The proxy the environment names for a request, as read from its variable.
struct ProxySetting {
  // The variable's name, for a setting that cannot be used.
  std::string variable;
  // Where the proxy is, or why the setting cannot be used.
  std::expected<Endpoint, std::string> endpoint;
};

// The value of upper-case HTTP_PROXY for the URL `url` when libcurl would not read it itself:
// `url` is an http URL and lower-case http_proxy is unset. libcurl ignores that variable on purpose
// (CGI servers set it from a request header); a command-line program has no such exposure, and
// users expect either case to work.
std::optional<std::string> upper_case_http_proxy(std::string_view url);

// The proxy the environment names for `url`, in the order libcurl reads the variables (with
// upper-case HTTP_PROXY as well), or none. Only where it is and whether it can be used are read,
// to say which end a failure was at; libcurl decides whether a request goes through it.
std::optional<ProxySetting> proxy_setting(const std::string& url);

// The proxy the environment names for `url` when it can be used.
std::optional<Endpoint> proxy_endpoint(const std::string& url);

} // namespace kelto
