#pragma once
// Percent-encoding both ways (one path segment or query component out, one query component in),
// the base URLs that paths are appended to, and URLs shown without their passwords.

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

} // namespace kelto
