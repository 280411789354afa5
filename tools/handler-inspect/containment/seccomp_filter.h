// containment/seccomp_filter.h - a seccomp filter made from a table of rules,
// one row per system call, each a list of tests of its arguments. The
// program that checks them, jump offsets included, is computed here, never
// counted by hand.
#ifndef HANDLER_INSPECT_CONTAINMENT_SECCOMP_FILTER_H
#define HANDLER_INSPECT_CONTAINMENT_SECCOMP_FILTER_H

#include <linux/filter.h>

#include <cstdint>
#include <vector>

namespace handler_inspect::seccomp {

/// What becomes of a call: it goes on, or it fails with EPERM.
enum class Action { allow, deny };

/// A test of one argument of a call: whether its low 32 bits, which are all
/// the kernel reads of an int, a pid_t or a command number, equal `value`.
struct Argument_Test {
    unsigned argument; ///< 0 for the first, up to 5
    std::uint32_t value;
    Action action; ///< what becomes of the call when the test holds
};

/// The row of one system call: its tests in order, the first that holds
/// decides; `otherwise` when none does.
struct Rule {
    long call; ///< the system call's number on this architecture
    std::vector<Argument_Test> tests;
    Action otherwise;
};

/// The filter's program: every call of another architecture (and, on x86-64,
/// every x32 call) denied, then each rule in order, then every other call
/// allowed. Throws std::length_error when a rule has too many tests for the
/// jumps of one program, std::invalid_argument for an argument above 5.
std::vector<sock_filter> compile(const std::vector<Rule>& rules);

/// Installs the filter of `rules` on this thread and every process it starts,
/// with no_new_privs first, as the kernel requires of an unprivileged caller;
/// 0, or the error number.
int install(const std::vector<Rule>& rules);

} // namespace handler_inspect::seccomp

#endif // HANDLER_INSPECT_CONTAINMENT_SECCOMP_FILTER_H
