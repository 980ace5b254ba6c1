#include <variant>

#include "cli/handlers.hpp"

namespace kelto {
namespace {

// Walks the parsed chain down to its leaf verb and calls that verb's `handle`. A group given
// without a verb runs its list verb.
struct Dispatch {
  RunContext& run;

  template <class... Verbs> Status operator()(const std::variant<Verbs...>& verbs) const {
    return std::visit(*this, verbs);
  }
  Status operator()(const AuthCommand& group) const { return (*this)(group.cmd); }
  Status operator()(const ProjectsCommand& group) const {
    return (*this)(group.cmd.value_or(ProjectsList{}));
  }
  Status operator()(const AppCommand& group) const {
    return (*this)(group.cmd.value_or(AppList{}));
  }
  Status operator()(const AppRuns& group) const { return (*this)(group.cmd.value_or(RunsList{})); }
  Status operator()(const AppSecrets& group) const {
    return (*this)(group.cmd.value_or(SecretsList{}));
  }
  Status operator()(const AppDomains& group) const {
    return (*this)(group.cmd.value_or(DomainsList{}));
  }
  Status operator()(const DbCommand& group) const { return (*this)(group.cmd.value_or(DbList{})); }
  Status operator()(const VmCommand& group) const { return (*this)(group.cmd.value_or(VmList{})); }
  Status operator()(const MetaCommand& group) const { return (*this)(group.cmd); }
  Status operator()(const CredentialHelperCommand&) const {
    // The helper answers with its own exit status; run_main handles it before dispatch.
    return std::unexpected(not_implemented(run));
  }
  template <class Leaf> Status operator()(const Leaf& leaf) const { return handle(run, leaf); }
};

} // namespace

Status dispatch(RunContext& run, const Commands& command) {
  return std::visit(Dispatch{run}, command);
}

} // namespace kelto
