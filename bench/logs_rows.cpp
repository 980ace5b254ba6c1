// Throughput of log row output: reads a JSON array of service rows from the file named by the
// first argument, then prints every row as NDJSON and as text lines to /dev/null, and reports
// rows per second for the parse and for each form.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "logs/render.hpp"

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
  using namespace kelto;
  if (argc != 2) {
    std::cerr << "usage: logs_rows ROWS.json\n";
    return 2;
  }
  std::ifstream file(argv[1], std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();

  auto start = std::chrono::steady_clock::now();
  const auto parsed = parse_json(text.str());
  const double parse_s = seconds_since(start);
  if (!parsed || !parsed->is_array()) {
    std::cerr << "not a JSON array\n";
    return 1;
  }
  LogsPage page;
  page.rows.assign(parsed->begin(), parsed->end());
  const auto rows = static_cast<double>(page.rows.size());

  std::FILE* sink = std::fopen("/dev/null", "w");
  std::FILE* err = std::fopen("/dev/null", "w");
  const LogsScope scope{.kind = LogsScope::Kind::app, .project = "p", .id = "web"};
  for (const bool json : {true, false}) {
    const OutputContext ctx{
        .command = "app.logs", .json = json, .streams = {.in = stdin, .out = sink, .err = err}};
    start = std::chrono::steady_clock::now();
    print_log_rows(ctx, page, scope, LogsQuery{}, {.json = json, .colour = false, .utc = false});
    const double print_s = seconds_since(start);
    std::cout << (json ? "ndjson" : "text  ") << " rows=" << page.rows.size()
              << " print_rows_per_s=" << static_cast<long>(rows / print_s)
              << " parse_and_print_rows_per_s=" << static_cast<long>(rows / (parse_s + print_s))
              << "\n";
  }
  return 0;
}
