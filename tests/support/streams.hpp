#pragma once
// Standard output and standard error of an in-process run, kept in memory for the test to read.

#include <cstdio>
#include <string>

#include "cli/output.hpp"

namespace kelto::test {

class Streams {
public:
  Streams() = default;
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  // The streams to hand to the code under test; standard input stays the process's.
  kelto::Streams streams() const { return {.in = stdin, .out = out_.file, .err = err_.file}; }
  // A context for `command` that writes here.
  OutputContext context(std::string command, bool json = false) const {
    return {.command = std::move(command), .json = json, .streams = streams()};
  }

  // Everything written so far.
  std::string out() { return out_.text(); }
  std::string err() { return err_.text(); }

private:
  struct Memory {
    Memory();
    ~Memory();
    Memory(const Memory&) = delete;
    Memory& operator=(const Memory&) = delete;
    std::string text();

    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* file = nullptr;
  };

  Memory out_;
  Memory err_;
};

} // namespace kelto::test
