#include <cstdlib>
#include <variant>

#include "entry/handlers.hpp"

namespace kelto {
namespace {

// Walks the parsed chain down to its leaf verb and calls that verb's `handle`. A group given
// without a verb already holds its list verb.
struct Dispatch {
  RunContext& run;

  template <class... Verbs> Status operator()(const std::variant<Verbs...>& verbs) const {
    return std::visit(*this, verbs);
  }
  template <class Group>
  requires requires(const Group& group) { group.cmd.index(); }
  Status operator()(const Group& group) const { return (*this)(group.cmd); }
  Status operator()(const CredentialHelperCommand&) const {
    // The helper answers with its own exit status; run_main runs it before dispatch, so reaching
    // here is a broken invariant.
    std::abort();
  }
  template <class Leaf> Status operator()(const Leaf& leaf) const { return handle(run, leaf); }
};

} // namespace

Status dispatch(RunContext& run, const Commands& command) {
  return std::visit(Dispatch{run}, command);
}

} // namespace kelto
