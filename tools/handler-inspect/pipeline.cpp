// The pipeline, one stage after the other: the options' paths become targets
// (discovery.h), the targets' work runs in children (targets.h), and each
// target's result is rendered in order (report/).
#include "pipeline.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "containment/containment.h"
#include "discovery.h"
#include "report/output.h"
#include "report/renderer.h"
#include "report/terminal.h"
#include "results.h"
#include "sandbox.h"
#include "targets.h"
#include "text.h"
#include "thrown.h"

namespace handler_inspect {

namespace {

/// One line on stderr, cleared of any progress line first.
void say(Terminal_Progress& progress, const std::string& line)
{
    progress.clear();
    std::fprintf(stderr, "handler-inspect: %s\n", one_line(line).c_str());
    std::fflush(stderr);
}

/// The run, its report going to `output`, and in the format of each
/// --report to the file of `further` at the same place.
int run_to(const Options& options, const Format& format, Output& output,
           const std::vector<std::unique_ptr<Output>>& further, Terminal_Progress& progress)
{
    contain::pass_environment(options.environment);
    contain::grant_files({{}, options.allowed});
    if (options.network) {
        contain::allow_network();
    }
    const Discovery found = discover(options.paths, options.factory, options.check, options.check);
    Style style;
    style.colour = options.output.empty() && lively_terminal(STDOUT_FILENO);
    style.show_output = options.show_output;
    style.strict = options.strict;
    Run_Summary summary;
    summary.check = options.check;
    summary.targets = found.targets.size();
    summary.strict = options.strict;
    summary.files_skipped = found.files_skipped;
    if (options.check) {
        summary.containment = containment();
    }
    std::vector<std::unique_ptr<Renderer>> renderers;
    renderers.reserve(1 + further.size());
    renderers.push_back(format.make(output, style));
    Style in_file = style;
    in_file.colour = false;
    for (std::size_t i = 0; i < further.size(); ++i) {
        renderers.push_back(find_format(options.reports[i].format)->make(*further[i], in_file));
    }
    const auto each = [&renderers](const auto& render) {
        for (const auto& renderer : renderers) {
            render(*renderer);
        }
    };
    each([&](Renderer& renderer) { renderer.begin(summary); });
    run_targets(found.targets, options, progress, [&](Target_Result&& result) {
        if (auto* report = std::get_if<Library_Report>(&result)) {
            summary.count(*report);
            each([&](Renderer& renderer) { renderer.library(*report); });
        } else {
            const auto& inspection = std::get<Inspection>(result);
            if (!inspection.error.empty()) {
                say(progress, inspection.error);
            }
            summary.count(inspection);
            each([&](Renderer& renderer) { renderer.inspection(inspection); });
        }
    });
    if (!options.check) {
        // For the report of several libraries; decided by now, unless no
        // target needed a child.
        summary.containment = containment();
    }
    each([&](Renderer& renderer) { renderer.end(summary); });
    output.commit();
    for (const auto& file : further) {
        file->commit();
    }
    progress.clear();
    if (options.check && !options.output.empty()) {
        write_stdout(closing_line(summary) + "\n");
    }
    return summary.passes() ? exit_ok : exit_failed;
}

} // namespace

int run(const Options& options)
{
    Terminal_Progress progress(lively_terminal(STDERR_FILENO));
    const Format& format = *find_format(options.format);
    try {
        Output output(options.output);
        output.before_writing([&progress] { progress.clear(); });
        // Each file's folder is opened now, so that a wrong one is told
        // before any work is done.
        std::vector<std::unique_ptr<Output>> further;
        further.reserve(options.reports.size());
        for (const auto& report : options.reports) {
            further.push_back(std::make_unique<Output>(report.path));
        }
        return run_to(options, format, output, further, progress);
    } catch (const Interrupted& interrupted) {
        // Every child, and all it started, has ended; the report is dropped.
        progress.clear();
        return 128 + interrupted.signal();
    } catch (const std::exception& error) {
        const std::string line = message_of(error.what());
        say(progress, line);
        // When the report went elsewhere, stdout still gets a document
        // saying why there is none, in a format that has one.
        if (format.failure_document != nullptr && !options.output.empty()) {
            try {
                write_stdout(format.failure_document(line));
            } catch (const Write_Error&) {
                // stderr has said it
            }
        }
        return exit_failed;
    }
}

} // namespace handler_inspect
