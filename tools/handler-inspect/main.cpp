// handler-inspect - loads instance-handler libraries in child processes, as
// the agent would load them, and shows what their handlers offer (the
// default) or checks them against the contract the agent relies on (--check).
//
// This file is the command line's entry: the options (options.h), then the
// run (pipeline.h) or the answer that needs none.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <variant>

#include "options.h"
#include "pipeline.h"
#include "under_valgrind.h"

namespace {

using namespace handler_inspect;

/// Writes `text` to stdout in full and returns exit_ok, or says why it could not.
int print(const std::string& text)
{
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    const bool flushed = std::fflush(stdout) == 0;
    if (!written || !flushed) {
        std::fprintf(stderr, "handler-inspect: cannot write the report: %s\n",
                     std::strerror(errno));
        return exit_failed;
    }
    return exit_ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], memcheck::child_mode) == 0) {
        // A rule's child under valgrind (--memcheck), its signals as the loader left them.
        return memcheck::child_main({argv + 2, argv + argc});
    }
    // A closed pipe, a full disk or a file-size limit is an error to report,
    // not a signal to die of.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    try {
        const auto parsed = parse_options({argv + 1, argv + argc});
        if (const auto* error = std::get_if<Usage_Error>(&parsed)) {
            std::fprintf(stderr, "handler-inspect: %s\nTry 'handler-inspect --help'.\n",
                         error->line.c_str());
            return exit_usage;
        }
        const auto& command = std::get<Command>(parsed);
        switch (command.action) {
        case Action::help: return print(usage());
        case Action::version: return print("handler-inspect " HANDLER_INSPECT_VERSION "\n");
        case Action::list_rules: return print(rule_listing(command.options.rules));
        case Action::run: break;
        }
        return run(command.options);
    } catch (const std::exception& error) { // out of memory before the run began
        std::fprintf(stderr, "handler-inspect: %s\n", error.what());
        return exit_failed;
    }
}
