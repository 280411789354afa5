// dwarf_lines.h - source file and line of addresses in an ELF file, from its
// DWARF, through elfutils' libdw. libdw is loaded at run time where it is
// installed (libdw.so.1, as systemd loads it), so that the tool neither
// needs it nor links it; without it, there is no file and line.
//
// libdw is not written to face a hostile file: the symbolizer calls this in
// a helper process of its own, bounded in time and memory.
#ifndef HANDLER_INSPECT_DWARF_LINES_H
#define HANDLER_INSPECT_DWARF_LINES_H

#include <cstdint>
#include <string>
#include <vector>

namespace handler_inspect {

/// Where an address lies in the sources: the function (demangled) and its
/// file and line. Inlined code gives several, innermost first, each in the
/// function that holds it, at the line that calls the one before.
struct Source_Location {
    std::string function;
    std::string file;
    int line = 0;
};

/// The library libdw is loaded from.
constexpr const char* libdw_name = "libdw.so.1";

/// Whether libdw can be loaded from `library`; if not, `why` says so.
bool dwarf_available(const std::string& library, std::string& why);

/// For each of `addresses` (virtual addresses of the file), its source
/// locations in the file at `path`, innermost first (empty where the DWARF
/// says nothing), read with libdw from `library`. Throws std::runtime_error
/// when libdw cannot be loaded or the file has no usable DWARF.
std::vector<std::vector<Source_Location>>
source_locations(const std::string& library, const std::string& path,
                 const std::vector<std::uint64_t>& addresses);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_DWARF_LINES_H
