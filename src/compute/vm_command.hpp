#pragma once
// What every `vm` verb does first, and the confirmation the destructive verbs share.

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/api_client.hpp"
#include "run/run_context.hpp"

namespace kelto {

struct VmContext {
  std::string project;
  const ApiClient& client;
};

// The project and the API client of `run`, resolved in that order for every verb.
Result<VmContext> vm_preamble(RunContext& run);

// In JSON mode the `usage` error `refusal`; otherwise asks `question` and accepts only a
// confirming answer ("aborted" otherwise).
Status confirm_or_refuse(const OutputContext& ctx, std::string_view refusal,
                         std::string_view question);

} // namespace kelto
