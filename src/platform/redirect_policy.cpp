/*
 * Turns a request hop into the one that follows a redirect, or refuses the redirect. The checks
 * run in order: both URLs must parse, the target must be http or https, and redirect_reach must
 * allow the move. Next the method may be rewritten, which clears the body and body file. Only
 * after that is a body checked for a move to another origin, where credentials are also stripped.
 */
#include "platform/redirect_policy.hpp"

#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/transport_rules.hpp"

namespace kelto {
namespace {

void drop_header(std::vector<std::pair<std::string, std::string>>& headers, std::string_view name) {
  std::erase_if(
      headers, [name](const auto& header) { return equals_ignore_ascii_case(header.first, name); });
}

} // namespace

bool is_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::expected<void, TransportError> follow_redirect(Hop& hop, long status,
                                                    const std::string& target,
                                                    std::chrono::milliseconds timeout) {
  const auto from = url_origin(hop.url);
  const auto to = url_origin(target);
  if (!from || !to || (to->scheme != "http" && to->scheme != "https")) {
    return network_failure("unusable redirect target " + redact_user_info(target));
  }
  const auto reach = redirect_reach(*from, *to, target);
  if (!reach) {
    return network_failure(reach.error());
  }
  // A 303 turns anything but HEAD into a bodiless GET. A 301 or 302 does so only for a POST, so a
  // PUT redirected by 302 keeps its method and body.
  if ((status == 303 && hop.method != "HEAD") ||
      ((status == 301 || status == 302) && hop.method == "POST")) {
    hop.method = "GET";
    hop.body = nullptr;
    hop.body_file = nullptr;
  }
  if (*reach == RedirectReach::other_origin) {
    if (has_body(hop)) {
      return network_failure("refused to send the request body on to another origin: " +
                             redact_user_info(target));
    }
    // Credentials are for the host they were given to.
    drop_header(hop.headers, "Authorization");
    drop_header(hop.headers, "Cookie");
  }
  hop.url = target;
  hop.timeout = timeout;
  return {};
}

} // namespace kelto
