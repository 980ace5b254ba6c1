#pragma once
// What ended an exchange with libcurl, in the words every connection uses
// (`platform/failure_text.hpp`): the cause from libcurl's code and what the callbacks saw, and,
// for a request that goes out at most once, whether it may have reached the server.

#include <optional>
#include <string>

#include <curl/curl.h>

#include "platform/http.hpp"

namespace kelto {

struct Exchange;

// What ended `exchange` with `code`.
std::string cause_text(const Exchange& exchange, CURLcode code);

// `cause` as the failure of `exchange`: once any of a request that goes out once was written,
// every failure says that the server may have acted on it, whatever its own kind.
std::string exchange_failure(const Exchange& exchange, std::string cause);

// The failure of a request whose exchange ended with `code`, or none when an answer came.
std::optional<TransportError> hop_failure(const Exchange& exchange, CURLcode code);

} // namespace kelto
