/*
 * Reads an ELF file of this machine through a Read callback that fetches byte ranges, either by
 * pread on a descriptor or by copying from a string in memory. The constructor reads the header,
 * program headers and section headers once. From them it keeps the loadable segments, the first
 * GNU build-id note, the summed size of the .debug_ sections, and where the symbol table and its
 * strings lie. functions_at later rereads that table one piece at a time. Every read goes through
 * Pieces, which throws Elf_Error before touching bytes past the file's size, and demangled and
 * without_parameters turn the names found into readable function names.
 */
#include "elf_symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace handler_inspect {

namespace {

#if defined(__aarch64__)
// The machine number a file must carry in e_machine; the constructor refuses any other.
constexpr unsigned host_machine = EM_AARCH64;
#else
constexpr unsigned host_machine = EM_X86_64;
#endif

/// No note of a real file comes near this.
constexpr std::uint64_t max_note = 1U << 16;
/// A symbol table is read this much at a time.
constexpr std::size_t piece_size = std::size_t{64} << 10;
/// The longest name taken from a string table; a longer one is cut.
constexpr std::size_t max_name = 4096;

/// A shared descriptor, so that the reader can be copied.
class File {
public:
    // Owns the descriptor. The lambda that open() returns holds it through a shared_ptr, so copies
    // of the reader share one descriptor, and it is closed when the last copy goes.
    explicit File(int fd) noexcept : fd_(fd) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(fd_); }
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

} // namespace

Elf_Symbols Elf_Symbols::open(const std::string& path)
{
    // O_NONBLOCK keeps the open itself from waiting on a FIFO or device, which the S_ISREG check
    // below then refuses; O_CLOEXEC keeps the descriptor out of any process the tool starts with
    // exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        throw Elf_Error(std::strerror(errno));
    }
    // Wrapped before any throw below, so the descriptor is closed on every failure path as well.
    const auto file = std::make_shared<File>(fd);
    struct stat info = {};
    if (fstat(file->fd(), &info) != 0) {
        throw Elf_Error(std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw Elf_Error("not a regular file");
    }
    // The callback loops because pread may return fewer bytes than asked. An EINTR is retried,
    // while an error or a return of 0 (the end of the file) makes it report failure.
    return {static_cast<std::uint64_t>(info.st_size),
            [file](std::uint64_t offset, std::size_t size, char* into) {
                std::size_t done = 0;
                while (done < size) {
                    const ssize_t got = pread(file->fd(), into + done, size - done,
                                              static_cast<off_t>(offset + done));
                    if (got < 0 && errno == EINTR) {
                        continue;
                    }
                    if (got <= 0) {
                        return false;
                    }
                    done += static_cast<std::size_t>(got);
                }
                return true;
            }};
}

Elf_Symbols Elf_Symbols::from_bytes(const std::string& bytes)
{
    // There is no bounds check here because read_ is only called through Pieces, which checks
    // offset and size against bytes.size() first. The bytes are captured by reference.
    return {bytes.size(), [&bytes](std::uint64_t offset, std::size_t size, char* into) {
                std::memcpy(into, bytes.data() + offset, size);
                return true;
            }};
}

namespace {

/// Reads pieces of the file, each checked against its size first.
class Pieces {
public:
    Pieces(std::uint64_t size, const Elf_Symbols::Read& read) : size_(size), read_(read) {}

    // Written as two comparisons so that no sum can overflow. With a 100-byte file, offset 90 and
    // size 20 fail because 20 > 100 - 90, whereas offset + size could wrap for huge values.
    bool holds(std::uint64_t offset, std::uint64_t size) const noexcept
    {
        return offset <= size_ && size <= size_ - offset;
    }
    std::string piece_at(std::uint64_t offset, std::uint64_t size, const char* what) const
    {
        if (!holds(offset, size)) {
            throw Elf_Error(std::string("truncated: ") + what +
                            " reaches past the end of the file");
        }
        // An empty piece skips the read, so a zero size is accepted at any offset up to the end of
        // the file.
        std::string piece(static_cast<std::size_t>(size), '\0');
        if (size > 0 && !read_(offset, piece.size(), piece.data())) {
            throw Elf_Error(std::string("cannot read ") + what);
        }
        return piece;
    }
    template <class T>
    T at(std::uint64_t offset, const char* what) const
    {
        // Copies the bytes rather than casting, so an unaligned offset in the file is fine.
        T value{};
        const std::string piece = piece_at(offset, sizeof value, what);
        std::memcpy(&value, piece.data(), sizeof value);
        return value;
    }

private:
    std::uint64_t size_;
    const Elf_Symbols::Read& read_;
};

// The caller must already know that `bytes` holds at least index + 1 items; item itself checks
// nothing.
template <class T>
T item(const std::string& bytes, std::uint64_t index)
{
    T value{};
    std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof value);
    return value;
}

/// The build-id in a note section or segment's bytes, or "".
std::string build_id_in(const std::string& notes)
{
    // Walks the notes one header at a time and stops once fewer bytes than a note header remain.
    for (std::size_t at = 0; notes.size() - at >= sizeof(Elf64_Nhdr);) {
        Elf64_Nhdr note{};
        std::memcpy(&note, notes.data() + at, sizeof note);
        // The name and the descriptor are each padded to 4 bytes: n_namesz 4 stays 4, and n_descsz
        // 5 takes 8. Both are widened to 64 bits first, so adding 3 cannot wrap.
        const std::uint64_t name_size = (std::uint64_t{note.n_namesz} + 3) & ~std::uint64_t{3};
        const std::uint64_t desc_size = (std::uint64_t{note.n_descsz} + 3) & ~std::uint64_t{3};
        // A note that claims more than is left ends the search with no build-id, rather than
        // reading past it.
        if (name_size + desc_size > notes.size() - at - sizeof note) {
            return "";
        }
        const std::size_t name = at + sizeof note;
        // The owner name "GNU" is 4 bytes including its NUL, hence the string built with an
        // explicit length of 4.
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 &&
            notes.compare(name, 4, std::string("GNU\0", 4)) == 0) {
            return notes.substr(name + name_size, note.n_descsz);
        }
        at = name + name_size + desc_size;
    }
    return "";
}

} // namespace

Elf_Symbols::Elf_Symbols(std::uint64_t size, Read read) : size_(size), read_(std::move(read))
{
    const Pieces file{size_, read_};
    // Checked before the header read, so a short file is reported as not ELF rather than as
    // truncated.
    if (size_ < sizeof(Elf64_Ehdr)) {
        throw Elf_Error("not an ELF file");
    }
    const auto header = file.at<Elf64_Ehdr>(0, "the ELF header");
    // Only 64-bit little-endian files of the host machine pass, which is what lets the Elf64
    // structures be copied straight from the bytes.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_ident[EI_DATA] != ELFDATA2LSB ||
        header.e_machine != host_machine) {
        throw Elf_Error("not an ELF file of this machine");
    }
    // A file whose program header size differs from Elf64_Phdr is taken as having no segments,
    // rather than being misread.
    if (header.e_phnum > 0 && header.e_phentsize == sizeof(Elf64_Phdr)) {
        // cppcheck-suppress redundantAssignment ; cppcheck takes the call for a variable
        const std::string program_headers =
            file.piece_at(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr),
                          "the program headers");
        for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
            const auto segment = item<Elf64_Phdr>(program_headers, i);
            // Only the first note that yields a build-id counts. A note segment of max_note bytes
            // or more, or one reaching past the file, is skipped rather than thrown on.
            if (segment.p_type == PT_LOAD) {
                segments_.push_back(
                    {segment.p_vaddr, segment.p_memsz, (segment.p_flags & PF_X) != 0});
            } else if (segment.p_type == PT_NOTE && build_id_.empty() &&
                       segment.p_filesz < max_note &&
                       file.holds(segment.p_offset, segment.p_filesz)) {
                build_id_ =
                    build_id_in(file.piece_at(segment.p_offset, segment.p_filesz, "a note"));
            }
        }
    }
    // Without section headers there is no symbol table or DWARF to find, and the segments and
    // build-id stand alone.
    if (header.e_shoff == 0 || header.e_shnum == 0 || header.e_shentsize != sizeof(Elf64_Shdr)) {
        return;
    }
    // cppcheck-suppress redundantAssignment
    const std::string table = file.piece_at(
        header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr), "the section headers");
    // Every section index taken from the file (e_shstrndx, sh_link) goes through here, so an index
    // out of range throws instead of reading past the table.
    const auto section = [&](std::uint64_t index) {
        if (index >= header.e_shnum) {
            throw Elf_Error("corrupt: a section refers to a section that is not there");
        }
        return item<Elf64_Shdr>(table, index);
    };
    std::string section_names;
    if (header.e_shstrndx != SHN_UNDEF && header.e_shstrndx < header.e_shnum) {
        const auto names = section(header.e_shstrndx);
        // Section names are taken only from a string table under max_note * 16 bytes (1 MiB).
        // Otherwise no name matches, and no DWARF size is counted.
        if (names.sh_type == SHT_STRTAB && names.sh_size < max_note * 16) {
            section_names = file.piece_at(names.sh_offset, names.sh_size, "the section names");
        }
    }
    Table dynamic;
    for (std::uint16_t i = 0; i < header.e_shnum; ++i) {
        const auto entry = section(i);
        // compare reads at most 7 characters from sh_name, so a name cut off by the table's end
        // simply fails to match. NOBITS sections occupy no bytes of the file, so they are not
        // counted.
        if (entry.sh_name < section_names.size() &&
            section_names.compare(entry.sh_name, 7, ".debug_") == 0 &&
            entry.sh_type != SHT_NOBITS) {
            dwarf_size_ += entry.sh_size;
        }
        if (entry.sh_type == SHT_NOTE && build_id_.empty() && entry.sh_size < max_note &&
            file.holds(entry.sh_offset, entry.sh_size)) {
            // A separate debug file keeps its notes in sections, without segments.
            build_id_ = build_id_in(file.piece_at(entry.sh_offset, entry.sh_size, "a note"));
        }
        // Both kinds of table must have the standard 24-byte entry, and a later table of the same
        // kind replaces an earlier one.
        if ((entry.sh_type == SHT_SYMTAB || entry.sh_type == SHT_DYNSYM) &&
            entry.sh_entsize == sizeof(Elf64_Sym)) {
            // sh_link names the table's string section; a link out of range throws through
            // section().
            const auto names = section(entry.sh_link);
            if (!file.holds(entry.sh_offset, entry.sh_size) ||
                !file.holds(names.sh_offset, names.sh_size) || names.sh_type != SHT_STRTAB) {
                continue; // a table that is not there, as a debug file's .dynsym
            }
            Table& chosen = entry.sh_type == SHT_SYMTAB ? symbols_ : dynamic;
            chosen = {entry.sh_offset, entry.sh_size, names.sh_offset, names.sh_size};
        }
    }
    // .symtab wins over .dynsym: the dynamic table is used only when no full table was found. A
    // file with neither leaves has_symbols() false.
    if (symbols_.size == 0) {
        symbols_ = dynamic;
    }
}

namespace {

/// How plainly a symbol names its function, lower being plainer: a global
/// before a local (an alias such as __GI_raise), then fewer leading
/// underscores (pthread_mutex_lock before __pthread_mutex_lock).
int plainness(unsigned binding, const std::string& name)
{
    // Worked: a local __GI_raise scores 3 + 2 = 5, a global raise scores 0, and a global
    // _ZN3foo3barEv also scores 0, since its leading _Z is not counted.
    const int underscores = name.rfind("__", 0) == 0 ? 2 : name.rfind('_', 0) == 0 ? 1 : 0;
    // A C++ name's _Z is no underscore of its own.
    return (binding == STB_LOCAL ? 3 : 0) + (name.rfind("_Z", 0) == 0 ? 0 : underscores);
}

} // namespace

std::vector<Function_Symbol>
Elf_Symbols::functions_at(const std::vector<std::uint64_t>& addresses) const
{
    std::vector<Function_Symbol> found(addresses.size());
    // 99 ranks worse than any plainness (at most 5), so the first symbol that holds an address
    // always takes it. Rank 0 means nothing plainer can follow, so that address is skipped from
    // then on.
    std::vector<int> rank(addresses.size(), 99);
    const Pieces file{size_, read_};
    // Names are read only for symbols that hold some address. Offset 0 or one outside the string
    // table gives "", and at most max_name bytes are read and cut at the first NUL.
    const auto name_at = [&](std::uint64_t at) {
        if (at == 0 || at >= symbols_.names_size) {
            return std::string();
        }
        const std::string name = file.piece_at(
            symbols_.names_offset + at, std::min<std::uint64_t>(max_name, symbols_.names_size - at),
            "a symbol's name");
        return name.substr(0, name.find('\0'));
    };
    const std::uint64_t count = symbols_.size / sizeof(Elf64_Sym);
    // A 64 KiB piece holds 2730 entries of 24 bytes, and the last piece takes only what is left,
    // so memory stays at one piece whatever the table's size.
    const std::uint64_t per_piece = piece_size / sizeof(Elf64_Sym);
    for (std::uint64_t first = 0; first < count; first += per_piece) {
        const std::uint64_t take = std::min(per_piece, count - first);
        const std::string piece = file.piece_at(symbols_.offset + first * sizeof(Elf64_Sym),
                                                take * sizeof(Elf64_Sym), "the symbol table");
        for (std::uint64_t i = 0; i < take; ++i) {
            const auto symbol = item<Elf64_Sym>(piece, i);
            const unsigned type = ELF64_ST_TYPE(symbol.st_info);
            // Only defined, sized, named function symbols can hold an address; undefined imports
            // and zero-size markers are skipped.
            if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF ||
                symbol.st_size == 0 || symbol.st_name == 0) {
                continue;
            }
            for (std::size_t a = 0; a < addresses.size(); ++a) {
                const std::uint64_t address = addresses[a];
                // The range is [st_value, st_value + st_size), tested by subtraction so that a
                // value near the top cannot wrap. Value 0x1000 with size 0x20 holds 0x101f but not
                // 0x1020.
                if (address < symbol.st_value || address - symbol.st_value >= symbol.st_size ||
                    rank[a] == 0) {
                    continue;
                }
                // Of several that hold it, the plainest name.
                std::string name = name_at(symbol.st_name);
                const int its = plainness(ELF64_ST_BIND(symbol.st_info), name);
                // Only a strictly lower rank replaces, so among equally plain names the first in
                // the table stays.
                if (!name.empty() && its < rank[a]) {
                    rank[a] = its;
                    found[a] = {std::move(name), symbol.st_value};
                }
            }
        }
    }
    return found;
}

std::string demangled(const std::string& name)
{
    // Only names starting with _Z are tried, and longer ones are returned untouched, so the
    // demangler is never handed more than max_name bytes.
    if (name.size() > max_name || name.rfind("_Z", 0) != 0) {
        return name;
    }
    int status = 0;
    // __cxa_demangle returns a malloc'd buffer, which is released here through std::free; a
    // nonzero status keeps the mangled name.
    const std::unique_ptr<char, void (*)(void*)> readable(
        abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status), std::free);
    return status == 0 && readable ? std::string(readable.get()) : name;
}

std::string without_parameters(const std::string& name)
{
    // The parameters are the last parenthesis at depth 0 that the name ends
    // with, save for qualifiers (" const", " &&", " [clone .cold]").
    std::size_t end = name.rfind(')');
    if (end == std::string::npos) {
        return name;
    }
    int depth = 0;
    // at-- > 0 runs `at` from end down to 0 without wrapping the unsigned index.
    for (std::size_t at = end + 1; at-- > 0;) {
        const char c = name[at];
        if (c == ')' || c == '>' || c == ']') {
            ++depth;
        } else if (c == '(' || c == '<' || c == '[') {
            --depth;
        }
        if (depth == 0) {
            // "(anonymous namespace)" and "{lambda()#1}" are names, not parameters.
            if (at == 0 || name[at - 1] == ':' || name[at - 1] == '{' || name[at - 1] == ' ') {
                return name;
            }
            return name.substr(0, at);
        }
    }
    // Brackets that never balance back to depth 0 leave the name as it was.
    return name;
}

} // namespace handler_inspect
