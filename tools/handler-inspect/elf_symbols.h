// elf_symbols.h - what the symbolizer reads of an ELF file: its loadable
// segments, its build-id, whether it carries DWARF, and the function that
// each address lies in, from its symbol table (.symtab, else .dynsym).
//
// Like elf_file.h, it reads the file in bounded pieces, checked against the
// file's size; a symbol table is read a piece at a time, so that a library
// with a huge one costs time, not memory.
#ifndef HANDLER_INSPECT_ELF_SYMBOLS_H
#define HANDLER_INSPECT_ELF_SYMBOLS_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "elf_file.h"

namespace handler_inspect {

struct Elf_Segment {
    std::uint64_t address = 0; ///< p_vaddr
    std::uint64_t size = 0;    ///< p_memsz
    bool executable = false;
};

/// The function an address lies in.
struct Function_Symbol {
    std::string name; ///< as the table has it (mangled); empty when none was found
    std::uint64_t start = 0;
};

class Elf_Symbols {
public:
    /// Reads `size` bytes at `offset` into `into`; false when it cannot.
    using Read = std::function<bool(std::uint64_t offset, std::size_t size, char* into)>;

    /// Opens the file at `path`; throws Elf_Error as read_elf() does. Any
    /// ELF file of this machine will do (a library, a program, a separate
    /// debug file).
    static Elf_Symbols open(const std::string& path);
    /// The same over bytes in memory (for the fuzzer), which must outlive it.
    static Elf_Symbols from_bytes(const std::string& bytes);

    Elf_Symbols(std::uint64_t size, Read read);

    const std::vector<Elf_Segment>& segments() const noexcept { return segments_; }
    const std::string& build_id() const noexcept { return build_id_; }
    /// The bytes of DWARF the file carries (.debug_*), 0 for none.
    std::uint64_t dwarf_size() const noexcept { return dwarf_size_; }
    bool has_symbols() const noexcept { return symbols_.size != 0; }

    /// For each of `addresses` (virtual addresses of the file), the function
    /// symbol that holds it; one pass over the symbol table.
    std::vector<Function_Symbol> functions_at(const std::vector<std::uint64_t>& addresses) const;

private:
    struct Table {
        std::uint64_t offset = 0;
        std::uint64_t size = 0;
        std::uint64_t names_offset = 0;
        std::uint64_t names_size = 0;
    };
    std::uint64_t size_;
    Read read_;
    std::vector<Elf_Segment> segments_;
    std::string build_id_;
    std::uint64_t dwarf_size_ = 0;
    Table symbols_;
};

/// `name` demangled where it is a C++ name; as it is otherwise, or when it
/// is longer than a sane name (a hostile table's names are bounded too).
std::string demangled(const std::string& name);

/// A demangled function's name without its parameters and qualifiers:
/// "ns::Handler::probe_instances" for "ns::Handler::probe_instances(int) const".
std::string without_parameters(const std::string& name);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_ELF_SYMBOLS_H
