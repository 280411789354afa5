// fault.h - where a library failed, as a verdict tells it: the crash, hang
// or exception, its cause, and each thread's frames as the symbolizer named
// them, with one phrase that says where ("in Handler::probe_instances at
// handler.cpp:41, in pthread_mutex_lock").
#ifndef HANDLER_INSPECT_FAULT_H
#define HANDLER_INSPECT_FAULT_H

#include <cstdint>
#include <string>
#include <vector>

#include "crash_record.h"
#include "symbolizer.h"

namespace handler_inspect {

/// One frame as a report shows it. Code inlined at a frame gives a frame of
/// its own before the function that holds it, marked `inlined`.
struct Fault_Frame {
    std::string function; ///< "" when no symbol holds it
    std::string file;     ///< "" without debug information
    int line = 0;
    std::string module; ///< the file's path; "" when the address lies in no module
    std::uint64_t offset = 0;
    bool in_library = false;
    bool inlined = false;

    bool operator==(const Fault_Frame& other) const;
};

struct Fault_Thread {
    std::uint32_t id = 0;
    bool work = false;               ///< the thread that ran the rule's calls
    std::vector<Fault_Frame> frames; ///< innermost first
};

struct Fault {
    enum class Kind { crash, hang, exception };
    Kind kind = Kind::crash;
    int signal = 0;        ///< a crash's signal
    std::string cause;     ///< what its si_code says, e.g. "address 0x0 not mapped"
    std::string exception; ///< an exception's type
    /// The thread that crashed or threw, or for a hang the one that ran the
    /// work, first; then the library's other threads.
    std::vector<Fault_Thread> threads;
    std::vector<std::string> missing; ///< what the symbolizer could not have

    /// Where, in one phrase: "in F at file.cpp:41", with ", in G" for the
    /// call outside the library it was in; module and offset where no
    /// function is known; "" when there are no frames.
    std::string where() const;
    /// What a verdict or an error line adds: the cause and the place ("address
    /// 0x0 not mapped, in F at file.cpp:41"; of a hang, "stuck in F at
    /// file.cpp:41, in pthread_mutex_lock"); "" when neither is known.
    std::string told() const;
    /// Whether the thread that ran the work is the first, and its frames
    /// reach the library's code (of a hang: whether it can say where the
    /// calls were stuck; a thread that did not answer says nothing).
    bool reaches_library() const;
    /// Whether `other` is the same fault: its kind, signal and frames in
    /// the library (so that one crash that stops several rules is told once).
    bool same_as(const Fault& other) const;
};

/// The fault that `records` (one child's, in the order they came) tell,
/// symbolized. Of a crash, the last record of the crashed thread counts (the
/// first holds its instruction alone); of a hang, every thread's stack.
/// Frames of the tool's own, beyond the library's outermost, are left out.
Fault fault_of(const std::vector<crash::Record>& records, const Symbolizer_Options& options);

/// The same, for records already symbolized (the tests' way).
Fault fault_of(const std::vector<crash::Record>& records,
               const std::vector<Symbolization>& symbolized);

/// `frame` on one line: "F at file:line (module+0xoffset)".
std::string frame_line(const Fault_Frame& frame);

/// The fault's frames as lines of text, for the formats that show text: "#0
/// F at file:line (module+0xoffset)" per frame, each thread of several under
/// a line of its own, and a line for what could not be had.
std::vector<std::string> fault_lines(const Fault& fault);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_FAULT_H
