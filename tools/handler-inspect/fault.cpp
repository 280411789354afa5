/*
 * Turns crash records, and the symbolizer's output for them, into a Fault, then into the phrases
 * and lines a report prints. fault_of pairs each record with its symbolization and expands every
 * machine frame into its inlined locations followed by the frame itself. It then trims each thread
 * after its outermost library frame, drops a hang's threads that never touched the library, and
 * moves the work thread to the front. where, told and reaches_library read only threads[0], so
 * they rely on that order, and same_as compares only non-inlined library frames.
 */
#include "fault.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace handler_inspect {

namespace {

std::string base_name(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// 24 bytes fit "0x", at most 16 hex digits and the NUL.
std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

/// A frame's code inlined into it first, then the frame itself.
void add_frames(const Symbolized_Frame& frame, std::vector<Fault_Frame>& into)
{
    // Every shown frame keeps the module and offset of the machine frame it came from, so inlined
    // frames share them.
    const auto made = [&](const std::string& function) {
        Fault_Frame shown;
        shown.function = function;
        shown.module = frame.module;
        shown.offset = frame.offset;
        shown.in_library = frame.in_library;
        return shown;
    };
    // No locations means no debug information: the result is one frame with the symbol's name, or
    // with none.
    if (frame.locations.empty()) {
        into.push_back(made(frame.function));
        if (frame.module.empty()) {
            into.back().offset = frame.address; // in no module: the address is all there is
        }
        return;
    }
    for (std::size_t i = 0; i < frame.locations.size(); ++i) {
        const auto& location = frame.locations[i];
        // Locations run innermost first, so the last one is the function the machine frame really
        // is. It takes the symbol table's name where there is one, and the others are marked
        // inlined.
        const bool outermost = i + 1 == frame.locations.size();
        Fault_Frame shown =
            made(outermost && !frame.function.empty() ? frame.function : location.function);
        shown.file = location.file;
        shown.line = location.line;
        shown.inlined = !outermost;
        into.push_back(std::move(shown));
    }
}

Fault_Thread thread_of(const crash::Record& record, const Symbolization& symbolized)
{
    Fault_Thread thread;
    thread.id = record.thread;
    thread.work = record.work_thread;
    for (const auto& frame : symbolized.frames) {
        add_frames(frame, thread.frames);
    }
    // Beyond the library's outermost frame lie the loader's own: the rule
    // that called it, or the start of a thread.
    const auto last = std::find_if(thread.frames.rbegin(), thread.frames.rend(),
                                   [](const Fault_Frame& frame) { return frame.in_library; });
    // last.base() points just past the outermost library frame, so frames [lib, lib, loader,
    // start] keep the first two. A thread with no library frame keeps all of its frames.
    if (last != thread.frames.rend()) {
        thread.frames.erase(last.base(), thread.frames.end());
    }
    return thread;
}

bool has_library_frame(const Fault_Thread& thread)
{
    return std::any_of(thread.frames.begin(), thread.frames.end(),
                       [](const Fault_Frame& frame) { return frame.in_library; });
}

/// A header of the system's or the compiler's: under /usr, or under a
/// sysroot's usr/include (a cross build's; its own path may be anywhere).
bool in_system_header(const Fault_Frame& frame)
{
    return frame.file.rfind("/usr/", 0) == 0 ||
           frame.file.find("/usr/include/") != std::string::npos;
}

/// "F at file:line", "F", or "module+0xoffset".
std::string place(const Fault_Frame& frame)
{
    // A frame with no function falls back to module+offset, or to the bare offset (which
    // add_frames set to the address) when it lies in no module.
    if (frame.function.empty()) {
        return frame.module.empty() ? hex(frame.offset)
                                    : base_name(frame.module) + "+" + hex(frame.offset);
    }
    if (frame.file.empty()) {
        return frame.function;
    }
    // Only the file's base name is used, keeping the one-line phrase short; frame_line shows the
    // full path.
    return frame.function + " at " + base_name(frame.file) + ":" + std::to_string(frame.line);
}

/// The frames that say where a fault is: those in the library, not inlined
/// from a system header.
std::vector<const Fault_Frame*> own_frames(const Fault_Thread& thread)
{
    std::vector<const Fault_Frame*> own;
    for (const auto& frame : thread.frames) {
        // Inlined frames repeat their machine frame's module and offset, so leaving them out keeps
        // one entry per real frame for same_as.
        if (frame.in_library && !frame.inlined) {
            own.push_back(&frame);
        }
    }
    return own;
}

} // namespace

bool Fault_Frame::operator==(const Fault_Frame& other) const
{
    return function == other.function && file == other.file && line == other.line &&
           module == other.module && offset == other.offset && in_library == other.in_library &&
           inlined == other.inlined;
}

std::string Fault::where() const
{
    if (threads.empty() || threads[0].frames.empty()) {
        return "";
    }
    const auto& frames = threads[0].frames;
    // The innermost frame of the library, skipping code inlined from a
    // system header (std::mutex::lock) to the library's own line.
    std::size_t first = frames.size();
    std::size_t telling = frames.size();
    // Worked: frames [pthread_mutex_lock (outside the library), std::mutex::lock inlined from
    // /usr/include, F at handler.cpp:41] give first = 1 and telling = 2. The phrase is then "in F
    // at handler.cpp:41, in pthread_mutex_lock".
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (!frames[i].in_library) {
            continue;
        }
        first = std::min(first, i);
        if (!in_system_header(frames[i])) {
            telling = i;
            break;
        }
    }
    if (first == frames.size()) {
        return "in " + place(frames[0]); // nowhere in the library
    }
    // When every library frame lies in a system header, the innermost of them is told.
    if (telling == frames.size()) {
        telling = first;
    }
    std::string phrase = "in " + place(frames[telling]);
    if (first > 0) {
        // The call out of the library that it was in.
        phrase += ", in " + place(frames[first - 1]);
    }
    return phrase;
}

std::string Fault::told() const
{
    std::string text = cause;
    const std::string place = where();
    if (!place.empty()) {
        // Worked: the cause "address 0x0 not mapped" with a crash's place gives "address 0x0 not
        // mapped, in F at file.cpp:41"; a hang with no cause gives "stuck in F at file.cpp:41".
        const char* how = kind == Kind::hang ? "stuck " : kind == Kind::exception ? "thrown " : "";
        text += std::string(text.empty() ? "" : ", ") + how + place;
    }
    return text;
}

bool Fault::reaches_library() const
{
    // False when the first thread is not the work thread, which after fault_of's partition means
    // that no work thread was kept at all.
    return !threads.empty() && threads[0].work &&
           std::any_of(threads[0].frames.begin(), threads[0].frames.end(),
                       [](const Fault_Frame& frame) { return frame.in_library; });
}

bool Fault::same_as(const Fault& other) const
{
    if (kind != other.kind || signal != other.signal || exception != other.exception ||
        threads.empty() || other.threads.empty()) {
        return false;
    }
    const auto mine = own_frames(threads[0]);
    const auto theirs = own_frames(other.threads[0]);
    if (mine.empty() || theirs.empty()) {
        return false; // nothing of the library's to tell them apart by
    }
    // The four-iterator std::equal also requires the same number of own frames. Only module and
    // offset are compared, not names or lines.
    return std::equal(mine.begin(), mine.end(), theirs.begin(), theirs.end(),
                      [](const Fault_Frame* a, const Fault_Frame* b) {
                          return a->module == b->module && a->offset == b->offset;
                      });
}

Fault fault_of(const std::vector<crash::Record>& records,
               const std::vector<Symbolization>& symbolized)
{
    Fault fault;
    if (records.empty()) {
        return fault;
    }
    // Any other kind of first record (a stack) comes from a hang.
    switch (records[0].kind) {
    case crash::Kind::crash: fault.kind = Fault::Kind::crash; break;
    case crash::Kind::thrown: fault.kind = Fault::Kind::exception; break;
    default: fault.kind = Fault::Kind::hang; break;
    }
    fault.signal = records[0].signal;
    fault.cause = crash::cause(records[0]);
    // Records and symbolizations pair by index, and extra entries on either side are ignored.
    for (std::size_t i = 0; i < records.size() && i < symbolized.size(); ++i) {
        Fault_Thread thread = thread_of(records[i], symbolized[i]);
        // Of a hang, a thread that runs none of the library's code is the
        // loader's own, waiting for the work.
        if (fault.kind == Fault::Kind::hang && !thread.work && !has_library_frame(thread)) {
            continue;
        }
        fault.threads.push_back(std::move(thread));
        // What the symbolizer lacked is gathered once across the kept threads, in first-seen
        // order.
        for (const auto& what : symbolized[i].missing) {
            if (std::find(fault.missing.begin(), fault.missing.end(), what) ==
                fault.missing.end()) {
                fault.missing.push_back(what);
            }
        }
    }
    // stable_partition brings the work threads to the front and keeps the others in their arrival
    // order, which where() and reaches_library() rely on.
    std::stable_partition(fault.threads.begin(), fault.threads.end(),
                          [](const Fault_Thread& thread) { return thread.work; });
    return fault;
}

Fault fault_of(const std::vector<crash::Record>& records, const Symbolizer_Options& options)
{
    // A crash sends its instruction alone first, then its whole stack.
    std::vector<crash::Record> telling;
    // Worked: [crash, crash] keeps only the second crash record, while [stack, stack,
    // end_of_stacks] keeps both stacks. A stack after a crash or thrown record is ignored, and a
    // crash after stacks replaces them.
    for (const auto& record : records) {
        switch (record.kind) {
        case crash::Kind::crash:
        case crash::Kind::thrown: telling.assign(1, record); break;
        case crash::Kind::stack:
            if (telling.empty() || telling[0].kind == crash::Kind::stack) {
                telling.push_back(record);
            }
            break;
        case crash::Kind::end_of_stacks: break;
        }
    }
    // With no crash, thrown or stack record at all, the result is an empty Fault with no threads.
    if (telling.empty()) {
        return {};
    }
    return fault_of(telling, symbolize(telling, options));
}

std::string frame_line(const Fault_Frame& frame)
{
    std::string line = place(frame);
    if (!frame.function.empty() && !frame.file.empty()) {
        // Unlike place(), this uses the full file path, since the line stands alone in a listing.
        line = frame.function + " at " + frame.file + ":" + std::to_string(frame.line);
    }
    // An inlined frame's module and offset are its outer frame's, so they are shown only once, on
    // that outer frame.
    if (frame.inlined) {
        return line + " (inlined)";
    }
    if (!frame.function.empty() && !frame.module.empty()) {
        line += " (" + base_name(frame.module) + "+" + hex(frame.offset) + ")";
    }
    return line;
}

std::vector<std::string> fault_lines(const Fault& fault)
{
    std::vector<std::string> lines;
    // Thread headings and indentation appear only with two or more threads, and frame numbers
    // restart at #0 in each thread.
    const bool several = fault.threads.size() > 1;
    for (const auto& thread : fault.threads) {
        if (several) {
            lines.push_back("thread " + std::to_string(thread.id) +
                            (thread.work ? " (the rule's calls):" : ":"));
        }
        const std::string indent = several ? "  " : "";
        for (std::size_t i = 0; i < thread.frames.size(); ++i) {
            lines.push_back(indent + "#" + std::to_string(i) + " " + frame_line(thread.frames[i]));
        }
    }
    for (const auto& what : fault.missing) {
        lines.push_back("(" + what + ")");
    }
    return lines;
}

} // namespace handler_inspect
