#include "check.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "child.h"
#include "fault.h"
#include "rules/rule.h"
#include "symbol_versions.h"
#include "text.h"
#include "under_valgrind.h"

namespace handler_inspect {

namespace {

/// A rule's child's report, checked against its schema: an object with a
/// "result" of PASS, FAIL or SKIP, a string "why" and a string "type".
Judgement judgement_of(const nlohmann::json& report)
{
    const auto malformed = [](const std::string& why) {
        return fail("the report from the child is malformed: " + why);
    };
    if (!report.is_object()) {
        return malformed("not an object");
    }
    const auto result = report.find("result");
    const auto why = report.find("why");
    const auto type = report.find("type");
    if (result == report.end() || !result->is_string()) {
        return malformed("no result");
    }
    if (why == report.end() || !why->is_string() || type == report.end() || !type->is_string()) {
        return malformed("no reason or type");
    }
    const std::string word = result->get<std::string>();
    Judgement judgement;
    if (word == "PASS") {
        judgement.result = Result::pass;
    } else if (word == "FAIL") {
        judgement.result = Result::fail;
    } else if (word == "SKIP") {
        judgement.result = Result::skip;
    } else {
        return malformed("the result " + one_line(word));
    }
    judgement.why = why->get<std::string>();
    judgement.type = type->get<std::string>();
    return judgement;
}

/// One rule of one target: its judgement once known, and its child's job.
struct Rule_Run {
    const Rule* rule;
    Judgement judgement;
    Calls hung_in;              ///< the calls under way when its child timed out
    std::optional<Fault> fault; ///< where its child crashed, symbolized
    std::string core;           ///< the core file its crash left
    std::string core_missing;   ///< why its crash left none
    std::string output;
    bool output_cut = false;
    bool done = false;
    Runner::Id job = 0;
    bool submitted = false;
    bool cancelled = false;
    std::unique_ptr<memcheck::Rule_Runs> valgrind; ///< its child's runs under --memcheck
};

struct Target_Run {
    const Target* target = nullptr;
    std::vector<Rule_Run> rules;
    std::size_t left = 0;          ///< children still to end
    bool valgrind_missing = false; ///< --memcheck, without valgrind to run
};

/// Which verdicts earlier rules decide, taken in table order: a rule that
/// makes a call in which an earlier rule's child hung is a SKIP, and so is
/// every rule of a library that did not load, whatever their children did,
/// so that the report is the same whatever the order in which children end.
class Precedence {
public:
    /// Why an earlier rule makes `rule` a SKIP, or "" when its own judgement stands.
    std::string overrides(const Rule& rule) const
    {
        for (const auto& [calls, name] : hung_) {
            if (rule.calls.overlaps(calls)) {
                return "not run: the handler hung in " + name;
            }
        }
        return loads_failed_ && !rule.calls.empty() ? "the library does not load" : "";
    }

    /// Takes in a done rule whose own judgement stands.
    void note(const Rule_Run& run)
    {
        if (!run.hung_in.empty()) {
            hung_.emplace_back(run.hung_in, run.rule->name);
        }
        if (std::string(run.rule->name) == "loads" && run.judgement.result == Result::fail) {
            loads_failed_ = true;
        }
    }

private:
    std::vector<std::pair<Calls, std::string>> hung_; ///< in table order, with the calls
    bool loads_failed_ = false;
};

/// `word` as a shell reads it back: bare where that is safe, else quoted.
std::string shell_word(const std::string& word)
{
    const bool bare =
        !word.empty() && word.find_first_not_of("abcdefghijklmnopqrstuvwxyz"
                                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                                "0123456789_./:=,@%+-") == std::string::npos;
    if (bare) {
        return word;
    }
    const bool printable =
        valid_utf8(word) == word && std::none_of(word.begin(), word.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
        });
    if (!printable) {
        // Bytes a line cannot show, as bash, zsh and ksh read them back.
        std::string quoted = "$'";
        for (const char c : word) {
            const auto byte = static_cast<unsigned char>(c);
            if (byte < 0x20 || byte >= 0x7f || c == '\\' || c == '\'') {
                char escape[8];
                std::snprintf(escape, sizeof escape, "\\x%02x", byte);
                quoted += escape;
            } else {
                quoted += c;
            }
        }
        return quoted + "'";
    }
    std::string quoted = "'";
    for (const char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

/// The command that runs `rule` alone on the target again, with the options
/// its verdict depends on.
std::string rerun_command(const Target& target, const Options& options, const std::string& rule)
{
    std::vector<std::string> words = {"handler-inspect", "--check", "--rules", rule};
    if (options.memcheck) {
        words.emplace_back("--memcheck");
    }
    if (!target.factory.empty()) {
        words.insert(words.end(), {"--factory", target.factory});
    }
    if (options.timeout != Options().timeout) {
        words.insert(words.end(), {"--timeout", seconds_text(options.timeout)});
    }
    if (options.baseline) {
        std::string baseline;
        for (const auto& [family, version] : options.baseline->newest) {
            std::string name;
            for (const char c : family) {
                name += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            }
            baseline += baseline.empty() ? "" : ",";
            baseline += name;
            baseline += "=";
            baseline += version;
        }
        words.insert(words.end(), {"--baseline", baseline});
    }
    const Sequence_Settings& sequences = options.sequences;
    if (sequences.seed) {
        words.insert(words.end(), {"--seed", std::to_string(*sequences.seed)});
    }
    if (sequences.calls) {
        words.insert(words.end(), {"--calls", std::to_string(*sequences.calls)});
    }
    if (sequences.soak_seconds > 0) {
        words.insert(words.end(), {"--soak", seconds_text(sequences.soak_seconds)});
    }
    words.insert(words.end(), {"--", target.library});
    std::string command;
    for (const auto& word : words) {
        command += (command.empty() ? "" : " ") + shell_word(word);
    }
    return command;
}

/// Tells a rule's fault in its verdict: the first rule it stopped tells
/// where, and those after it point there.
void tell_fault(Fault&& fault, Verdict& verdict, Library_Report& report,
                std::vector<std::string>& told_in)
{
    for (std::size_t i = 0; i < report.faults.size(); ++i) {
        if (report.faults[i].same_as(fault)) {
            verdict.fault = i;
            const char* same = fault.kind == Fault::Kind::hang        ? "; the same hang"
                               : fault.kind == Fault::Kind::exception ? "; the same exception"
                                                                      : "; the same crash";
            verdict.why += same + (" as under " + told_in[i]);
            return;
        }
    }
    const std::string where = fault.told();
    if (!where.empty()) {
        verdict.why += ": " + one_line(where);
    }
    verdict.fault = report.faults.size();
    report.faults.push_back(std::move(fault));
    told_in.push_back(verdict.rule);
}

/// The verdicts of a target whose rules are all done, in table order.
Library_Report verdicts_of(Target_Run& run, const Options& options)
{
    Library_Report report;
    report.library = run.target->library;
    report.factory = run.target->factory;
    if (run.target->elf) {
        report.needs = newest_per_family(run.target->elf->needed);
    }
    Precedence precedence;
    std::vector<std::string> told_in; ///< the rule that tells each fault
    for (auto& rule_run : run.rules) {
        Verdict verdict{rule_run.rule->name,
                        Result::skip,
                        precedence.overrides(*rule_run.rule),
                        "",
                        false,
                        std::nullopt,
                        "",
                        "",
                        ""};
        if (verdict.why.empty()) {
            precedence.note(rule_run);
            verdict.result = rule_run.judgement.result;
            verdict.why = one_line(rule_run.judgement.why);
            verdict.output = std::move(rule_run.output);
            verdict.output_cut = rule_run.output_cut;
            if (!rule_run.judgement.type.empty() && report.type.empty()) {
                report.type = rule_run.judgement.type;
            }
            verdict.core = std::move(rule_run.core);
            verdict.core_missing = std::move(rule_run.core_missing);
            if (rule_run.fault) {
                tell_fault(std::move(*rule_run.fault), verdict, report, told_in);
            }
        }
        if (verdict.result == Result::fail) {
            verdict.rerun = rerun_command(*run.target, options, verdict.rule);
        }
        report.verdicts.push_back(std::move(verdict));
    }
    if (run.valgrind_missing) {
        // The rules ran as without --memcheck; what valgrind would see is a SKIP.
        report.verdicts.push_back({"memcheck", Result::skip, memcheck::not_installed, "", false,
                                   std::nullopt, "", "", ""});
    }
    return report;
}

/// Why the rules that run code are a SKIP for a library built for another
/// machine: they need a tool that runs there.
std::string elsewhere(const Elf_Facts& elf)
{
    return "built for " + elf.machine + "; check it with the tool built for " + elf.machine +
           ", natively or under qemu-user";
}

/// The report of a target that was never run: a path that is not a library,
/// or a library without a factory.
Library_Report unrunnable(const Target& target, const Options& options)
{
    Library_Report report;
    report.library = target.library;
    report.factory = target.factory;
    if (!target.problem.empty()) {
        report.verdicts.push_back({"loads", Result::fail, one_line(target.problem), "", false,
                                   std::nullopt, rerun_command(target, options, "loads"), "", ""});
        return report;
    }
    report.needs = newest_per_family(target.elf->needed);
    for (const auto& name : options.rules) {
        if (name == "loads") {
            report.verdicts.push_back(
                {name, Result::fail, "no factory: the library exports no function named _make_*",
                 "", false, std::nullopt, rerun_command(target, options, name), "", ""});
        } else {
            report.verdicts.push_back({name, Result::skip, "the library has no factory", "", false,
                                       std::nullopt, "", "", ""});
        }
    }
    return report;
}

class Check_Work : public Target_Work {
public:
    Check_Work(const Target& target, const Options& options) : target_(target), options_(options) {}

    void start(Children& children) override
    {
        if (!target_.problem.empty() || target_.factory.empty()) {
            result_ = unrunnable(target_, options_);
            return;
        }
        children_ = &children;
        run_.target = &target_;
        const Library_Facts facts{target_.library, *target_.elf, target_.factory,
                                  options_.baseline};
        for (const auto& name : options_.rules) {
            const Rule* rule = find_rule(name);
            Rule_Run rule_run{rule,  {},    {}, std::nullopt, "",    "",     "",
                              false, false, 0,  false,        false, nullptr};
            if (rule->from_file != nullptr) {
                rule_run.judgement = rule->from_file(facts);
                rule_run.done = true;
            } else if (!target_.elf->foreign.empty()) {
                rule_run.judgement = skip(elsewhere(*target_.elf));
                rule_run.done = true;
            }
            run_.rules.push_back(std::move(rule_run));
        }
        for (std::size_t r = 0; r < run_.rules.size(); ++r) {
            Rule_Run& rule_run = run_.rules[r];
            if (rule_run.done) {
                continue;
            }
            Child_Task task{target_.library, target_.factory, rule_run.rule->name,
                            options_.sequences};
            double more = more_seconds(*rule_run.rule, options_.sequences);
            Work work;
            if (options_.memcheck && !under_valgrind(rule_run, task, work, more)) {
                continue;
            }
            if (!work) {
                work = work_of(std::move(task));
            }
            ++run_.left;
            rule_run.submitted = true;
            rule_run.job = children.submit(std::move(work), rule_run.rule->name, more,
                                           [this, r](Runner::Id /*id*/, Child_Outcome&& outcome) {
                                               finished(r, std::move(outcome));
                                           });
        }
        if (run_.left == 0) {
            result_ = verdicts_of(run_, options_);
        }
    }

    bool done() const override { return result_.has_value(); }

    Target_Result result() override { return std::move(*result_); }

private:
    /// Under --memcheck, sets `work` to run the rule's child under valgrind
    /// and stretches its `more` seconds; without valgrind, leaves both and
    /// notes a SKIP. False when the rule is decided at once, as a FAIL.
    bool under_valgrind(Rule_Run& rule_run, const Child_Task& task, Work& work, double& more)
    {
        if (!valgrind_) {
            valgrind_ = memcheck::find_valgrind();
            tool_ = memcheck::tool_path();
        }
        if (valgrind_->empty()) {
            run_.valgrind_missing = true;
            return true;
        }
        try {
            rule_run.valgrind =
                std::make_unique<memcheck::Rule_Runs>(*valgrind_, tool_, rule_run.rule->name);
        } catch (const std::exception& error) {
            rule_run.judgement = fail(error.what());
            rule_run.done = true;
            return false;
        }
        work = rule_run.valgrind->work(task);
        more = rule_run.valgrind->seconds(options_.timeout + more) - options_.timeout;
        return true;
    }

    void finished(std::size_t r, Child_Outcome&& outcome)
    {
        Rule_Run& rule_run = run_.rules[r];
        rule_run.done = true;
        rule_run.output = std::move(outcome.output);
        rule_run.output_cut = outcome.output_cut;
        rule_run.core = std::move(outcome.core);
        rule_run.core_missing = std::move(outcome.core_missing);
        if (outcome.end == Child_Outcome::End::reported) {
            rule_run.judgement = judgement_of(outcome.report);
        } else {
            rule_run.judgement = fail(outcome.ending());
        }
        if (rule_run.valgrind && outcome.end != Child_Outcome::End::cancelled) {
            rule_run.judgement =
                rule_run.valgrind->judge(std::move(rule_run.judgement), target_.library);
        }
        rule_run.valgrind.reset(); // its XML read, its folder goes
        // The loader crashed; or it reported a crash of a process it ran the
        // library in (sequences' runs), whose recorder sent its frames too,
        // or an exception that left one of the library's operations.
        const bool crashed = outcome.end == Child_Outcome::End::signalled;
        const bool told_crash = outcome.end == Child_Outcome::End::reported &&
                                rule_run.judgement.result == Result::fail;
        if ((crashed || told_crash) && !outcome.crashes.empty()) {
            // Symbolized here, in the tool: never in the child that crashed.
            Fault fault = fault_of(outcome.crashes, symbolizer_options(target_.library));
            const bool same_signal =
                crashed
                    ? fault.signal == outcome.status
                    : rule_run.judgement.why.find("crashed with " + signal_name(fault.signal)) !=
                          std::string::npos;
            const bool told_throw = !crashed && fault.kind == Fault::Kind::exception &&
                                    rule_run.judgement.why.find("threw ") != std::string::npos;
            if ((fault.kind == Fault::Kind::crash && same_signal) || told_throw) {
                rule_run.fault = std::move(fault);
            }
        }
        if (outcome.end == Child_Outcome::End::timed_out) {
            // Before its first step, the child was still loading the library.
            rule_run.hung_in = outcome.step.empty() ? Calls(Call::load) : outcome.step;
            // Where its threads were, once they are in the library's code:
            // a loader waiting for a process of its own tells nothing.
            Fault fault = fault_of(outcome.crashes, symbolizer_options(target_.library));
            if (fault.kind == Fault::Kind::hang && fault.reaches_library()) {
                rule_run.fault = std::move(fault);
            }
        }
        cancel_decided();
        if (--run_.left == 0) {
            result_ = verdicts_of(run_, options_);
        }
    }

    /// Ends the children of the rules whose verdicts earlier rules have
    /// decided: their verdicts are a SKIP whatever they would find. Only the
    /// rules done in an unbroken run from the first decide, as in verdicts_of.
    void cancel_decided()
    {
        Precedence precedence;
        std::size_t r = 0;
        for (; r < run_.rules.size() && run_.rules[r].done; ++r) {
            if (precedence.overrides(*run_.rules[r].rule).empty()) {
                precedence.note(run_.rules[r]);
            }
        }
        for (; r < run_.rules.size(); ++r) {
            Rule_Run& later = run_.rules[r];
            if (later.submitted && !later.done && !later.cancelled &&
                !precedence.overrides(*later.rule).empty()) {
                later.cancelled = true;
                children_->cancel(later.job);
            }
        }
    }

    const Target& target_;
    const Options& options_;
    Children* children_ = nullptr;
    std::optional<std::string> valgrind_; ///< under --memcheck, its path, "" when missing
    std::string tool_;                    ///< this program's path, for its child mode
    Target_Run run_;
    std::optional<Library_Report> result_;
};

} // namespace

std::unique_ptr<Target_Work> check_work(const Target& target, const Options& options)
{
    return std::make_unique<Check_Work>(target, options);
}

std::size_t check_children(const Target& target, const Options& options)
{
    std::size_t children = 0;
    if (target.problem.empty() && !target.factory.empty() && target.elf->foreign.empty()) {
        for (const auto& name : options.rules) {
            children += find_rule(name)->calls.empty() ? 0U : 1U;
        }
    }
    return children;
}

} // namespace handler_inspect
