#pragma once
// Percent-encoding both ways (one path segment or query component out, one query component in),
// the base URLs that paths are appended to, URLs shown without their passwords, and the one
// reading of which server a URL names.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

// `text` with every byte but ASCII letters, digits and "-._~" written as %XX (upper-case hex).
std::string urlencode(std::string_view text);

// The decoded form of one URL query `component` ("+" is a space, "%XX" a byte); invalid UTF-8 in
// the result becomes U+FFFD.
std::string url_decode(std::string_view component);

// `text` without its trailing "/" characters, so a base and a path starting with "/" join with one.
std::string without_trailing_slashes(std::string_view text);

// The base URL `value` (an environment variable's) when it is set and valid UTF-8, else
// `fallback`; either without its trailing "/" characters.
std::string base_url_or(const std::optional<std::string>& value, std::string_view fallback);

// `text` with the user information of every URL in it ("scheme://user:password@host") replaced by
// "***", so that echoed URLs never show a password.
std::string redact_user_info(std::string_view text);

// The part of a URL that names the server it reaches: scheme (lower case), host (as written,
// without the brackets of an IPv6 address), and the port with the scheme's default filled in.
// Scheme and host compare ignoring ASCII case.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
};

// A URL read as far as the server it reaches.
struct UrlParts {
  UrlOrigin origin;
  // Whether the URL writes its port; when it does not, `origin.port` is the scheme's default
  // (empty for a scheme that has none).
  bool port_written = false;
  // The path and query, "/" when the URL has neither path nor query.
  std::string target;
};

// Why a URL could not be read: `why` is empty when the URL is simply not one, or says what must
// change ("a host name outside ASCII must be written in its xn-- form").
struct UrlFault {
  std::string why;
};

// The default port of `scheme` (lower case): 80 for http and ws, 443 for https and wss, else
// empty.
std::string_view default_port(std::string_view scheme);

// `url` read as "scheme://[user@]host[:port][/path][?query][#fragment]": the host is a name of
// ASCII letters, digits and ".-_~" (nothing a resolver would read differently from build to
// build), or an IPv6 address in brackets; a written port is a number from 1 to 65535.
std::expected<UrlParts, UrlFault> read_url(std::string_view url);

// The origin of `url`, or none when it cannot be read or its scheme has no default port and
// none is written.
std::optional<UrlOrigin> url_origin(std::string_view url);

// Whether `a` and `b` name one server: same scheme, host and port, ignoring ASCII case.
bool same_origin(const UrlOrigin& a, const UrlOrigin& b);

// Whether the URLs `a` and `b` share one origin: scheme, host (whatever its case) and port, with
// the scheme's default port where none is written. False when either cannot be read as a URL.
bool same_origin(std::string_view a, std::string_view b);

// `host` as it appears in a URL or a Host header: an IPv6 address in brackets, anything else
// as it is.
std::string host_in_url(std::string_view host);

} // namespace kelto
