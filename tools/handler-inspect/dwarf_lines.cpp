/*
 * Maps addresses in an ELF file to chains of source locations through libdw, whose functions are
 * looked up by name at run time rather than linked. load opens a library path once, fills a Libdw
 * table of function pointers and remembers any failure. source_locations opens the file, hands its
 * descriptor to libdw and calls locations_at for each address in turn. locations_at finds the
 * compile unit and line, then the innermost function scope. For an inlined copy it walks outward
 * through the enclosing functions, taking each one's call site and qualifying each name with
 * function_name, while Scopes frees the arrays libdw allocates for scope lists.
 */
#include "dwarf_lines.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <stdexcept>

#include "elf_symbols.h"

namespace handler_inspect {

namespace {

// libdw's interface, declared from its documentation (libdw.h): the few
// calls used here, and the two structures it lets a caller hold.
struct Dwarf;
struct Dwarf_Line;
struct Dwarf_Files;
using Dwarf_Word = std::uint64_t;
using Dwarf_Addr = std::uint64_t;
// Only the size matters: the code makes these for libdw to fill and copies them whole, never
// reading the words.
struct Dwarf_Die { // four words that libdw alone reads
    // cppcheck-suppress unusedStructMember
    void* words[4];
};
// Two 32-bit words and two pointers take 24 bytes on a 64-bit host, the size of three pointers.
struct Dwarf_Attribute { // two 32-bit words and two pointers
    // cppcheck-suppress unusedStructMember
    void* words[3];
};
constexpr int dwarf_c_read = 0;
constexpr int tag_class = 0x02;
constexpr int tag_structure = 0x13;
constexpr int tag_union = 0x17;
constexpr int tag_inlined_subroutine = 0x1d;
constexpr int tag_subprogram = 0x2e;
constexpr int tag_namespace = 0x39;
constexpr unsigned at_name = 0x03;
constexpr unsigned at_abstract_origin = 0x31;
constexpr unsigned at_declared_by = 0x47;
constexpr unsigned at_call_file = 0x58;
constexpr unsigned at_call_line = 0x59;
constexpr unsigned at_linkage_name = 0x6e;
constexpr unsigned at_mips_linkage_name = 0x2007;
/// The deepest chain of inlined calls shown for one address.
constexpr std::size_t max_inlined = 8;

// One pointer per libdw function, each filled by load; a table is handed out only when every one
// resolved.
struct Libdw {
    Dwarf* (*begin)(int, int);
    int (*end)(Dwarf*);
    Dwarf_Die* (*addrdie)(Dwarf*, Dwarf_Addr, Dwarf_Die*);
    Dwarf_Line* (*getsrc_die)(Dwarf_Die*, Dwarf_Addr);
    const char* (*linesrc)(Dwarf_Line*, Dwarf_Word*, Dwarf_Word*);
    int (*lineno)(Dwarf_Line*, int*);
    int (*getscopes)(Dwarf_Die*, Dwarf_Addr, Dwarf_Die**);
    int (*tag)(Dwarf_Die*);
    Dwarf_Attribute* (*attr_integrate)(Dwarf_Die*, unsigned, Dwarf_Attribute*);
    const char* (*formstring)(Dwarf_Attribute*);
    int (*formudata)(Dwarf_Attribute*, Dwarf_Word*);
    int (*getsrcfiles)(Dwarf_Die*, Dwarf_Files**, std::size_t*);
    const char* (*filesrc)(Dwarf_Files*, std::size_t, Dwarf_Word*, Dwarf_Word*);
    Dwarf_Attribute* (*attr)(Dwarf_Die*, unsigned, Dwarf_Attribute*);
    Dwarf_Die* (*formref_die)(Dwarf_Attribute*, Dwarf_Die*);
    int (*getscopes_die)(Dwarf_Die*, Dwarf_Die**);
    const char* (*diename)(Dwarf_Die*);
    int (*error_number)();
    const char* (*error_message)(int);
};

template <class Function>
bool resolve(void* handle, const char* name, Function& function)
{
    // dlsym gives null for an absent symbol, which is how load tells that libdw lacks a function.
    function = reinterpret_cast<Function>(dlsym(handle, name));
    return function != nullptr;
}

/// libdw from `library`, loaded once; null with `why` when it cannot be.
const Libdw* load(const std::string& library, std::string& why)
{
    struct Loaded {
        Libdw calls{};
        std::string failure;
    };
    // Keyed by library path, so each path is dlopened at most once per process and a failed
    // attempt is not retried; later calls get the same table or the same failure.
    static std::map<std::string, Loaded> tried;
    auto [it, added] = tried.try_emplace(library);
    Loaded& loaded = it->second;
    if (added) {
        // RTLD_NOW resolves libdw's own dependencies at once, so a broken install fails here
        // rather than in a later call; RTLD_LOCAL keeps its symbols out of the global namespace.
        void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
        Libdw& calls = loaded.calls;
        if (handle == nullptr) {
            loaded.failure = library + " is not installed";
        } else if (!resolve(handle, "dwarf_begin", calls.begin) ||
                   !resolve(handle, "dwarf_end", calls.end) ||
                   !resolve(handle, "dwarf_addrdie", calls.addrdie) ||
                   !resolve(handle, "dwarf_getsrc_die", calls.getsrc_die) ||
                   !resolve(handle, "dwarf_linesrc", calls.linesrc) ||
                   !resolve(handle, "dwarf_lineno", calls.lineno) ||
                   !resolve(handle, "dwarf_getscopes", calls.getscopes) ||
                   !resolve(handle, "dwarf_tag", calls.tag) ||
                   !resolve(handle, "dwarf_attr_integrate", calls.attr_integrate) ||
                   !resolve(handle, "dwarf_formstring", calls.formstring) ||
                   !resolve(handle, "dwarf_formudata", calls.formudata) ||
                   !resolve(handle, "dwarf_getsrcfiles", calls.getsrcfiles) ||
                   !resolve(handle, "dwarf_filesrc", calls.filesrc) ||
                   !resolve(handle, "dwarf_attr", calls.attr) ||
                   !resolve(handle, "dwarf_formref_die", calls.formref_die) ||
                   !resolve(handle, "dwarf_getscopes_die", calls.getscopes_die) ||
                   !resolve(handle, "dwarf_diename", calls.diename) ||
                   !resolve(handle, "dwarf_errno", calls.error_number) ||
                   !resolve(handle, "dwarf_errmsg", calls.error_message)) {
            loaded.failure = library + " lacks a function the tool needs";
        }
    }
    // Set on every call, so an empty `why` always goes with a non-null table.
    why = loaded.failure;
    return loaded.failure.empty() ? &loaded.calls : nullptr;
}

/// The scope DIEs libdw gives in an array of its own allocation, freed
/// when they go.
class Scopes {
public:
    Scopes() = default;
    Scopes(const Scopes&) = delete;
    Scopes& operator=(const Scopes&) = delete;
    // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): libdw allocated them with malloc
    ~Scopes() { std::free(dies_); }

    // Gives libdw the place to store its array; callers must index below the count libdw returns.
    Dwarf_Die** out() noexcept { return &dies_; }
    Dwarf_Die& operator[](int index) noexcept { return dies_[index]; }

private:
    Dwarf_Die* dies_ = nullptr;
};

// libdw returns null for a missing string; this turns that into an empty string.
std::string text_of(const char* text)
{
    return text == nullptr ? "" : text;
}

/// The name of a function's scope: its linkage name demangled, else its
/// name within the namespaces and classes that hold its declaration.
std::string function_name(const Libdw& dw, Dwarf_Die& scope)
{
    Dwarf_Attribute attribute{};
    // A linkage name already carries the full qualification, so the scope walk below runs only for
    // scopes without one.
    for (const unsigned name : {at_linkage_name, at_mips_linkage_name}) {
        if (dw.attr_integrate(&scope, name, &attribute) != nullptr) {
            const std::string linkage = text_of(dw.formstring(&attribute));
            if (!linkage.empty()) {
                return without_parameters(demangled(linkage));
            }
        }
    }
    if (dw.attr_integrate(&scope, at_name, &attribute) == nullptr) {
        return "";
    }
    std::string name = text_of(dw.formstring(&attribute));
    // The declaration: an inlined copy's origin, the declaration a definition completes.
    Dwarf_Die declaration = scope;
    // Follows at most four links from an inlined copy or a definition to the DIE that declares it;
    // the bound stops a loop of references, and the walk ends at the first DIE with neither
    // attribute.
    for (int hop = 0; hop < 4; ++hop) {
        Dwarf_Die next{};
        if ((dw.attr(&declaration, at_abstract_origin, &attribute) == nullptr &&
             dw.attr(&declaration, at_declared_by, &attribute) == nullptr) ||
            dw.formref_die(&attribute, &next) == nullptr) {
            break;
        }
        declaration = next;
    }
    Scopes outer;
    // libdw lists the enclosing scopes innermost first, so each qualifier is prepended: for f in
    // class C in namespace n, i = 1 gives C::f and i = 2 gives n::C::f. A count of 1 or less
    // leaves the bare name.
    const int count = dw.getscopes_die(&declaration, outer.out());
    for (int i = 1; i < count; ++i) { // outer[0] is the declaration itself
        const int tag = dw.tag(&outer[i]);
        if (tag == tag_namespace || tag == tag_class || tag == tag_structure || tag == tag_union) {
            const char* part = dw.diename(&outer[i]);
            std::string qualified = part != nullptr        ? std::string(part)
                                    : tag == tag_namespace ? "(anonymous namespace)"
                                                           : "(anonymous)";
            name = qualified.append("::").append(name);
        }
    }
    return name;
}

/// The file and line where the inlined call `inlined` was made.
Source_Location call_site(const Libdw& dw, Dwarf_Die& inlined, Dwarf_Files* files,
                          std::size_t file_count)
{
    Source_Location site;
    Dwarf_Attribute attribute{};
    Dwarf_Word value = 0;
    // The call file is an index into the unit's file table, used only when the table was read and
    // the index is below its count; otherwise the file stays empty.
    if (dw.attr_integrate(&inlined, at_call_file, &attribute) != nullptr &&
        dw.formudata(&attribute, &value) == 0 && files != nullptr && value < file_count) {
        site.file = text_of(dw.filesrc(files, value, nullptr, nullptr));
    }
    if (dw.attr_integrate(&inlined, at_call_line, &attribute) != nullptr &&
        dw.formudata(&attribute, &value) == 0) {
        // A missing call line leaves the line at 0.
        site.line = static_cast<int>(value);
    }
    return site;
}

bool is_function(int tag)
{
    return tag == tag_inlined_subroutine || tag == tag_subprogram;
}

std::vector<Source_Location> locations_at(const Libdw& dw, Dwarf* dwarf, std::uint64_t address)
{
    std::vector<Source_Location> found;
    Dwarf_Die unit{};
    // An address outside every compile unit gets no locations at all.
    if (dw.addrdie(dwarf, address, &unit) == nullptr) {
        return found;
    }
    Source_Location here;
    if (Dwarf_Line* line = dw.getsrc_die(&unit, address)) {
        here.file = text_of(dw.linesrc(line, nullptr, nullptr));
        dw.lineno(line, &here.line);
    }
    Dwarf_Files* files = nullptr;
    std::size_t file_count = 0;
    // On failure the file table is dropped, so call_site leaves call files empty instead of
    // reading it.
    if (dw.getsrcfiles(&unit, &files, &file_count) != 0) {
        files = nullptr;
    }
    // The innermost function that holds the address: where it was inlined,
    // the concrete functions that hold that copy, each at the call.
    Dwarf_Die current{};
    {
        Scopes scopes;
        // Scopes come innermost first; lexical blocks and other non-function scopes are skipped
        // until the first inlined or concrete function.
        const int count = dw.getscopes(&unit, address, scopes.out());
        int innermost = 0;
        while (innermost < count && !is_function(dw.tag(&scopes[innermost]))) {
            ++innermost;
        }
        // No function holds the address: the bare line is still given when it names a file.
        if (innermost == count) {
            if (!here.file.empty()) {
                found.push_back(here);
            }
            return found;
        }
        // Copied out before the block ends, since the array it lies in is freed with scopes.
        current = scopes[innermost];
    }
    here.function = function_name(dw, current);
    found.push_back(here);
    // A concrete function is the whole chain; only an inlined copy has callers to add.
    if (dw.tag(&current) != tag_inlined_subroutine) {
        return found;
    }
    Scopes outer;
    const int depth = dw.getscopes_die(&current, outer.out());
    // Each enclosing function made the call to the one before it, so the site comes from current,
    // not outer[i]. For g inlined into f inlined into h: g at its own line, f at the line calling
    // g, h at the line calling f, and h, a subprogram, ends the walk. At most max_inlined entries
    // are kept.
    for (int i = 1; i < depth && found.size() < max_inlined; ++i) {
        const int tag = dw.tag(&outer[i]);
        if (!is_function(tag)) {
            continue;
        }
        Source_Location caller = call_site(dw, current, files, file_count);
        caller.function = function_name(dw, outer[i]);
        found.push_back(caller);
        if (tag == tag_subprogram) {
            break;
        }
        current = outer[i];
    }
    return found;
}

} // namespace

bool dwarf_available(const std::string& library, std::string& why)
{
    return load(library, why) != nullptr;
}

std::vector<std::vector<Source_Location>>
source_locations(const std::string& library, const std::string& path,
                 const std::vector<std::uint64_t>& addresses)
{
    std::string why;
    const Libdw* dw = load(library, why);
    if (dw == nullptr) {
        throw std::runtime_error(why);
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    // libdw reads through the descriptor, so it is closed only after dwarf_end.
    Dwarf* dwarf = dw->begin(fd, dwarf_c_read);
    if (dwarf == nullptr) {
        close(fd);
        // An error number of -1 asks libdw for the message of its most recent error.
        throw std::runtime_error("libdw cannot read it: " + text_of(dw->error_message(-1)));
    }
    std::vector<std::vector<Source_Location>> found;
    found.reserve(addresses.size());
    for (const std::uint64_t address : addresses) {
        // One entry per address, in the order given, empty where nothing is known.
        found.push_back(locations_at(*dw, dwarf, address));
    }
    dw->end(dwarf);
    close(fd);
    return found;
}

} // namespace handler_inspect
