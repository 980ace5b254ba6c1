// API answers, credentials.json, context.json and the log-meta header are all read through the one
// JSON reader; nothing it accepts may crash the readers or the writers of our output.
#include "core/json.hpp"
#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelto;
  const auto value = parse_json(fuzz::text_of(data, size));
  if (!value) {
    return 0;
  }
  for (const char* pointer : {"/metadata/id", "/status/phase", "/spec/replicas", "/0", "/project",
                              "/a~1b", "/~0", "", "/"}) {
    (void)json_at(*value, pointer);
    (void)str_at(*value, pointer);
    (void)i64_at(*value, pointer);
    (void)bool_at(*value, pointer);
    (void)array_at(*value, pointer);
  }
  const std::string compact = dump_compact(*value);
  (void)dump_pretty(*value);
  const auto reread = parse_json(compact);
  fuzz::require(reread.has_value(), "compact output parses again");
  return 0;
}
