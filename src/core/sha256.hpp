#pragma once
// SHA-256 digests in the "sha256:" form that OCI registries and published checksums use, of bytes
// in memory or of a stream fed piece by piece.

#include <memory>
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace kelto {

// The lower-case hex SHA-256 of `bytes`, as published checksum files write it.
std::string sha256_hex(std::string_view bytes);

// "sha256:" followed by the lower-case hex SHA-256 of `bytes`.
std::string sha256_digest(std::string_view bytes);

// A SHA-256 computed over bytes as they pass, so a stream never has to be held whole.
class Sha256Stream {
public:
  Sha256Stream();

  // Adds `bytes` to the digested stream.
  void update(std::string_view bytes);

  // "sha256:" and the lower-case hex SHA-256 of everything added; ends the stream.
  std::string finish();

private:
  struct Free {
    void operator()(evp_md_ctx_st* context) const;
  };
  std::unique_ptr<evp_md_ctx_st, Free> context_;
};

} // namespace kelto
