#pragma once
// The rules every outgoing connection keeps, the HTTP client's and the console websocket's alike:
// which root certificates TLS trusts, and where a redirect may lead.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/system.hpp"

namespace kelto {

// The root certificates compiled into the program, as concatenated PEM text.
std::string_view embedded_ca_bundle();

// The roots a TLS connection trusts: exactly one set, never widened by the system store. Left as
// it is made, it trusts the compiled-in roots alone.
struct TrustedRoots {
  // The PEM file SSL_CERT_FILE names (an inspecting proxy's CA, a test CA), used instead of the
  // bundle when set.
  std::optional<std::string> file = std::nullopt;
  // The root certificates compiled into the program, as PEM text.
  std::string_view bundle = embedded_ca_bundle();
};

// The roots a run with the environment `env` trusts: the file SSL_CERT_FILE names when it is set
// and not empty, else the compiled-in bundle.
TrustedRoots trusted_roots(const EnvReader& env);

// The part of a URL that names the server it reaches: scheme, host, and the port with the
// scheme's default filled in. Scheme and host compare ignoring ASCII case.
struct UrlOrigin {
  std::string scheme;
  std::string host;
  std::string port;
};

// Whether `a` and `b` name one server: same scheme, host and port, ignoring ASCII case.
bool same_origin(const UrlOrigin& a, const UrlOrigin& b);

// How far a redirect that may be followed leads.
enum class RedirectReach {
  same_origin,  // what the request carried may go along
  other_origin, // credentials and a request body stay behind: they are for the first server
};

// Whether a connection to `from` may follow a redirect to `to`, and how far that leads; refused
// (with a message naming `target`, the redirect's URL) from an encrypted scheme (https, wss) to a
// plain one, which would hand what the user meant to keep private to anyone on the path.
std::expected<RedirectReach, std::string> redirect_reach(const UrlOrigin& from, const UrlOrigin& to,
                                                         std::string_view target);

} // namespace kelto
