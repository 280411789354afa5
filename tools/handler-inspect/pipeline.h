// pipeline.h - a run of the tool, stage by stage: the options' paths become
// targets (discovery.h), each target is inspected or checked in children
// (sandbox.h, the rules), and what comes back is rendered in order
// (report/).
#ifndef HANDLER_INSPECT_PIPELINE_H
#define HANDLER_INSPECT_PIPELINE_H

#include "options.h"

namespace handler_inspect {

/// The report was shown, or every rule that ran passed (0); a rule failed or
/// a library could not be inspected (1); the command line is wrong (2).
constexpr int exit_ok = 0;
constexpr int exit_failed = 1;
constexpr int exit_usage = 2;

/// Runs what `options` asks for and returns the exit status: one of the
/// above, or 128 + the signal when SIGINT or SIGTERM ended the run.
int run(const Options& options);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_PIPELINE_H
