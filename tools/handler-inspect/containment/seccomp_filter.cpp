#include "containment/seccomp_filter.h"

#include <linux/audit.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>

#include <cerrno>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <string>

namespace handler_inspect::seccomp {

namespace {

#if defined(__x86_64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t audit_arch = AUDIT_ARCH_AARCH64;
#else
#error "no seccomp architecture for this target"
#endif

constexpr unsigned most_arguments = 6;

std::uint32_t verdict(Action action)
{
    return action == Action::allow ? SECCOMP_RET_ALLOW
                                   : SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);
}

/// The offset of argument `index`'s low word: the first of its two on a
/// little-endian machine.
std::uint32_t low_word_of(unsigned index)
{
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the low word comes first");
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) +
                                      index * sizeof(seccomp_data::args[0]));
}

/// A conditional jump's offset, which must fit its 8 bits.
std::uint8_t jump_offset(std::size_t offset)
{
    if (offset > std::numeric_limits<std::uint8_t>::max()) {
        throw std::length_error("a seccomp rule with too many tests for one jump");
    }
    return static_cast<std::uint8_t>(offset);
}

sock_filter statement(std::uint16_t code, std::uint32_t k)
{
    return BPF_STMT(code, k);
}

sock_filter jump_if_equal(std::uint32_t k, std::size_t when_true, std::size_t when_false)
{
    return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, k, jump_offset(when_true), jump_offset(when_false));
}

/// The instructions of one rule, after the jump that selects its call: the
/// argument loads and tests in order, then the verdicts they jump to. Every
/// way through it ends in a verdict, so that the accumulator, which holds
/// the call's number until then, is never needed again.
std::vector<sock_filter> body_of(const Rule& rule)
{
    // The layout: [load] test ... [load] test, otherwise, allow, deny.
    std::vector<sock_filter> body;
    std::vector<std::size_t> tests; // where each test is in body, in order
    unsigned loaded = most_arguments;
    for (const auto& test : rule.tests) {
        if (test.argument >= most_arguments) {
            throw std::invalid_argument("a seccomp test of argument " +
                                        std::to_string(test.argument) + ", above 5");
        }
        if (test.argument != loaded) {
            body.push_back(statement(BPF_LD | BPF_W | BPF_ABS, low_word_of(test.argument)));
            loaded = test.argument;
        }
        tests.push_back(body.size());
        body.push_back({});
    }
    const std::size_t allow_at = body.size() + 1;
    const std::size_t deny_at = body.size() + 2;
    for (std::size_t i = 0; i < tests.size(); ++i) {
        const std::size_t at = tests[i];
        const std::size_t target = rule.tests[i].action == Action::allow ? allow_at : deny_at;
        body[at] = jump_if_equal(rule.tests[i].value, target - at - 1, 0);
    }
    body.push_back(statement(BPF_RET | BPF_K, verdict(rule.otherwise)));
    body.push_back(statement(BPF_RET | BPF_K, verdict(Action::allow)));
    body.push_back(statement(BPF_RET | BPF_K, verdict(Action::deny)));
    return body;
}

} // namespace

std::vector<sock_filter> compile(const std::vector<Rule>& rules)
{
    std::vector<sock_filter> program = {
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        jump_if_equal(audit_arch, 1, 0),
        statement(BPF_RET | BPF_K, verdict(Action::deny)), // another architecture's calls
        statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
#if defined(__x86_64__)
    program.push_back(BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1)); // the x32 calls
    program.push_back(statement(BPF_RET | BPF_K, verdict(Action::deny)));
#endif
    for (const auto& rule : rules) {
        const std::vector<sock_filter> body = body_of(rule);
        program.push_back(jump_if_equal(static_cast<std::uint32_t>(rule.call), 0, body.size()));
        program.insert(program.end(), body.begin(), body.end());
    }
    program.push_back(statement(BPF_RET | BPF_K, verdict(Action::allow)));
    return program;
}

int install(const std::vector<Rule>& rules)
{
    std::vector<sock_filter> program = compile(rules);
    if (program.size() > BPF_MAXINSNS) {
        return E2BIG;
    }
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        return errno;
    }
    return 0;
}

} // namespace handler_inspect::seccomp
