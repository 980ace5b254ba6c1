#pragma once
// Where a redirect may lead a request and what goes along: at most `k_max_redirects`, never from
// https down to http, only to http and https URLs; a POST turned GET as browsers do, no body and
// no credentials to another origin.

#include <chrono>
#include <expected>
#include <string>

#include "platform/curl_exchange.hpp"

namespace kelto {

// Whether `status` is a redirect that is followed when it names a Location.
bool is_redirect(long status);

// `hop` made into the request that follows its answer's redirect with status `status` to
// `target`, with `timeout` left for it; or why the redirect is not followed.
std::expected<void, TransportError> follow_redirect(Hop& hop, long status,
                                                    const std::string& target,
                                                    std::chrono::milliseconds timeout);

} // namespace kelto
