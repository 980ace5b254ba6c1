#pragma once
// The rules every outgoing connection keeps, the HTTP client's and the console websocket's alike:
// which root certificates TLS trusts, and where a redirect may lead.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/url.hpp"

namespace kelto {

// The root certificates compiled into the program, as concatenated PEM text.
std::string_view embedded_ca_bundle();

// The roots a TLS connection trusts: exactly one set, never widened by the system store. There is
// no default: the run decides them once, from its environment (`RunContext::roots`), and every
// connection is handed that choice, so none can fall back to the compiled-in roots unnoticed when
// the user named a file.
struct TrustedRoots {
  // The PEM file `file` names (an inspecting proxy's CA, a test CA) when given, else the
  // compiled-in roots.
  explicit TrustedRoots(std::optional<std::string> file);

  // The PEM file trusted instead of the compiled-in roots, when one is named.
  std::optional<std::string> file;
  // The root certificates compiled into the program, as PEM text; empty when `file` is named.
  std::string_view bundle;
};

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
