#include "core/sha256.hpp"

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace kelto {
namespace {

constexpr std::string_view k_prefix = "sha256:";

std::string hex_text(const unsigned char* hash, unsigned int length) {
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += fmt::format("{:02x}", hash[i]);
  }
  return hex;
}

} // namespace

// SHA-256 of memory cannot fail short of a broken library or no memory at all: neither leaves
// anything sensible to report, so each failure below ends the process.

std::string sha256_hex(std::string_view bytes) {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), hash, &length, EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
  return hex_text(hash, length);
}

std::string sha256_digest(std::string_view bytes) {
  return std::string(k_prefix) + sha256_hex(bytes);
}

void Sha256Stream::Free::operator()(evp_md_ctx_st* context) const {
  EVP_MD_CTX_free(context);
}

Sha256Stream::Sha256Stream() : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
    std::abort();
  }
}

void Sha256Stream::update(std::string_view bytes) {
  if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
    std::abort();
  }
}

std::string Sha256Stream::finish() {
  unsigned char hash[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_.get(), hash, &length) != 1) {
    std::abort();
  }
  return std::string(k_prefix) + hex_text(hash, length);
}

} // namespace kelto
