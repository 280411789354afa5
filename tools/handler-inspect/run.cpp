// The pipeline: the options' paths become targets (discovery), the targets
// are inspected or checked in children (inspection, check), and what comes
// back is written in order (report/).
#include <unistd.h>

#include <cstdio>
#include <map>
#include <utility>

#include "check.h"
#include "discovery.h"
#include "inspection.h"
#include "pipeline.h"
#include "report/output.h"
#include "report/renderer.h"
#include "report/terminal.h"
#include "sandbox.h"
#include "symbol_versions.h"
#include "text.h"

namespace handler_inspect {

namespace {

/// One line on stderr, cleared of any progress line first.
void say(Terminal_Progress& progress, const std::string& line)
{
    // The progress line is cleared first so the message does not land in the middle of it.
    progress.clear();
    std::fprintf(stderr, "handler-inspect: %s\n", one_line(line).c_str());
    std::fflush(stderr);
}

int check(const Options& options, Output& output, Terminal_Progress& progress)
{
    // The third argument is true here and false in inspect; check and inspect otherwise discover
    // the same way.
    const Discovery found = discover(options.paths, options.factory, true);
    Style style;
    // Colour is used only for text written to stdout when stdout is a lively terminal.
    style.colour =
        options.format == Format::text && options.output.empty() && lively_terminal(STDOUT_FILENO);
    style.show_output = options.show_output;
    style.strict = options.strict;
    Run_Summary summary;
    summary.strict = options.strict;
    summary.containment = containment();
    summary.files_skipped = found.files_skipped;
    const auto renderer = make_renderer(options.format, output, style);
    renderer->begin(summary);
    // Each library's report is counted and rendered as soon as it comes back.
    check_targets(found.targets, options, progress, [&](Library_Report&& report) {
        summary.count(report);
        renderer->library(report);
    });
    renderer->end(summary);
    output.commit();
    progress.clear();
    // When the report goes to a file, stdout still gets the closing line.
    if (!options.output.empty()) {
        write_stdout(closing_line(summary) + "\n");
    }
    return summary.passes() ? exit_ok : exit_failed;
}

/// The plain inspection of one target: its report, or the line saying why
/// there is none.
// NOLINTNEXTLINE(bugprone-exception-escape): a null JSON value is made without throwing
struct Inspected {
    nlohmann::json report;
    std::string error;
};

Inspected inspected(const Target& target, Child_Outcome&& outcome)
{
    // A child that ended without a report gives only the error line, which names the library and
    // how the child ended.
    if (outcome.end != Child_Outcome::End::reported) {
        return {nullptr, target.library + ": " + outcome.ending()};
    }
    try {
        // A report is rejected whether checked_inspection returns an error or throws on malformed
        // content.
        const std::string error = checked_inspection(outcome.report);
        if (!error.empty()) {
            return {nullptr, error};
        }
    } catch (const std::exception& malformed) {
        return {nullptr, target.library + ": " + malformed.what()};
    }
    nlohmann::json report = std::move(outcome.report);
    // Fields the parent knows are added to the child's report: the newest needed version per
    // family, containment, and any captured library output along with whether it was cut.
    report["needs"] = newest_per_family(target.elf->needed);
    report["containment"] = containment();
    if (!outcome.output.empty()) {
        report["library_output"] = valid_utf8(outcome.output);
        report["library_output_cut"] = outcome.output_cut;
    }
    return {std::move(report), ""};
}

nlohmann::json with_head(const nlohmann::json& document)
{
    nlohmann::json head = {
        {"schema", json_schema}, {"tool", "handler-inspect"}, {"version", HANDLER_INSPECT_VERSION}};
    // The document's keys are merged over the head, so a key of the same name in the document
    // wins.
    head.update(document);
    return head;
}

int inspect(const Options& options, Output& output, Terminal_Progress& progress)
{
    const Discovery found = discover(options.paths, options.factory, false);
    const auto& targets = found.targets;
    const bool json = options.format == Format::json;
    const bool several = targets.size() > 1;
    // Finished results wait in `ready` under their target's index. emit writes them only in target
    // order: if target 2 finishes first, it waits until targets 0 and 1 are written.
    std::map<std::size_t, Inspected> ready;
    std::size_t next = 0;
    bool failed = false;
    std::string first_error;
    auto libraries = nlohmann::json::array();
    const auto emit = [&] {
        for (auto it = ready.find(next); it != ready.end(); it = ready.find(next)) {
            Inspected done = std::move(it->second);
            ready.erase(it);
            const Target& target = targets[next++];
            // Every error marks the run failed and goes to stderr at once. In JSON it also becomes
            // a small report naming the library, the factory and the error.
            if (!done.error.empty()) {
                failed = true;
                say(progress, done.error);
                if (first_error.empty()) {
                    first_error = done.error;
                }
                done.report = {{"library", target.library},
                               {"factory", target.factory},
                               {"error", one_line(done.error)}};
            }
            // Several JSON targets are gathered into one document written at the end. A single one
            // is written at once with the head. Text writes only reports without errors.
            if (json && several) {
                libraries.push_back(std::move(done.report));
            } else if (json) {
                output.write(with_head(done.report)
                                 .dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
                             "\n");
            } else if (done.error.empty()) {
                // `next` has already been advanced, so a value above 1 means an earlier target was
                // written and a blank line separates the two.
                output.write((next > 1 ? "\n" : "") +
                             inspection_text(done.report, options.show_output));
                output.flush();
            }
        }
    };

    Runner runner(options.jobs);
    std::map<Runner::Id, std::size_t> jobs;
    std::size_t children = 0;
    for (std::size_t index = 0; index < targets.size(); ++index) {
        const Target& target = targets[index];
        // Targets with a problem, or with no factory, get their error at once and start no child.
        if (!target.problem.empty()) {
            ready[index] = {nullptr, target.library + ": " + target.problem};
        } else if (target.factory.empty()) {
            ready[index] = {nullptr, "no factory in " + target.library +
                                         ": it exports no function named _make_*"};
        } else {
            ++children;
            // The runner's id maps back to the target index, so on_start can name the library
            // whose child began.
            jobs[runner.submit(
                [target](const Channel& channel) {
                    inspect_in_child(target.library, target.factory, channel);
                },
                Limits{options.timeout, output_limit(options)},
                [&, index](Runner::Id /*id*/, Child_Outcome&& outcome) {
                    progress.finished();
                    ready[index] = inspected(targets[index], std::move(outcome));
                    emit();
                })] = index;
        }
    }
    progress.begin(children);
    runner.on_start(
        [&](Runner::Id id) { progress.started(targets.at(jobs.at(id)).library, "inspection"); });
    // The first emit writes the leading targets that needed no child; the one after run writes
    // whatever is still waiting.
    emit();
    runner.run();
    emit();
    if (json && several) {
        // The multi-target document carries the first error, so a reader sees that the run failed
        // without scanning every library.
        nlohmann::json document = {{"containment", containment()}, {"libraries", libraries}};
        if (failed) {
            document["error"] = one_line(first_error);
        }
        output.write(
            with_head(document).dump(2, ' ', false, nlohmann::json::error_handler_t::replace) +
            "\n");
    }
    output.commit();
    progress.clear();
    return failed ? exit_failed : exit_ok;
}

} // namespace

int run(const Options& options)
{
    Terminal_Progress progress(lively_terminal(STDERR_FILENO));
    try {
        Output output(options.output);
        output.before_writing([&progress] { progress.clear(); });
        return options.check ? check(options, output, progress)
                             : inspect(options, output, progress);
    } catch (const Interrupted& interrupted) {
        // Every child, and all it started, has ended; the report is dropped.
        progress.clear();
        // An interrupt exits with 128 plus the signal number, and no report is written.
        return 128 + interrupted.signal();
    } catch (const std::exception& error) {
        const std::string line = message_of(error.what());
        say(progress, line);
        // JSON all the way: when the report went elsewhere, stdout still
        // gets a document saying why there is none.
        if (options.format == Format::json && !options.output.empty()) {
            // A failure to write to stdout is ignored here, because stderr already has the
            // message.
            try {
                write_stdout(with_head({{"error", one_line(line)}}).dump(2) + "\n");
            } catch (const Write_Error&) {
                // stderr has said it
            }
        }
        return exit_failed;
    }
}

} // namespace handler_inspect
