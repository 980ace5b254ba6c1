// Packs one site directory and prints the compressed size, the file count and the digest, so a
// script can time the packing and read its peak memory from outside.
#include <cstdio>

#include "archive/site_archive.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: site_pack DIR\n");
    return 2;
  }
  const auto packed = kelto::pack_static_dir(argv[1]);
  if (!packed) {
    std::fprintf(stderr, "%s\n", packed.error().message.c_str());
    return 1;
  }
  std::printf("%llu %llu %s\n", static_cast<unsigned long long>(packed->bytes),
              static_cast<unsigned long long>(packed->files), packed->digest.c_str());
  return 0;
}
