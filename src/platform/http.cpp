/*
 * Sends one HTTP request as a chain of hops. `http_send` first refuses header names or values with
 * line breaks, then hands each hop to `send_hop`. `send_hop` checks the library, the session and
 * the URL, sets libcurl's options on an `Exchange`, performs it and builds a `HopAnswer` from the
 * result. A redirect status that comes with a location is followed with the time still left, and
 * every failure comes back as a `TransportError`. `request_error` puts the "request failed: "
 * prefix only on network failures.
 */
#include "platform/http.hpp"

#include <algorithm>
#include <utility>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/text.hpp"
#include "core/url.hpp"
#include "platform/curl_exchange.hpp"
#include "platform/curl_failure.hpp"
#include "platform/curl_options.hpp"
#include "platform/failure_text.hpp"
#include "platform/kept_connections.hpp"
#include "platform/redirect_policy.hpp"
#include "platform/transport_rules.hpp"

namespace kelto {
namespace {

bool breaks_header_line(std::string_view text) {
  // The explicit length of 3 keeps the NUL in the view; without it the literal would end at the
  // NUL and only CR and LF would be searched for.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The answer `exchange` received, its body or, when the body was not read in full, why.
HopAnswer hop_answer(Exchange& exchange, CURLcode code) {
  Transfer& transfer = exchange.transfer;
  HopAnswer answer;
  HttpResponse& response = answer.response;
  // The status is read whatever `code` is, so an answer whose body failed still carries its
  // status.
  curl_easy_getinfo(exchange.handle.get(), CURLINFO_RESPONSE_CODE, &response.status);
  // Worded before the headers move: the answer's framing is told by them.
  if (code == CURLE_OK) {
    response.body = std::move(transfer.body);
  } else {
    // A code other than `CURLE_OK` that reaches this point leaves the status and headers, and only
    // the body is marked as failed.
    response.body_error = exchange_failure(exchange, cause_text(exchange, code));
  }
  response.headers = std::move(transfer.headers);
  char* location = nullptr;
  if (curl_easy_getinfo(exchange.handle.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK &&
      location != nullptr) {
    answer.location = location;
  }
  return answer;
}

std::expected<HopAnswer, TransportError> send_hop(const Hop& hop) {
  // The cached text is empty once the libraries are ready; its kind is `failure`, so
  // `request_error` adds no "request failed: " prefix.
  if (!prepare_http_library().empty()) {
    return std::unexpected(TransportError{prepare_http_library(), ErrorKind::failure});
  }
  if (hop.session != nullptr && hop.session->share() == nullptr) {
    return std::unexpected(TransportError{hop.session->error(), ErrorKind::failure});
  }
  const auto parts = read_url(hop.url);
  if (!parts) {
    return network_failure(unusable_url_text(redact_user_info(hop.url), parts.error().why));
  }
  // Both refusals show the URL with user information replaced, and they happen before any libcurl
  // option is set.
  if (parts->origin.scheme != "http" && parts->origin.scheme != "https") {
    return network_failure(unusable_url_text(redact_user_info(hop.url)));
  }
  Exchange exchange(hop);
  if (auto set = set_options(exchange); !set) {
    return std::unexpected(std::move(set).error());
  }
  const auto code = perform(exchange);
  if (!code) {
    return std::unexpected(code.error());
  }
  // The answer is built only when `hop_failure` finds nothing to report for `*code`.
  if (auto failure = hop_failure(exchange, *code)) {
    return std::unexpected(std::move(*failure));
  }
  return hop_answer(exchange, *code);
}

} // namespace

CliError request_error(const TransportError& error) {
  if (error.kind == ErrorKind::network) {
    return CliError{"request failed: " + error.text, ErrorKind::network};
  }
  return CliError{error.text, error.kind};
}

HttpResult http_send(const HttpRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (breaks_header_line(name) || breaks_header_line(value)) {
      // The value is not shown: it may be a credential.
      return std::unexpected(TransportError{
          fmt::format("the {} header holds a line break or NUL character and was not sent",
                      visible_text(name)),
          ErrorKind::failure});
    }
  }
  const auto started = std::chrono::steady_clock::now();
  Hop hop{.method = request.method,
          .url = request.url,
          .headers = request.headers,
          .body = request.body ? &*request.body : nullptr,
          .body_file = request.body_file ? &*request.body_file : nullptr,
          .timeout = request.timeout,
          .max_body = request.max_body,
          .session = request.session.get(),
          .roots = request.roots};
  for (long redirects = 0;; ++redirects) {
    auto answer = send_hop(hop);
    if (!answer) {
      return std::unexpected(std::move(answer).error());
    }
    // A redirect status without a location is returned as the final answer.
    if (!is_redirect(answer->response.status) || !answer->location) {
      return std::move(answer->response);
    }
    // With a limit of 10, hops 0 to 10 run, so 10 redirects are followed; a redirect answer on the
    // 11th hop fails here.
    if (redirects == k_max_redirects) {
      return network_failure(redirect_limit_text(k_max_redirects));
    }
    // The time left is at least 1 ms: with a timeout of 30000 ms and 30500 ms spent, the next hop
    // gets 1 ms instead of a negative limit.
    const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    if (auto followed =
            follow_redirect(hop, answer->response.status, *answer->location,
                            std::max(request.timeout - spent, std::chrono::milliseconds(1)));
        !followed) {
      return std::unexpected(std::move(followed).error());
    }
  }
}

// The match is exact, so `lower_name` must already be lower case, as the stored names are; the
// first header of that name wins.
std::optional<std::string> header_value(const HttpResponse& response, std::string_view lower_name) {
  for (const auto& [name, value] : response.headers) {
    if (name == lower_name) {
      return value;
    }
  }
  return std::nullopt;
}

std::string body_text(const HttpResponse& response) {
  return to_valid_utf8(response.body);
}

} // namespace kelto
