// symbol_versions.h - the symbol versions a library needs (GLIBC_2.32,
// GLIBCXX_3.4.30, ...), their families, and a baseline to hold them to.
#ifndef HANDLER_INSPECT_SYMBOL_VERSIONS_H
#define HANDLER_INSPECT_SYMBOL_VERSIONS_H

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "elf_file.h"

namespace handler_inspect {

/// The newest versions a system must offer, per family ("GLIBC" -> "2.17").
struct Baseline {
    std::map<std::string, std::string> newest;
};

/// Parses "glibc=2.17[,glibcxx=3.4.21][,cxxabi=1.3.9]" (families in any order,
/// each at most once); nullopt when it is malformed.
std::optional<Baseline> parse_baseline(const std::string& text);

/// The newest version of each family among `needed`, as family -> full name
/// ("GLIBC" -> "GLIBC_2.34"). Versions that are not numbered
/// (GLIBC_PRIVATE) are left out.
std::map<std::string, std::string> newest_per_family(const std::vector<Needed_Version>& needed);

/// The needed versions above `baseline`, one item each, naming the symbols
/// that bind to them: "GLIBC_2.32 (__libc_single_threaded)".
std::vector<std::string> above_baseline(const std::vector<Needed_Version>& needed,
                                        const Baseline& baseline);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_SYMBOL_VERSIONS_H
