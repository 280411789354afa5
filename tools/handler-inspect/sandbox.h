// sandbox.h - runs pieces of work in child processes, so that a library that
// crashes, hangs, exits, prints or starts processes cannot take the tool with
// it. The child reports to the parent over one framed channel; the parent
// decodes and bounds what it reads back before anything else sees it.
#ifndef HANDLER_INSPECT_SANDBOX_H
#define HANDLER_INSPECT_SANDBOX_H

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "calls.h"
#include "crash_record.h"

namespace handler_inspect {

/// The child's side: it announces each step as it begins and sends one report.
class Channel {
public:
    explicit Channel(int fd) noexcept : fd_(fd) {}
    /// Announces that the step making the calls `calls` begins.
    void step(Calls calls) const noexcept;
    /// Sends the report, one JSON document; the parent takes the last one sent.
    void report(std::string_view json) const noexcept;
    /// The descriptor it writes to, for a process that takes the channel over.
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

/// The work a child does. It ends by returning; an exception that leaves it
/// ends the child without a report.
using Work = std::function<void(const Channel&)>;

/// What a child may take.
struct Limits {
    double timeout_seconds = 10;     ///< killed, with all it started, after this
    std::size_t output_limit = 4096; ///< at most this much of its output is kept
    /// The job's files it may read beyond the system's: its library and
    /// the libraries it needs beside it, which its dependencies load from.
    std::vector<std::string> files;
};

// NOLINTNEXTLINE(bugprone-exception-escape): a null JSON value is made without throwing
struct Child_Outcome {
    enum class End { reported, no_report, signalled, timed_out, malformed, cancelled, not_started };
    End end = End::not_started;
    int status = 0;          ///< the exit status, or the signal's number
    Calls step;              ///< the calls of the last step the child announced
    nlohmann::json report;   ///< the decoded report, when end is reported
    std::string output;      ///< what the child wrote to stdout and stderr, cut
    bool output_cut = false; ///< whether more was written than is kept
    std::string error;       ///< why, for malformed and not_started
    /// Where the loader's threads were, as raw addresses, in the order the
    /// records came: a crash's, or an exception's. Untrusted but within bounds.
    std::vector<crash::Record> crashes;
    std::string core;         ///< the core file kept of a crash (Runner::keep_core)
    std::string core_missing; ///< why a crash left no core file there

    /// One line saying how a child that sent no usable report ended, e.g.
    /// "the library crashed with SIGSEGV during probe_instances".
    std::string ending() const;
};

/// How this run contains its children, in a few words for the report, e.g.
/// "a PID namespace of its own, with a private /proc". Decided on first use,
/// which also makes the tool non-dumpable (no tracing, no /proc/PID/mem).
/// The environment variable HANDLER_INSPECT_CONTAINMENT=fallback forces the
/// fallback, for tests.
std::string containment();

/// Thrown by Runner::run() and run_in_child() when SIGINT or SIGTERM came
/// while children ran, once every child and all it started has ended. The
/// tool then exits with 128 + signal().
class Interrupted : public std::exception {
public:
    explicit Interrupted(int signal) noexcept : signal_(signal) {}
    int signal() const noexcept { return signal_; }
    const char* what() const noexcept override { return "interrupted by a signal"; }

private:
    int signal_;
};

/// Runs work in children, at most `workers` at a time, in the order it was
/// submitted. Each job's outcome is handed to its callback on the thread that
/// called run().
class Runner {
public:
    using Id = std::size_t;
    using Done = std::function<void(Id, Child_Outcome&&)>;
    using Started = std::function<void(Id)>;

    explicit Runner(unsigned workers);
    Runner(const Runner&) = delete;
    Runner& operator=(const Runner&) = delete;
    /// Ends every child that is still running.
    ~Runner();

    /// Queues `work`; `done` gets its outcome. Callbacks may submit and cancel.
    Id submit(Work work, const Limits& limits, Done done);
    /// A crash of queued job `id`'s child leaves its core file, at most
    /// `limit` bytes, at `path`.
    void keep_core(Id id, const std::string& path, std::size_t limit);
    /// Called as each job's child starts (for progress).
    void on_start(Started started);
    /// A queued job never runs; a running one is ended with all it started.
    /// Either way its outcome is `cancelled`. A finished job is left alone.
    void cancel(Id id);
    /// Runs until every job, those submitted by callbacks included, is done.
    /// Waits on events alone: the children's ends, their pipes, the nearest
    /// deadline and SIGINT/SIGTERM, which end every child and throw
    /// Interrupted (queued jobs are dropped, and no callback runs for them).
    void run();

private:
    struct State;
    std::unique_ptr<State> state_;
};

/// Runs one piece of work in a child at once and returns its outcome; throws
/// Interrupted as Runner::run() does.
Child_Outcome run_in_child(const Work& work, const Limits& limits);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_SANDBOX_H
