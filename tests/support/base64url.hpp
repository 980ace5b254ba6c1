#pragma once
// URL-safe Base64 without padding, the encoding of a JWT's segments: the simulator issues such
// tokens and the tests make their own.

#include <cstdint>
#include <string>
#include <string_view>

namespace kelto::test {

// `bytes` in URL-safe Base64 without padding.
inline std::string base64url_encode(std::string_view bytes) {
  static constexpr char k_alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : bytes) {
    buffer = (buffer << 8) | static_cast<unsigned char>(c);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(k_alphabet[(buffer >> bits) & 0x3F]);
    }
  }
  if (bits > 0) {
    out.push_back(k_alphabet[(buffer << (6 - bits)) & 0x3F]);
  }
  return out;
}

} // namespace kelto::test
