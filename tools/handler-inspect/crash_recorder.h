// crash_recorder.h - the loader's side of "where": it records, as raw
// addresses, where a thread of the library was when it crashed, when the tool
// ran out of time, or when an exception left an operation, and sends that to
// the tool as crash records (crash_record.h) in the one framing. The tool
// symbolizes them; nothing here reads a symbol.
//
// What runs in a signal handler is async-signal-safe: it allocates nothing,
// takes no lock that normal code holds, and writes with write(2). The
// modules are taken beforehand (note_modules), since the dynamic loader's
// list cannot be read safely from a handler.
#ifndef HANDLER_INSPECT_CRASH_RECORDER_H
#define HANDLER_INSPECT_CRASH_RECORDER_H

#include <csignal>
#include <cstddef>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

namespace handler_inspect::crash_recorder {

/// The frame type that carries a crash record in the framing.
constexpr unsigned frame_type = 5;

/// The signal that asks the loader for every thread's frames. SIGURG is
/// ignored by default, so a process that does not answer it is not harmed.
constexpr int stack_request_signal = SIGURG;

/// Where the recorder writes.
struct Settings {
    int records = -1;           ///< records go here, in the framing (the report pipe)
    int core = -1;              ///< a crash's core file goes here, or nowhere if -1
    std::size_t core_limit = 0; ///< at most this many bytes of it
};

/// Installs the recorder in the loader, before the library is loaded:
/// handlers for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP and SIGABRT on every
/// thread, the answer to stack_request_signal, an alternate signal stack for
/// the calling thread, and a first note of the modules. A crashed thread is
/// recorded, and the signal then ends the process as it would have.
void install(const Settings& settings) noexcept;

/// In a process the loader forked to run the library's code in (the runs of
/// sequences), before that code runs: its crashes are recorded as the
/// loader's own would be. Without it, a process forked from the loader ends
/// by its signal unrecorded, as one the library forked does.
void adopt_this_process() noexcept;

/// Called first on a thread of the loader's own that runs the library's
/// code: gives it an alternate signal stack, so that its stack overflowing
/// is recorded too, and marks it as the thread that runs the work. (A thread
/// the library starts has no alternate stack: its crash is recorded on its
/// own stack, unless that stack is what overflowed.)
void work_thread_begins() noexcept;

/// Notes the modules mapped now (after the library is loaded, and as each
/// step begins), so that a record can say which module each frame lies in.
void note_modules() noexcept;

/// Sends the frames of the exception that last left an observed call on this
/// thread, if one did since the last call of forget_thrown().
void send_thrown() noexcept;

/// Forgets the exception that last left an observed call on this thread.
void forget_thrown() noexcept;

namespace detail {
/// Calls `call(argument)` in a frame whose personality routine notes where
/// an exception that leaves it was thrown, before anything unwinds.
extern "C" void handler_inspect_observed_call(void (*call)(void*), void* argument);
} // namespace detail

/// Calls `call()` and returns what it returns; if an exception leaves it,
/// the frames from its throw on are kept for send_thrown(). Costs one
/// indirect call when nothing is thrown.
template <class Call>
decltype(auto) observe(Call&& call)
{
    using Result = decltype(call());
    using Callable = std::remove_reference_t<Call>;
    if constexpr (std::is_void_v<Result>) {
        detail::handler_inspect_observed_call(
            [](void* callable) { (*static_cast<Callable*>(callable))(); }, &call);
    } else if constexpr (std::is_reference_v<Result>) {
        struct Frame {
            Callable* call;
            std::remove_reference_t<Result>* result;
        } frame{&call, nullptr};
        detail::handler_inspect_observed_call(
            [](void* data) {
                auto& f = *static_cast<Frame*>(data);
                f.result = &(*f.call)();
            },
            &frame);
        return static_cast<Result>(*frame.result);
    } else {
        struct Frame {
            Callable* call;
            std::optional<Result> result;
        } frame{&call, std::nullopt};
        detail::handler_inspect_observed_call(
            [](void* data) {
                auto& f = *static_cast<Frame*>(data);
                f.result.emplace((*f.call)());
            },
            &frame);
        return Result(std::move(*frame.result));
    }
}

} // namespace handler_inspect::crash_recorder

#endif // HANDLER_INSPECT_CRASH_RECORDER_H
