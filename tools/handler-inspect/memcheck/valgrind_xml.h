// valgrind_xml.h - what valgrind found, read from its XML output
// (--xml=yes, protocol 4: memcheck, helgrind and DRD), into typed errors.
//
// The XML comes from a process that ran the library's code, so it is read
// as untrusted input: in bounded pieces, a bounded depth, a bounded number
// of errors and of frames each, and a malformed or truncated document is
// said to be one rather than guessed at. Frames stay raw: the module, the
// address, and what valgrind says of them (function, file, line); turning a
// module and an offset into a function and a line is the symbolizer's
// affair (Symbolize).
#ifndef HANDLER_INSPECT_MEMCHECK_VALGRIND_XML_H
#define HANDLER_INSPECT_MEMCHECK_VALGRIND_XML_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace handler_inspect::memcheck {

/// The most the reader takes: bytes of XML, errors, frames per stack.
constexpr std::size_t max_xml_bytes = std::size_t{8} << 20;
constexpr std::size_t max_errors = 64;
constexpr std::size_t max_frames = 16;
constexpr int max_depth = 16;

/// One frame of a stack, as valgrind gives it.
struct Frame {
    std::uint64_t address = 0;           ///< the instruction's address in the checked process
    std::string module;                  ///< the object file it lies in, as a path
    std::optional<std::uint64_t> offset; ///< the address less the module's base, once known
    std::string function;                ///< valgrind's name for it, demangled; may be empty
    std::string file; ///< with its directory, where valgrind read debug information
    long line = 0;
};

/// One error valgrind reported.
struct Error {
    std::string kind; ///< valgrind's: InvalidRead, MismatchedFree, Race, ConflictingAccess, ...
    std::string what; ///< its one line: "Invalid read of size 4"
    long thread = 0;  ///< valgrind's thread number, where it says
    std::vector<Frame> stack; ///< where it happened, innermost first
    std::string auxwhat;      ///< the first note after it ("Address 0x... is 0 bytes inside ...")
    std::vector<Frame> aux_stack; ///< the stack of that note (where the block was freed, ...)
};

struct Report {
    std::string tool;            ///< memcheck, helgrind or drd
    std::vector<Error> errors;   ///< the first max_errors
    std::size_t errors_seen = 0; ///< all of them
    bool complete = false;       ///< the document ended as valgrind ends it
};

/// Reads valgrind's XML. Throws Malformed_Xml naming the problem when it is
/// not a well-formed valgrind document within the bounds; a document cut
/// short (the process was killed) gives what it holds, with complete false.
Report read_report(std::string_view xml);

class Malformed_Xml : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// A loaded object file of the checked process and where it was mapped.
struct Module {
    std::string path;
    std::uint64_t base = 0;
};

/// Fills in each frame's offset from the modules the process mapped.
void locate(Report& report, const std::vector<Module>& modules);

/// Whether a frame of the error's stacks (its own, or its note's: where a
/// block was freed, the other access of a race) lies in `module`. An error
/// that does not is the tool's, the C library's or the framework's alone.
bool touches(const Error& error, const std::string& module);

/// The frame that says where an error lies: the first in `module` (the
/// library under test) if any, else the first outside valgrind's own
/// preloaded objects; null for an empty stack.
const Frame* telling_frame(const Error& error, const std::string& module);

/// Turns a module and an offset into a function and a place, or "" when it
/// cannot; the tool's symbolizer, or a stub.
using Symbolize = std::function<std::string(const std::string& module, std::uint64_t offset)>;

/// The error as one line: "Invalid read of size 4 at libx.so+0x1234
/// (Handler::probe_instances, handler.cpp:41)". The place is what
/// `symbolize` says, or else what valgrind said.
std::string one_line(const Error& error, const std::string& module, const Symbolize& symbolize);

} // namespace handler_inspect::memcheck

#endif // HANDLER_INSPECT_MEMCHECK_VALGRIND_XML_H
