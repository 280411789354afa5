#include "sandbox.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <utility>
#include <vector>

#include "containment/containment.h"
#include "core_file.h"
#include "crash_record.h"
#include "crash_recorder.h"
#include "frame.h"
#include "text.h"
#include "write_all.h"

namespace handler_inspect {

namespace {

/// What the tool reads from a pipe in one go, and at most per wake-up, so
/// that a flood from one child does not starve the others.
constexpr std::size_t read_size = 65536;
constexpr int reads_per_wake = 16;
/// How long a guard that was told to end may take before it is killed.
constexpr double guard_grace_seconds = 1;
/// How long a loader that ran out of time has to send its threads' stacks,
/// at most (it ends sooner, once they are all in): a quarter of its time,
/// within these bounds, so that one that cannot answer (stopped, or its
/// signals blocked) costs little more than its time-out.
constexpr double least_stacks_wait = 0.25;
constexpr double most_stacks_wait = 2;

/// Whether the last crash record a loader sent says that each of its
/// threads has sent its stack.
bool all_stacks_in(const frame::Reader& reader)
{
    const auto& records = reader.crash_records();
    return !records.empty() && crash::decode(records.back()).kind == crash::Kind::end_of_stacks;
}

double now_seconds()
{
    timespec time{};
    clock_gettime(CLOCK_MONOTONIC, &time);
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_nsec) / 1e9;
}

/// A descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept
    {
        reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    int get() const noexcept { return fd_; }
    bool open() const noexcept { return fd_ >= 0; }
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

/// A pipe whose ends close on exec; throws nothing, `ok` says.
bool make_pipe(Pipe& pipe)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        return false;
    }
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
    return true;
}

/// SIGINT and SIGTERM (and SIGCHLD where there are no pidfds) as a
/// descriptor to poll, for as long as children run.
class Signal_Watch {
public:
    explicit Signal_Watch(bool child_signals)
    {
        sigemptyset(&watched_);
        sigaddset(&watched_, SIGINT);
        sigaddset(&watched_, SIGTERM);
        if (child_signals) {
            sigaddset(&watched_, SIGCHLD);
        }
        sigprocmask(SIG_BLOCK, &watched_, &before_);
        fd_.reset(signalfd(-1, &watched_, SFD_CLOEXEC | SFD_NONBLOCK));
    }
    Signal_Watch(const Signal_Watch&) = delete;
    Signal_Watch& operator=(const Signal_Watch&) = delete;
    ~Signal_Watch()
    {
        if (interrupted_ != 0) {
            // The tool is about to exit with 128 + the signal: a second one
            // must not end it by the signal first.
            signal(SIGINT, SIG_IGN);
            signal(SIGTERM, SIG_IGN);
        }
        sigprocmask(SIG_SETMASK, &before_, nullptr);
    }

    int fd() const noexcept { return fd_.get(); }
    /// Takes the signals that came; true when a child may have ended.
    bool take()
    {
        bool child = false;
        signalfd_siginfo info{};
        while (read(fd_.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            const auto number = static_cast<int>(info.ssi_signo);
            if (number == SIGCHLD) {
                child = true;
            } else if (interrupted_ == 0) {
                interrupted_ = number;
            }
        }
        return child;
    }
    int interrupted() const noexcept { return interrupted_; }

private:
    sigset_t watched_{};
    sigset_t before_{};
    Fd fd_;
    int interrupted_ = 0;
};

} // namespace

void Channel::step(Calls calls) const noexcept
{
    // A frame of a crash in this step lies in a module mapped by now.
    crash_recorder::note_modules();
    try {
        const auto message = frame::encode(frame::Type::step, frame::word(calls.bits()));
        write_all(fd_, message);
    } catch (...) { // out of memory: the parent names the step before
    }
}

void Channel::report(std::string_view json) const noexcept
{
    try {
        const auto message = frame::encode(frame::Type::report, json);
        write_all(fd_, message);
    } catch (...) { // out of memory: the parent says the child sent no report
    }
}

std::string Child_Outcome::ending() const
{
    const std::string during = step.empty() ? "" : " during " + to_string(step);
    switch (end) {
    case End::reported: return "finished" + during;
    case End::no_report:
        return "the library ended the process with exit status " + std::to_string(status) + during;
    case End::signalled: return "the library crashed with " + signal_name(status) + during;
    case End::timed_out: return "timed out" + during + "; the process was killed";
    case End::malformed: return "the report from the child is malformed: " + error;
    case End::cancelled: return "not run";
    case End::not_started: return "cannot run a child process: " + error;
    }
    return "unknown";
}

std::string containment()
{
    return contain::chosen().description();
}

struct Runner::State {
    struct Job {
        Id id;
        Work work;
        Limits limits;
        Done done;
        bool cancelled = false;
        std::string core_path; ///< where a crash's core file is kept; empty: nowhere
        std::size_t core_limit = 0;
    };
    /// A job whose guard runs.
    // NOLINTNEXTLINE(bugprone-exception-escape): a null JSON value is made without throwing
    struct Child {
        Id id = 0;
        Limits limits;
        Done done;
        pid_t pid = -1;
        Fd pidfd;
        Fd control; ///< closed to have the guard end the child and all it started
        Fd report;
        Fd output;
        Fd core; ///< what a crash writes its core file into, when one is kept
        std::string core_path;
        std::size_t core_limit = 0;
        frame::Reader reader;
        Child_Outcome outcome;
        double deadline = 0;
        double kill_at = 0; ///< when a guard told to end is killed
        bool reaped = false;
        int status = 0;
        bool timed_out = false;
        bool stacks_asked = false; ///< its time ran out: its stacks are on their way
        bool cancelled = false;
        bool ending = false;
        std::string error; ///< why the tool could not watch it
    };

    unsigned workers = 1;
    std::deque<Job> queue;
    std::list<Child> running;
    Started started;
    Id next_id = 0;

    void start(Job& job);
    static void end(Child& child, double now);
    static bool read_report(Child& child);
    static bool read_output(Child& child);
    static bool reap(Child& child);
    static Child_Outcome outcome_of(Child& child);
};

void Runner::State::start(Job& job)
{
    Child_Outcome failed;
    failed.end = Child_Outcome::End::not_started;
    // Decided here, in the tool, before the first guard is forked.
    [[maybe_unused]] const bool pidfds = contain::pidfds();
    Pipe control;
    Pipe report;
    Pipe output;
    Fd core;
    if (!job.core_path.empty()) {
        core.reset(core_file::make_sink(job.core_limit));
        if (!core.open()) {
            failed.error = std::string("cannot make a core file: ") + std::strerror(errno);
            job.done(job.id, std::move(failed));
            return;
        }
    }
    if (!make_pipe(control) || !make_pipe(report) || !make_pipe(output)) {
        failed.error = std::strerror(errno);
        job.done(job.id, std::move(failed));
        return;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        failed.error = std::strerror(errno);
        job.done(job.id, std::move(failed));
        return;
    }
    if (pid == 0) {
        contain::guard(job.work,
                       {control.read.get(), report.write.get(), output.write.get(), core.get(),
                        job.core_limit},
                       {job.limits.files, {}});
    }
    Child& child = running.emplace_back();
    child.id = job.id;
    child.limits = job.limits;
    child.done = std::move(job.done);
    child.pid = pid;
    child.control = std::move(control.write);
    child.report = std::move(report.read);
    child.output = std::move(output.read);
    child.core = std::move(core);
    child.core_path = job.core_path;
    child.core_limit = job.core_limit;
    fcntl(child.report.get(), F_SETFL, O_NONBLOCK);
    fcntl(child.output.get(), F_SETFL, O_NONBLOCK);
#ifdef SYS_pidfd_open
    if (pidfds) {
        child.pidfd.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
        if (!child.pidfd.open()) {
            // Its end could go unnoticed: end it now.
            child.error = std::strerror(errno);
            end(child, now_seconds());
        }
    }
#endif
    child.deadline = now_seconds() + job.limits.timeout_seconds;
    if (started) {
        started(job.id);
    }
}

void Runner::State::end(Child& child, double now)
{
    if (!child.ending) {
        child.ending = true;
        child.kill_at = now + guard_grace_seconds;
        child.control.reset();
    }
}

namespace {

/// Reads what `fd` holds now, at most reads_per_wake times, handing each
/// piece to `take`; closes `fd` at its end or on an error. True when more
/// may be waiting.
template <class Take>
bool read_some(Fd& fd, Take take)
{
    char buffer[read_size];
    for (int i = 0; i < reads_per_wake && fd.open(); ++i) {
        const ssize_t got = read(fd.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0 || errno != EAGAIN) {
                fd.reset();
            }
            return false;
        }
        take(buffer, static_cast<std::size_t>(got));
    }
    return fd.open();
}

} // namespace

bool Runner::State::read_report(Child& child)
{
    return read_some(child.report, [&](const char* data, std::size_t size) {
        child.reader.feed(data, size);
        if (!child.reader.error().empty()) {
            child.report.reset(); // nothing after a broken frame is believed
        }
    });
}

bool Runner::State::read_output(Child& child)
{
    auto& kept = child.outcome.output;
    const std::size_t limit = child.limits.output_limit;
    return read_some(child.output, [&](const char* data, std::size_t size) {
        const std::size_t keep = std::min(size, limit - std::min(kept.size(), limit));
        kept.append(data, keep);
        child.outcome.output_cut = child.outcome.output_cut || keep < size;
    });
}

bool Runner::State::reap(Child& child)
{
    if (!child.reaped && waitpid(child.pid, &child.status, WNOHANG) == child.pid) {
        child.reaped = true;
        // The guard ends only once everything the library started has
        // ended, so whatever is in the pipes now is all there is; should
        // anything else still hold them, the tool does not wait for it.
        while (read_report(child)) {
        }
        while (read_output(child)) {
        }
        child.report.reset();
        child.output.reset();
    }
    return child.reaped;
}

Child_Outcome Runner::State::outcome_of(Child& child)
{
    using End = Child_Outcome::End;
    Child_Outcome outcome = std::move(child.outcome);
    const int status = child.status;
    auto& reader = child.reader;
    if (WIFEXITED(status)) {
        reader.finish(); // a frame cut short matters when the child ended by itself
    }
    outcome.step = reader.step();
    for (const auto& body : reader.crash_records()) {
        outcome.crashes.push_back(crash::decode(body)); // the reader checked each
    }
    if (child.cancelled) {
        outcome.end = End::cancelled;
    } else if (!child.error.empty() || !reader.failure().empty()) {
        outcome.end = End::not_started;
        outcome.error = child.error.empty() ? reader.failure() : child.error;
    } else if (child.timed_out) {
        outcome.end = End::timed_out;
    } else if (!reader.error().empty()) {
        outcome.end = End::malformed;
        outcome.error = reader.error();
    } else if (WIFSIGNALED(status)) {
        outcome.end = End::signalled;
        outcome.status = WTERMSIG(status);
        if (child.core.open()) {
            const std::string why =
                core_file::keep(child.core.get(), child.core_limit, child.core_path);
            if (why.empty()) {
                outcome.core = child.core_path;
            } else {
                outcome.core_missing = why;
            }
        }
    } else if (reader.report() && WIFEXITED(status) && WEXITSTATUS(status) == 0) {
        try {
            outcome.report = frame::decode_report(*reader.report());
            outcome.end = End::reported;
        } catch (const frame::Malformed& error) {
            outcome.end = End::malformed;
            outcome.error = error.what();
        }
    } else {
        outcome.end = End::no_report;
        outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    return outcome;
}

Runner::Runner(unsigned workers) : state_(std::make_unique<State>())
{
    state_->workers = std::max(workers, 1U);
}

Runner::~Runner()
{
    for (auto& child : state_->running) {
        child.control.reset();
    }
    for (auto& child : state_->running) {
        int status = 0;
        while (waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

Runner::Id Runner::submit(Work work, const Limits& limits, Done done)
{
    const Id id = state_->next_id++;
    state_->queue.push_back({id, std::move(work), limits, std::move(done), false, "", 0});
    return id;
}

void Runner::keep_core(Id id, const std::string& path, std::size_t limit)
{
    for (auto& job : state_->queue) {
        if (job.id == id) {
            job.core_path = path;
            job.core_limit = limit;
        }
    }
}

void Runner::on_start(Started started)
{
    state_->started = std::move(started);
}

void Runner::cancel(Id id)
{
    for (auto& job : state_->queue) {
        if (job.id == id) {
            job.cancelled = true;
        }
    }
    for (auto& child : state_->running) {
        if (child.id == id && !child.reaped) {
            child.cancelled = true;
            State::end(child, now_seconds());
        }
    }
}

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one event loop
void Runner::run()
{
    State& state = *state_;
    const bool pidfds = contain::pidfds();
    Signal_Watch signals(!pidfds);
    enum class Source { report, output, pidfd };
    std::vector<pollfd> polled;
    std::vector<std::pair<State::Child*, Source>> owners;
    while (!state.queue.empty() || !state.running.empty()) {
        while (signals.interrupted() == 0 && !state.queue.empty() &&
               state.running.size() < state.workers) {
            State::Job job = std::move(state.queue.front());
            state.queue.pop_front();
            if (job.cancelled) {
                Child_Outcome outcome;
                outcome.end = Child_Outcome::End::cancelled;
                job.done(job.id, std::move(outcome));
            } else {
                state.start(job);
            }
        }
        if (state.running.empty()) {
            continue;
        }

        polled.assign(1, {signals.fd(), POLLIN, 0});
        owners.assign(1, {nullptr, Source::report});
        double wake_at = HUGE_VAL;
        for (auto& child : state.running) {
            const std::pair<const Fd*, Source> sources[] = {{&child.report, Source::report},
                                                            {&child.output, Source::output},
                                                            {&child.pidfd, Source::pidfd}};
            for (const auto& [fd, source] : sources) {
                if (fd->open()) {
                    polled.push_back({fd->get(), POLLIN, 0});
                    owners.emplace_back(&child, source);
                }
            }
            wake_at = std::min(wake_at, child.ending ? child.kill_at : child.deadline);
        }
        const double wait = std::max(0.0, wake_at - now_seconds());
        const int timeout =
            wait >= INT_MAX / 1000.0 ? -1 : static_cast<int>(std::ceil(wait * 1000));
        if (poll(polled.data(), polled.size(), timeout) < 0 && errno != EINTR) {
            throw std::runtime_error(std::string("cannot wait for the children: ") +
                                     std::strerror(errno));
        }
        for (std::size_t i = 1; i < polled.size(); ++i) {
            if (polled[i].revents == 0) {
                continue;
            }
            auto& [child, source] = owners[i];
            switch (source) {
            case Source::report: State::read_report(*child); break;
            case Source::output: State::read_output(*child); break;
            case Source::pidfd: State::reap(*child); break;
            }
        }
        const bool child_signal = polled[0].revents != 0 && signals.take();
        const double now = now_seconds();
        for (auto& child : state.running) {
            if (child_signal || !child.pidfd.open()) {
                State::reap(child);
            }
            if (child.reaped) {
                continue;
            }
            const bool broken = !child.reader.error().empty() || !child.reader.failure().empty();
            const bool stacks_in = child.stacks_asked && all_stacks_in(child.reader);
            if (signals.interrupted() != 0 || (!child.ending && (broken || stacks_in))) {
                // A broken frame ends it at once, as its stacks all in do.
                State::end(child, now);
            } else if (!child.ending && now >= child.deadline) {
                // Out of time: first the loader's stacks, to say where it
                // was stuck, then its end.
                child.timed_out = true;
                const char request = 's';
                if (!child.stacks_asked && write(child.control.get(), &request, 1) == 1) {
                    child.stacks_asked = true;
                    child.deadline = now + std::clamp(child.limits.timeout_seconds / 4,
                                                      least_stacks_wait, most_stacks_wait);
                } else {
                    State::end(child, now);
                }
            } else if (child.ending && now >= child.kill_at) {
                // The guard did not end in time: end it, and stop reading
                // what anything it left behind may still hold open.
                kill(child.pid, SIGKILL);
                child.report.reset();
                child.output.reset();
                child.kill_at = HUGE_VAL;
            }
        }
        if (signals.interrupted() != 0) {
            state.queue.clear();
        }
        for (auto it = state.running.begin(); it != state.running.end();) {
            if (!it->reaped) {
                ++it;
                continue;
            }
            const Id id = it->id;
            Done done = std::move(it->done);
            Child_Outcome outcome = State::outcome_of(*it);
            it = state.running.erase(it);
            if (signals.interrupted() == 0) {
                done(id, std::move(outcome));
            }
        }
    }
    if (signals.interrupted() != 0) {
        throw Interrupted(signals.interrupted());
    }
}

Child_Outcome run_in_child(const Work& work, const Limits& limits)
{
    Child_Outcome result;
    Runner runner(1);
    runner.submit(work, limits,
                  [&](Runner::Id, Child_Outcome&& outcome) { result = std::move(outcome); });
    runner.run();
    return result;
}

} // namespace handler_inspect
