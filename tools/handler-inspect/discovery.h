// discovery.h - the command line's paths become the pairs of library and
// factory to inspect or check, in a stable order, each with the facts of its
// file read once.
#ifndef HANDLER_INSPECT_DISCOVERY_H
#define HANDLER_INSPECT_DISCOVERY_H

#include <memory>
#include <string>
#include <vector>

#include "elf_file.h"

namespace handler_inspect {

/// One factory of one library, or a path that could not be one.
struct Target {
    std::string library; ///< the path
    std::string factory; ///< empty when the library exports none
    std::string problem; ///< why the path is not a loadable library; empty if it is
    std::shared_ptr<const Elf_Facts>
        elf; ///< shared by the library's factories; null with a problem
};

struct Discovery {
    std::vector<Target> targets;
    int files_skipped = 0; ///< files in folders that are not ELF shared objects
};

/// Each path in turn: a file is a library (its problem told if it is not
/// one); with `search_folders`, a folder is searched recursively, in sorted
/// order, for ELF shared objects, skipping and counting other files (without
/// it, a folder is a path that is not a library). Each library gives a target
/// per factory: `factory` if given, else each exported function named
/// _make_*, sorted; a library with none gives one target without a factory.
/// With `foreign_libraries`, so does a library built for another machine
/// (Elf_Facts::foreign says so); without it, that is its problem.
Discovery discover(const std::vector<std::string>& paths, const std::string& factory,
                   bool search_folders, bool foreign_libraries);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_DISCOVERY_H
