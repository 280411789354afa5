#include "check.h"

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <utility>

#include "rules/rule.h"
#include "sandbox.h"
#include "symbol_versions.h"
#include "text.h"

namespace handler_inspect {

namespace {

/// The child's side of one rule: load, resolve, judge, report.
Work rule_work(const std::string& library, const std::string& factory, const Rule& rule)
{
    return [library, factory, &rule](const Channel& channel) {
        nlohmann::json report;
        try {
            channel.step(Call::load);
            Loaded_Library loaded(library);
            const Factory resolved = loaded.factory(factory);
            Subject subject{loaded, resolved, factory, channel, rule.calls};
            const Judgement judgement = rule.in_child(subject);
            report = {{"result", result_word(judgement.result)},
                      {"why", judgement.why},
                      {"type", judgement.type}};
        } catch (const std::exception& error) {
            report = {{"result", "FAIL"}, {"why", message_of(error.what())}, {"type", ""}};
        }
        channel.report(report.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    };
}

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
    Calls hung_in; ///< the calls under way when its child timed out
    std::string output;
    bool output_cut = false;
    bool done = false;
    Runner::Id job = 0;
    bool submitted = false;
    bool cancelled = false;
};

struct Target_Run {
    const Target* target = nullptr;
    std::vector<Rule_Run> rules;
    std::size_t left = 0; ///< children still to end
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
        if (std::string(run.rule->name) == "loads" && run.judgement.result != Result::pass) {
            loads_failed_ = true;
        }
    }

private:
    std::vector<std::pair<Calls, std::string>> hung_; ///< in table order, with the calls
    bool loads_failed_ = false;
};

/// The verdicts of a target whose rules are all done, in table order.
Library_Report verdicts_of(Target_Run& run)
{
    Library_Report report;
    report.library = run.target->library;
    report.factory = run.target->factory;
    if (run.target->elf) {
        report.needs = newest_per_family(run.target->elf->needed);
    }
    Precedence precedence;
    for (auto& rule_run : run.rules) {
        Verdict verdict{rule_run.rule->name, Result::skip, precedence.overrides(*rule_run.rule), "",
                        false};
        if (verdict.why.empty()) {
            precedence.note(rule_run);
            verdict.result = rule_run.judgement.result;
            verdict.why = one_line(rule_run.judgement.why);
            verdict.output = std::move(rule_run.output);
            verdict.output_cut = rule_run.output_cut;
            if (!rule_run.judgement.type.empty() && report.type.empty()) {
                report.type = rule_run.judgement.type;
            }
        }
        report.verdicts.push_back(std::move(verdict));
    }
    return report;
}

/// The report of a target that was never run: a path that is not a library,
/// or a library without a factory.
Library_Report unrunnable(const Target& target, const Options& options)
{
    Library_Report report;
    report.library = target.library;
    report.factory = target.factory;
    if (!target.problem.empty()) {
        report.verdicts.push_back({"loads", Result::fail, one_line(target.problem), "", false});
        return report;
    }
    report.needs = newest_per_family(target.elf->needed);
    for (const auto& name : options.rules) {
        if (name == "loads") {
            report.verdicts.push_back({name, Result::fail,
                                       "no factory: the library exports no function named _make_*",
                                       "", false});
        } else {
            report.verdicts.push_back(
                {name, Result::skip, "the library has no factory", "", false});
        }
    }
    return report;
}

class Checker {
public:
    Checker(const std::vector<Target>& targets, const Options& options, Progress& progress,
            const std::function<void(Library_Report&&)>& emit)
        : targets_(targets), options_(options), progress_(progress), emit_(emit),
          runner_(options.jobs), window_(target_window(options))
    {
        for (const auto& name : options.rules) {
            rules_.push_back(find_rule(name));
        }
        runner_.on_start([this](Runner::Id id) {
            const auto& [target, rule] = jobs_.at(id);
            progress_.started(runs_.at(target).target->library,
                              runs_.at(target).rules[rule].rule->name);
        });
    }

    void run()
    {
        std::size_t children = 0;
        for (const auto& target : targets_) {
            if (target.problem.empty() && !target.factory.empty()) {
                for (const Rule* rule : rules_) {
                    children += rule->calls.empty() ? 0U : 1U;
                }
            }
        }
        progress_.begin(children);
        while (emitted_ < targets_.size()) {
            fill_window();
            runner_.run();
            emit_ready();
        }
    }

private:
    void fill_window()
    {
        while (next_ < targets_.size() && next_ - emitted_ < window_) {
            start(next_++);
        }
    }

    void start(std::size_t index)
    {
        const Target& target = targets_[index];
        Target_Run& target_run = runs_[index];
        target_run.target = &target;
        if (!target.problem.empty() || target.factory.empty()) {
            ready_[index] = unrunnable(target, options_);
            return;
        }
        const Library_Facts facts{target.library, *target.elf, target.factory, options_.baseline};
        for (const Rule* rule : rules_) {
            Rule_Run rule_run{rule, {}, {}, "", false, false, 0, false, false};
            if (rule->from_file != nullptr) {
                rule_run.judgement = rule->from_file(facts);
                rule_run.done = true;
            }
            target_run.rules.push_back(std::move(rule_run));
        }
        const Limits limits{options_.timeout, output_limit(options_)};
        for (std::size_t r = 0; r < target_run.rules.size(); ++r) {
            Rule_Run& rule_run = target_run.rules[r];
            if (rule_run.done) {
                continue;
            }
            ++target_run.left;
            rule_run.submitted = true;
            rule_run.job =
                runner_.submit(rule_work(target.library, target.factory, *rule_run.rule), limits,
                               [this, index, r](Runner::Id /*id*/, Child_Outcome&& outcome) {
                                   finished(index, r, std::move(outcome));
                               });
            jobs_[rule_run.job] = {index, r};
        }
        if (target_run.left == 0) {
            ready_[index] = verdicts_of(target_run);
            runs_.erase(index);
        }
    }

    void finished(std::size_t index, std::size_t r, Child_Outcome&& outcome)
    {
        Target_Run& target_run = runs_.at(index);
        Rule_Run& rule_run = target_run.rules[r];
        jobs_.erase(rule_run.job);
        rule_run.done = true;
        rule_run.output = std::move(outcome.output);
        rule_run.output_cut = outcome.output_cut;
        if (outcome.end != Child_Outcome::End::cancelled) {
            progress_.finished();
        }
        if (outcome.end == Child_Outcome::End::reported) {
            rule_run.judgement = judgement_of(outcome.report);
        } else {
            rule_run.judgement = fail(outcome.ending());
        }
        if (outcome.end == Child_Outcome::End::timed_out) {
            // Before its first step, the child was still loading the library.
            rule_run.hung_in = outcome.step.empty() ? Calls(Call::load) : outcome.step;
        }
        cancel_decided(target_run);
        if (--target_run.left == 0) {
            ready_[index] = verdicts_of(target_run);
            runs_.erase(index);
            emit_ready();
        }
    }

    /// Ends the children of the rules whose verdicts earlier rules have
    /// decided: their verdicts are a SKIP whatever they would find. Only the
    /// rules done in an unbroken run from the first decide, as in verdicts_of.
    void cancel_decided(Target_Run& target_run)
    {
        Precedence precedence;
        std::size_t r = 0;
        for (; r < target_run.rules.size() && target_run.rules[r].done; ++r) {
            if (precedence.overrides(*target_run.rules[r].rule).empty()) {
                precedence.note(target_run.rules[r]);
            }
        }
        for (; r < target_run.rules.size(); ++r) {
            Rule_Run& later = target_run.rules[r];
            if (later.submitted && !later.done && !later.cancelled &&
                !precedence.overrides(*later.rule).empty()) {
                later.cancelled = true;
                runner_.cancel(later.job);
            }
        }
    }

    /// Hands on the reports that are next in order, and starts the targets
    /// that take their places in the window.
    void emit_ready()
    {
        for (auto it = ready_.find(emitted_); it != ready_.end(); it = ready_.find(emitted_)) {
            Library_Report report = std::move(it->second);
            ready_.erase(it);
            ++emitted_;
            emit_(std::move(report));
            fill_window();
        }
    }

    const std::vector<Target>& targets_;
    const Options& options_;
    Progress& progress_;
    const std::function<void(Library_Report&&)>& emit_;
    Runner runner_;
    std::size_t window_;
    std::vector<const Rule*> rules_;
    std::map<std::size_t, Target_Run> runs_;
    std::map<Runner::Id, std::pair<std::size_t, std::size_t>> jobs_;
    std::map<std::size_t, Library_Report> ready_;
    std::size_t next_ = 0;
    std::size_t emitted_ = 0;
};

} // namespace

std::size_t output_limit(const Options& options)
{
    return options.show_output ? std::size_t{64} << 10 : std::size_t{4} << 10;
}

std::size_t target_window(const Options& options)
{
    return std::max<std::size_t>(4, std::size_t{2} * options.jobs);
}

void check_targets(const std::vector<Target>& targets, const Options& options, Progress& progress,
                   const std::function<void(Library_Report&&)>& emit)
{
    Checker checker(targets, options, progress, emit);
    checker.run();
}

} // namespace handler_inspect
