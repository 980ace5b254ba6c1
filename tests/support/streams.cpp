#include "streams.hpp"

#include <cstdlib>
#include <stdexcept>

namespace kelto::test {

Streams::Memory::Memory() : file(::open_memstream(&buffer, &size)) {
  if (file == nullptr) {
    throw std::runtime_error("open_memstream failed");
  }
}

Streams::Memory::~Memory() {
  std::fclose(file);
  std::free(buffer);
}

std::string Streams::Memory::text() {
  // The buffer and size are brought up to date by the flush.
  std::fflush(file);
  return {buffer, size};
}

} // namespace kelto::test
