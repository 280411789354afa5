// elf_file.h - what can be learnt of a library from its file alone, without
// loading it: whether its headers are whole, the machine it is for, the
// symbols it exports, the symbol versions it needs, and its hardening.
//
// The file is read in bounded pieces, never whole: every offset and size is
// checked against the file's size before it is read, and no piece is larger
// than a table of a real library would be.
#ifndef HANDLER_INSPECT_ELF_FILE_H
#define HANDLER_INSPECT_ELF_FILE_H

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace handler_inspect {

/// Why a file cannot be a loadable library for this machine, in one line.
class Elf_Error : public std::runtime_error {
public:
    /// `not_a_library`: the file is plainly something else (not ELF, or an
    /// ELF file that is not a shared object), so a search of a folder skips it.
    explicit Elf_Error(const std::string& why, bool not_a_library = false)
        : std::runtime_error(why), not_a_library_(not_a_library)
    {
    }
    bool not_a_library() const noexcept { return not_a_library_; }

private:
    bool not_a_library_;
};

/// A defined, default-visible symbol of the dynamic symbol table.
struct Exported_Symbol {
    std::string name;
    bool function = false; ///< STT_FUNC or STT_GNU_IFUNC
};

/// A symbol version the library needs from another object, with the
/// library's symbols that bind to it.
struct Needed_Version {
    std::string version; ///< e.g. "GLIBC_2.32"
    std::vector<std::string> symbols;
};

struct Elf_Facts {
    std::uint64_t size = 0; ///< of the file, in bytes
    std::string machine;    ///< what the file is built for: "x86-64", "AArch64", ...
    /// For a file built for another machine than this one, why it cannot be
    /// loaded here ("built for AArch64, and this machine is x86-64"); else empty.
    std::string foreign;
    std::vector<Exported_Symbol> exported;
    bool has_dynamic_symbols = false;          ///< the file has a .dynsym section
    bool relro = false;                        ///< a PT_GNU_RELRO segment
    bool bind_now = false;                     ///< DF_BIND_NOW or DF_1_NOW
    bool text_relocations = false;             ///< DT_TEXTREL or DF_TEXTREL
    bool executable_stack = true;              ///< no PT_GNU_STACK, or one marked executable
    bool interpreter = false;                  ///< a PT_INTERP segment: a program, not a library
    std::vector<Needed_Version> needed;        ///< from .gnu.version_r and .gnu.version
    std::vector<std::string> needed_libraries; ///< DT_NEEDED's names, in order

    /// The exported functions named _make_*, in the symbol table's order.
    std::vector<std::string> factories() const;
};

/// The largest file taken for a library; a larger one is refused unread.
constexpr std::uint64_t max_library_size = std::uint64_t{1} << 30;

/// Reads the facts of the library at `path`, also of one built for another
/// machine (`foreign` says so); throws Elf_Error saying why the file is not a
/// library (missing, not a regular file, too large, not ELF, another class or
/// byte order, truncated or corrupt). Never blocks on a FIFO or device.
Elf_Facts read_elf(const std::string& path);

/// The same from bytes in memory, for the fuzzer; `name` stands for the path.
Elf_Facts read_elf_bytes(const std::string& bytes);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_ELF_FILE_H
