#pragma once
// Percent-encoding both ways: one path segment or query component out, one query component in.

#include <string>
#include <string_view>

namespace kelto {

// `text` with every byte but ASCII letters, digits and "-._~" written as %XX (upper-case hex).
std::string urlencode(std::string_view text);

// The decoded form of one URL query `component` ("+" is a space, "%XX" a byte); invalid UTF-8 in
// the result becomes U+FFFD.
std::string url_decode(std::string_view component);

} // namespace kelto
