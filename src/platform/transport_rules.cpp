/*
 * Applies the connection rules: the roots come from a named file or else the compiled-in bundle,
 * and a redirect is refused only when it steps down from https or wss to a plain scheme.
 */
#include "platform/transport_rules.hpp"

#include <utility>

#include "core/text.hpp"
#include "core/url.hpp"

namespace kelto {
namespace {

bool is_encrypted(std::string_view scheme) {
  return equals_ignore_ascii_case(scheme, "https") || equals_ignore_ascii_case(scheme, "wss");
}

} // namespace

// `bundle` stays empty whenever a file is named, so only one set of roots is ever held.
TrustedRoots::TrustedRoots(std::optional<std::string> file_)
    : file(std::move(file_)), bundle(file ? std::string_view() : embedded_ca_bundle()) {}

std::expected<RedirectReach, std::string> redirect_reach(const UrlOrigin& from, const UrlOrigin& to,
                                                         std::string_view target) {
  // Case is ignored, so HTTPS counts as encrypted.
  if (is_encrypted(from.scheme) && !is_encrypted(to.scheme)) {
    return std::unexpected("refused redirect from " + from.scheme + " to " +
                           redact_user_info(target));
  }
  return same_origin(from, to) ? RedirectReach::same_origin : RedirectReach::other_origin;
}

} // namespace kelto
