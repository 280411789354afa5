/*
 * Reads the facts of a 64-bit little-endian ELF shared object: its machine, segment flags, needed
 * libraries and versions, and exported symbols. Image puts a bounds and size check before every
 * read, whether bytes come from a file through pread (read_elf) or from memory (read_elf_bytes).
 * read_image runs checked_header first, since every later offset comes from the header it returns,
 * then read_segments and read_sections, which fill one Elf_Facts. A corrupt or truncated structure
 * throws Elf_Error naming the part; a machine other than the host's is recorded, not thrown.
 */
#include "elf_file.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <utility>

namespace handler_inspect {

namespace {

#if defined(__aarch64__)
// The machine a library must be built for to be native; read_image compares e_machine against it.
constexpr unsigned host_machine = EM_AARCH64;
#elif defined(__x86_64__)
constexpr unsigned host_machine = EM_X86_64;
#else
#error "handler-inspect knows the ELF machine of aarch64 and x86_64 hosts only"
#endif

/// No table of a real library comes near this; a larger one is corrupt.
constexpr std::uint64_t max_piece = std::uint64_t{16} << 20;

// Known machines get a readable name; any other is given by its number.
std::string machine_name(unsigned machine)
{
    switch (machine) {
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "AArch64";
    case EM_386: return "x86";
    case EM_ARM: return "ARM";
    case EM_RISCV: return "RISC-V";
    case EM_PPC64: return "PowerPC64";
    case EM_S390: return "S/390";
    default: return "ELF machine " + std::to_string(machine);
    }
}

/// Reads `size` bytes at `offset` into `into`; false when it cannot.
using Read = std::function<bool(std::uint64_t offset, std::size_t size, char* into)>;

/// The file's bytes, read in bounded, checked pieces.
class Image {
public:
    // read_ is called only from piece, after the range was checked against size_.
    Image(std::uint64_t size, Read read) : size_(size), read_(std::move(read)) {}

    std::uint64_t size() const noexcept { return size_; }

    /// Whether `count` items of `each` bytes from `offset` lie inside the file.
    bool holds(std::uint64_t offset, std::uint64_t count, std::uint64_t each) const noexcept
    {
        if (offset > size_) {
            return false;
        }
        // Compares count with the room left, by division, so no product can overflow: with 100
        // bytes, offset 40 and 16-byte items, (100 - 40) / 16 = 3, so three fit and four do not.
        // Zero-sized items fit once the offset is inside.
        return each == 0 || count <= (size_ - offset) / each;
    }

    /// `size` bytes from `offset`; throws Elf_Error naming `what` when they
    /// are not all inside the file or more than a real table holds.
    std::string piece(std::uint64_t offset, std::uint64_t size, const std::string& what) const
    {
        // The range is checked before the size, so a piece past the end is called truncated even
        // when it is also oversized.
        if (!holds(offset, size, 1)) {
            throw Elf_Error("truncated: " + what + " reaches past the end of the file (" +
                            std::to_string(size_) + " bytes)");
        }
        // max_piece is 16 MiB; this keeps a corrupt size field from making a string that large or
        // larger.
        if (size > max_piece) {
            throw Elf_Error("corrupt: " + what + " is " + std::to_string(size) +
                            " bytes long, more than a library's table can be");
        }
        std::string bytes(static_cast<std::size_t>(size), '\0');
        // errno is 0 when the read ran out of bytes, since the file reader clears it at end of
        // file; the message tells that apart from a read error.
        if (size > 0 && !read_(offset, bytes.size(), bytes.data())) {
            throw Elf_Error("cannot read " + what + ": " +
                            (errno != 0 ? std::strerror(errno) : "the file is shorter now"));
        }
        return bytes;
    }

    template <class T>
    T at(std::uint64_t offset, const std::string& what) const
    {
        // Goes through piece, so it is bounds-checked, and memcpy puts no alignment demand on the
        // offset.
        const std::string bytes = piece(offset, sizeof(T), what);
        T value{};
        std::memcpy(&value, bytes.data(), sizeof value);
        return value;
    }

private:
    std::uint64_t size_;
    Read read_;
};

/// Item `index` of a table of T held in `bytes`; the caller checked the size.
template <class T>
T item(const std::string& bytes, std::uint64_t index)
{
    T value{};
    // No check here: callers size each table in whole entries or from a checked header count.
    std::memcpy(&value, bytes.data() + index * sizeof(T), sizeof value);
    return value;
}

/// The NUL-terminated string at `index` of the string table `table`.
std::string string_at(const std::string& table, std::uint64_t index)
{
    // An index past the table or a name without its NUL throws instead of reading beyond the
    // table.
    if (index >= table.size()) {
        throw Elf_Error("corrupt: a name lies outside its string table");
    }
    const std::size_t end = table.find('\0', static_cast<std::size_t>(index));
    if (end == std::string::npos) {
        throw Elf_Error("corrupt: a name in a string table is not terminated");
    }
    return table.substr(static_cast<std::size_t>(index), end - static_cast<std::size_t>(index));
}

Elf64_Ehdr checked_header(const Image& image)
{
    // The identification bytes are checked before the full header, so a short or foreign file is
    // called not ELF rather than truncated.
    if (image.size() < EI_NIDENT) {
        // The second argument is true only where the file is not an ELF shared object at all.
        throw Elf_Error("not an ELF file (" + std::to_string(image.size()) + " bytes)", true);
    }
    const auto ident = image.at<std::array<unsigned char, EI_NIDENT>>(0, "the ELF header");
    if (std::memcmp(ident.data(), ELFMAG, SELFMAG) != 0) {
        throw Elf_Error("not an ELF file", true);
    }
    // Class and byte order are checked before reading the header as Elf64_Ehdr, whose layout
    // assumes both.
    if (ident[EI_CLASS] != ELFCLASS64) {
        throw Elf_Error("a 32-bit ELF file, and this machine runs 64-bit code");
    }
    if (ident[EI_DATA] != ELFDATA2LSB) {
        throw Elf_Error("a big-endian ELF file, and this machine is little-endian");
    }
    if (image.size() < sizeof(Elf64_Ehdr)) {
        throw Elf_Error("truncated: " + std::to_string(image.size()) +
                        " bytes, less than an ELF header");
    }
    const auto header = image.at<Elf64_Ehdr>(0, "the ELF header");
    if (header.e_type != ET_DYN) {
        throw Elf_Error("not a shared object (ELF type " + std::to_string(header.e_type) + ")",
                        true);
    }
    // Entries are read with the Elf64_Phdr layout, so any other entry size is refused; a file with
    // no program headers is refused too.
    if (header.e_phentsize != sizeof(Elf64_Phdr) || header.e_phnum == 0) {
        throw Elf_Error("corrupt: no usable program header table");
    }
    if (!image.holds(header.e_phoff, header.e_phnum, sizeof(Elf64_Phdr))) {
        throw Elf_Error("truncated: the program headers reach past the end of the file (" +
                        std::to_string(image.size()) + " bytes)");
    }
    // An e_shoff of 0 means no section table, which is allowed; read_sections then returns at
    // once.
    if (header.e_shoff != 0 && (header.e_shentsize != sizeof(Elf64_Shdr) ||
                                !image.holds(header.e_shoff, header.e_shnum, sizeof(Elf64_Shdr)))) {
        throw Elf_Error("truncated: the section headers reach past the end of the file (" +
                        std::to_string(image.size()) + " bytes)");
    }
    return header;
}

void read_dynamic(const Image& image, const Elf64_Phdr& segment, Elf_Facts& facts)
{
    const std::string table =
        image.piece(segment.p_offset, segment.p_filesz, "the dynamic section");
    // Counts whole entries only, so trailing bytes are ignored; DT_NULL ends the table early.
    for (std::uint64_t i = 0; i < table.size() / sizeof(Elf64_Dyn); ++i) {
        const auto entry = item<Elf64_Dyn>(table, i);
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): the ELF layout
        const auto value = entry.d_un.d_val;
        if (entry.d_tag == DT_NULL) {
            break;
        }
        // Text relocations show either as their own tag or as a DT_FLAGS bit; bind-now has three
        // forms, any of which sets it.
        if (entry.d_tag == DT_TEXTREL || (entry.d_tag == DT_FLAGS && (value & DF_TEXTREL) != 0)) {
            facts.text_relocations = true;
        }
        if ((entry.d_tag == DT_FLAGS && (value & DF_BIND_NOW) != 0) ||
            (entry.d_tag == DT_FLAGS_1 && (value & DF_1_NOW) != 0) || entry.d_tag == DT_BIND_NOW) {
            facts.bind_now = true;
        }
    }
}

void read_segments(const Image& image, const Elf64_Ehdr& header, Elf_Facts& facts)
{
    const std::string table = image.piece(
        header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Elf64_Phdr), "the program headers");
    for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
        const auto segment = item<Elf64_Phdr>(table, i);
        // Only loadable and dynamic segments must lie within the file; the dynamic one is read by
        // read_dynamic below.
        if ((segment.p_type == PT_LOAD || segment.p_type == PT_DYNAMIC) &&
            !image.holds(segment.p_offset, segment.p_filesz, 1)) {
            throw Elf_Error("truncated: segment " + std::to_string(i) +
                            " reaches past the end of the file (" + std::to_string(image.size()) +
                            " bytes)");
        }
        // A loadable segment may be larger in memory than in the file, never the other way round.
        if (segment.p_type == PT_LOAD && segment.p_filesz > segment.p_memsz) {
            throw Elf_Error("corrupt: segment " + std::to_string(i) +
                            " is larger in the file than in memory");
        }
        if (segment.p_type == PT_INTERP) {
            facts.interpreter = true;
        } else if (segment.p_type == PT_GNU_RELRO) {
            facts.relro = true;
        } else if (segment.p_type == PT_GNU_STACK) {
            // Only the PF_X flag is kept; a later PT_GNU_STACK overwrites an earlier one.
            facts.executable_stack = (segment.p_flags & PF_X) != 0;
        } else if (segment.p_type == PT_DYNAMIC) {
            read_dynamic(image, segment, facts);
        }
    }
}

/// The sections of the file, checked as a table.
struct Sections {
    // Borrowed: a Sections must not outlive the Image it reads from.
    const Image& image;
    std::string table;
    std::uint16_t count = 0;

    Elf64_Shdr operator[](std::uint64_t index) const
    {
        // Guards links such as sh_link, which come from the file and may hold any number.
        if (index >= count) {
            throw Elf_Error("corrupt: a section refers to section " + std::to_string(index) +
                            " of " + std::to_string(count));
        }
        return item<Elf64_Shdr>(table, index);
    }

    /// The section's contents, as `count` entries of `each` bytes.
    std::string contents(const Elf64_Shdr& section, std::uint64_t each,
                         const std::string& what) const
    {
        // SHT_NOBITS sections occupy no bytes in the file, so there is nothing to read.
        if (section.sh_type == SHT_NOBITS) {
            throw Elf_Error("corrupt: " + what + " has no contents in the file");
        }
        // An `each` of 0 skips the entry check, for tables of variable-sized records such as
        // string tables.
        if (each != 0 && section.sh_size % each != 0) {
            throw Elf_Error("corrupt: " + what + " is not a whole number of entries");
        }
        return image.piece(section.sh_offset, section.sh_size, what);
    }
};

/// The version names that .gnu.version_r gives each version index.
std::map<std::uint16_t, std::string> needed_versions(const Sections& sections,
                                                     const Elf64_Shdr& section)
{
    const std::string table = sections.contents(section, 0, "the needed versions");
    const std::string names = sections.contents(sections[section.sh_link], 0, "their names");
    std::map<std::uint16_t, std::string> versions;
    std::uint64_t at = 0;
    // Each entry and auxiliary entry must lie inside the table; the counts
    // bound the walk even where the links would loop.
    for (std::uint64_t file = 0; file < section.sh_info; ++file) {
        // vn_aux is relative to this entry and vna_next and vn_next to the current record, so each
        // offset is checked before its memcpy, by subtraction so a large offset cannot overflow.
        if (at > table.size() || table.size() - at < sizeof(Elf64_Verneed)) {
            throw Elf_Error("corrupt: the needed versions reach past their section");
        }
        Elf64_Verneed need{};
        std::memcpy(&need, table.data() + at, sizeof need);
        std::uint64_t aux_at = at + need.vn_aux;
        for (std::uint16_t i = 0; i < need.vn_cnt; ++i) {
            if (aux_at > table.size() || table.size() - aux_at < sizeof(Elf64_Vernaux)) {
                throw Elf_Error("corrupt: the needed versions reach past their section");
            }
            Elf64_Vernaux aux{};
            std::memcpy(&aux, table.data() + aux_at, sizeof aux);
            // Keeps the low 15 bits, dropping the ELF hidden-version bit, so the key matches the
            // masked indices read_sections looks up. A repeated index keeps the last name.
            versions[static_cast<std::uint16_t>(aux.vna_other & 0x7fff)] =
                string_at(names, aux.vna_name);
            // A zero next offset ends the chain before the count does.
            if (aux.vna_next == 0) {
                break;
            }
            aux_at += aux.vna_next;
        }
        if (need.vn_next == 0) {
            break;
        }
        at += need.vn_next;
    }
    return versions;
}

/// The names the dynamic section's DT_NEEDED entries give, in order.
std::vector<std::string> needed_libraries(const Sections& sections, const Elf64_Shdr& dynamic)
{
    // Entries must be whole Elf64_Dyn; their names index the string table that sh_link names.
    const std::string table = sections.contents(dynamic, sizeof(Elf64_Dyn), "the dynamic section");
    const std::string names =
        sections.contents(sections[dynamic.sh_link], 0, "the dynamic section's names");
    std::vector<std::string> found;
    for (std::uint64_t i = 0; i < table.size() / sizeof(Elf64_Dyn); ++i) {
        const auto entry = item<Elf64_Dyn>(table, i);
        if (entry.d_tag == DT_NULL) {
            break;
        }
        if (entry.d_tag == DT_NEEDED) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access): the ELF layout
            found.push_back(string_at(names, entry.d_un.d_val));
        }
    }
    return found;
}

void read_sections(const Image& image, const Elf64_Ehdr& header, Elf_Facts& facts)
{
    if (header.e_shoff == 0 || header.e_shnum == 0) {
        return;
    }
    // The whole header table is read at once; each header is then copied into all through
    // operator[].
    const Sections sections{image,
                            image.piece(header.e_shoff,
                                        std::uint64_t{header.e_shnum} * sizeof(Elf64_Shdr),
                                        "the section headers"),
                            header.e_shnum};
    // Pointers into all, which is fully built before they are taken and never grows afterwards, so
    // they stay valid.
    const Elf64_Shdr* dynsym = nullptr;
    const Elf64_Shdr* versym = nullptr;
    const Elf64_Shdr* verneed = nullptr;
    std::vector<Elf64_Shdr> all;
    all.reserve(header.e_shnum);
    for (std::uint16_t i = 0; i < header.e_shnum; ++i) {
        all.push_back(sections[i]);
    }
    for (const auto& section : all) {
        // Only the first section of each of these types is used.
        if (section.sh_type == SHT_DYNSYM && dynsym == nullptr) {
            dynsym = &section;
        } else if (section.sh_type == SHT_GNU_versym && versym == nullptr) {
            versym = &section;
        } else if (section.sh_type == SHT_GNU_verneed && verneed == nullptr) {
            verneed = &section;
        }
    }
    for (const auto& section : all) {
        if (section.sh_type == SHT_DYNAMIC) {
            // Only what the loader may read beside the library depends on
            // these: a broken table is the dynamic loader's to refuse.
            try {
                facts.needed_libraries = needed_libraries(sections, section);
            } catch (const Elf_Error&) {
                facts.needed_libraries.clear();
            }
            break;
        }
    }
    if (dynsym == nullptr) {
        return;
    }
    // Symbols are read with the Elf64_Sym layout, so any other entry size is refused rather than
    // misread.
    if (dynsym->sh_entsize != sizeof(Elf64_Sym)) {
        throw Elf_Error("corrupt: the dynamic symbol table's entries have the wrong size");
    }
    facts.has_dynamic_symbols = true;
    const std::string symbols =
        sections.contents(*dynsym, sizeof(Elf64_Sym), "the dynamic symbols");
    const std::string names = sections.contents(sections[dynsym->sh_link], 0, "the symbol names");
    const std::uint64_t count = symbols.size() / sizeof(Elf64_Sym);

    std::string versions;
    std::map<std::uint16_t, std::string> version_names;
    // Versions are used only when both the per-symbol version table and the needed-versions
    // section exist; otherwise versions stays empty and undefined symbols are not grouped.
    if (versym != nullptr && verneed != nullptr) {
        versions = sections.contents(*versym, sizeof(std::uint16_t), "the symbol versions");
        // The version table holds one 16-bit entry per symbol, so its count must equal the symbol
        // count.
        if (versions.size() / sizeof(std::uint16_t) != count) {
            throw Elf_Error("corrupt: the symbol versions do not match the dynamic symbols");
        }
        version_names = needed_versions(sections, *verneed);
    }
    // Seeded with every needed version, so one that no symbol uses still appears with an empty
    // list; std::map keeps them sorted by version name.
    std::map<std::string, std::vector<std::string>> needed;
    for (const auto& [index, name] : version_names) {
        needed[name];
    }

    // Starts at 1 because entry 0 of an ELF symbol table is the reserved null symbol.
    for (std::uint64_t i = 1; i < count; ++i) {
        const auto symbol = item<Elf64_Sym>(symbols, i);
        const unsigned binding = ELF64_ST_BIND(symbol.st_info);
        // Undefined symbols are imports: with versions, each is listed under the needed version
        // its index names; other indices are dropped.
        if (symbol.st_shndx == SHN_UNDEF) {
            if (!versions.empty()) {
                const auto index =
                    static_cast<std::uint16_t>(item<std::uint16_t>(versions, i) & 0x7fff);
                const auto it = version_names.find(index);
                if (it != version_names.end()) {
                    needed[it->second].push_back(string_at(names, symbol.st_name));
                }
            }
            continue;
        }
        // Exported means global, weak or unique binding with default visibility; other defined
        // symbols are skipped.
        if ((binding != STB_GLOBAL && binding != STB_WEAK && binding != STB_GNU_UNIQUE) ||
            ELF64_ST_VISIBILITY(symbol.st_other) != STV_DEFAULT) {
            continue;
        }
        const unsigned type = ELF64_ST_TYPE(symbol.st_info);
        // An indirect function (STT_GNU_IFUNC) counts as a function, as STT_FUNC does.
        facts.exported.push_back(
            {string_at(names, symbol.st_name), type == STT_FUNC || type == STT_GNU_IFUNC});
    }
    for (auto& [version, users] : needed) {
        facts.needed.push_back({version, std::move(users)});
    }
}

Elf_Facts read_image(const Image& image)
{
    const Elf64_Ehdr header = checked_header(image);
    Elf_Facts facts;
    facts.size = image.size();
    facts.machine = machine_name(header.e_machine);
    // A foreign machine does not stop the read; the message is kept in facts.foreign and the rest
    // is still read.
    if (header.e_machine != host_machine) {
        facts.foreign =
            "built for " + facts.machine + ", and this machine is " + machine_name(host_machine);
    }
    // Segments first, then sections; both add to the same facts.
    read_segments(image, header, facts);
    read_sections(image, header, facts);
    return facts;
}

/// An open file descriptor, closed when it goes.
class File {
public:
    // Takes ownership; a negative descriptor is kept for the caller to test and is never closed.
    explicit File(int fd) noexcept : fd_(fd) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File()
    {
        if (fd_ >= 0) {
            close(fd_);
        }
    }
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// Picks a message naming the kind of file; any other kind is just not a regular file.
std::string not_regular(mode_t mode)
{
    if (S_ISDIR(mode)) {
        return "a directory, not a library file";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO, not a library file";
    }
    if (S_ISCHR(mode) || S_ISBLK(mode)) {
        return "a device, not a library file";
    }
    if (S_ISSOCK(mode)) {
        return "a socket, not a library file";
    }
    return "not a regular file";
}

} // namespace

std::vector<std::string> Elf_Facts::factories() const
{
    std::vector<std::string> names;
    for (const auto& symbol : exported) {
        // rfind from position 0 matches only at the start, so this is a prefix test; names keep
        // the dynamic symbol table's order.
        if (symbol.function && symbol.name.rfind("_make_", 0) == 0) {
            names.push_back(symbol.name);
        }
    }
    return names;
}

Elf_Facts read_elf(const std::string& path)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    const File file(open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.fd() < 0) {
        throw Elf_Error(std::strerror(errno));
    }
    struct stat info = {};
    // fstat on the descriptor describes the file that was opened, whatever the path names later.
    if (fstat(file.fd(), &info) != 0) {
        throw Elf_Error(std::strerror(errno));
    }
    // Only regular files are read; O_NONBLOCK lets a FIFO or device be opened and then refused
    // here.
    if (!S_ISREG(info.st_mode)) {
        throw Elf_Error(not_regular(info.st_mode));
    }
    const auto size = static_cast<std::uint64_t>(info.st_size);
    // Caps the size every later range check works against.
    if (size > max_library_size) {
        throw Elf_Error("too large for a library: " + std::to_string(size) +
                        " bytes (at most 1 GiB)");
    }
    // The lambda borrows file, which lives until read_image returns, as long as image does.
    const Image image(size, [&file](std::uint64_t offset, std::size_t count, char* into) {
        std::size_t done = 0;
        while (done < count) {
            // pread may return fewer bytes than asked; the loop continues from where it stopped
            // and retries on EINTR.
            const ssize_t got =
                pread(file.fd(), into + done, count - done, static_cast<off_t>(offset + done));
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got <= 0) {
                // End of file before count bytes means the file shrank since fstat; errno is
                // cleared so piece reports that instead of a stale error.
                if (got == 0) {
                    errno = 0;
                }
                return false;
            }
            done += static_cast<std::size_t>(got);
        }
        return true;
    });
    return read_image(image);
}

Elf_Facts read_elf_bytes(const std::string& bytes)
{
    const Image image(bytes.size(), [&bytes](std::uint64_t offset, std::size_t count, char* into) {
        // piece has already checked that offset + count lies within the Image's size, which is
        // bytes.size().
        std::memcpy(into, bytes.data() + offset, count);
        return true;
    });
    return read_image(image);
}

} // namespace handler_inspect
