// symbolizer.h - turns the raw addresses of crash records into frames a
// person can read: the module and offset always; the function from the
// module's symbol tables; the file and line from its DWARF, or from a
// separate debug file found by build-id, where libdw is installed.
//
// The records come from a child that ran the library, so they are
// untrusted: a frame is placed only in a module whose file the tool finds
// and whose build-id and segments match what the child claims, and every
// count, size and name is bounded. A library that lies about its frames
// misleads only about itself. The files are read, and libdw runs, in a
// helper process bounded in time and memory, so that a hostile file can
// neither crash the tool nor grow it; past a bound, the frames keep their
// module and offset.
#ifndef HANDLER_INSPECT_SYMBOLIZER_H
#define HANDLER_INSPECT_SYMBOLIZER_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "crash_record.h"
#include "dwarf_lines.h"

namespace handler_inspect {

struct Symbolized_Frame {
    std::uint64_t address = 0; ///< in the child
    std::string module;        ///< the module's path as the child mapped it; "" if in none known
    std::uint64_t offset = 0;  ///< in the module: a virtual address of its file
    bool in_library = false;   ///< the module is the library being checked
    std::string function;      ///< demangled; "" when no symbol holds it
    std::uint64_t function_offset = 0;
    std::vector<Source_Location> locations; ///< from DWARF, innermost (inlined) first

    bool operator==(const Symbolized_Frame& other) const;
};

struct Symbolization {
    std::vector<Symbolized_Frame> frames;
    /// What could not be had, one phrase each ("no file and line: libdw.so.1
    /// is not installed").
    std::vector<std::string> missing;
};

struct Symbolizer_Options {
    std::string library; ///< the library being checked, as the tool names it
    std::string program; ///< the executable the child ran (the tool's own, by default)
    /// Where separate debug files are looked for, as .build-id/xx/yyyy.debug.
    std::vector<std::string> debug_directories{"/usr/lib/debug"};
    /// Where libdw is loaded from.
    std::string dwarf_library = libdw_name;
    /// DWARF beyond this many bytes in one file is not read.
    std::uint64_t max_dwarf_size = std::uint64_t{512} << 20;
    double seconds = 5;                                  ///< the helper's time
    std::uint64_t memory_limit = std::uint64_t{1} << 30; ///< its address space
};

/// The default options for the library at `library`: the tool's own
/// executable, and the debug folders of HANDLER_INSPECT_DEBUG_DIRS (a
/// colon-separated list) or /usr/lib/debug.
Symbolizer_Options symbolizer_options(const std::string& library);

/// Symbolizes each record's frames in a helper process; within its bounds
/// or not, every frame comes back, with as much as could be had.
std::vector<Symbolization> symbolize(const std::vector<crash::Record>& records,
                                     const Symbolizer_Options& options);

/// A frame known by its module's path and its offset there, as valgrind
/// reports its errors' frames.
struct Module_Offset {
    std::string module; ///< a path in the tool's own view
    std::uint64_t offset = 0;
    bool exact = false; ///< the instruction itself, not a return address
};

/// Symbolizes such frames, innermost first, in a helper as symbolize() does,
/// one piece of code for both: a module is the file at its path. The
/// frames' addresses are their offsets.
Symbolization symbolize_offsets(const std::vector<Module_Offset>& frames,
                                const Symbolizer_Options& options);

/// Told of the frames once their functions are known, before any DWARF is
/// read, so that a helper stopped at its bound still gives them.
using Partial = std::function<void(const std::vector<Symbolization>&)>;

/// The same in this process, unbounded in time: what the helper runs, and
/// what the tests call.
std::vector<Symbolization> symbolize_here(const std::vector<crash::Record>& records,
                                          const Symbolizer_Options& options,
                                          const Partial& named = {});

/// The frames as the child named them, with no file read: module and offset
/// where an address lies in a module the child listed.
Symbolization unsymbolized(const crash::Record& record);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_SYMBOLIZER_H
