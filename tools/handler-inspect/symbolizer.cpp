/*
 * Turns the frame addresses of crash records into module names, offsets, function names and source
 * lines, using each module's ELF file and, when one exists, a debug file found by build-id.
 * symbolize runs this work in a forked helper bounded in time and address space. The helper sends
 * length-prefixed JSON answers, once after naming functions and again after the DWARF lookups. The
 * tool keeps the last whole answer and checks it against the records. Files caches one checked
 * Module_File per module, and lookups from all records are grouped per file so each file is read
 * once. symbolize_offsets wraps module-relative offsets in a made-up record to reuse the same
 * path.
 */
#include "symbolizer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "elf_symbols.h"
#include "frame.h"
#include "text.h"

namespace handler_inspect {

namespace {

/// What the helper may send back: far more than the frames' text needs.
constexpr std::size_t max_answer = std::size_t{4} << 20;
/// Strings taken from a file, cut to this.
constexpr std::size_t max_text = 1024;

/// A module's file, as the tool found and checked it.
struct Module_File {
    std::optional<Elf_Symbols> elf; ///< empty when no file matches the module
    std::string path;
    std::string why; ///< why no file matches
    // Set when the module is the library under inspection, matched by name or build-id. A frame
    // reports in_library only when the file also passed its checks.
    bool library = false;
    std::optional<Elf_Symbols> debug; ///< a separate debug file, by build-id
    std::string debug_path;
};

// The build-id's raw bytes become lowercase hex, and the first two digits name a subdirectory:
// bytes ab cd ef under directory d give d/.build-id/ab/cdef.debug. The two digits and their
// terminator fit in `two`.
std::string build_id_path(const std::string& directory, const std::string& build_id)
{
    std::string hex_id;
    for (const char byte : build_id) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x",
                      static_cast<unsigned>(static_cast<unsigned char>(byte)));
        hex_id += two;
    }
    return directory + "/.build-id/" + hex_id.substr(0, 2) + "/" + hex_id.substr(2) + ".debug";
}

/// Whether the segments the child claims for a module are the file's own.
bool same_segments(const crash::Module& module, const Elf_Symbols& elf)
{
    // The module's segments must equal the file's first segments in the same order, in both
    // address and size. A module may list fewer segments than the file has, but not none and not
    // more.
    const auto& file = elf.segments();
    if (module.segments.empty() || module.segments.size() > file.size()) {
        return false;
    }
    for (std::size_t i = 0; i < module.segments.size(); ++i) {
        if (module.segments[i].first != file[i].address ||
            module.segments[i].second != file[i].size) {
            return false;
        }
    }
    return true;
}

// Holds one Module_File per module, found and checked once. std::map never moves its elements, so
// the Module_File pointers that symbolize_here keeps stay valid while more modules are added.
class Files {
public:
    explicit Files(const Symbolizer_Options& options) : options_(options)
    {
        // If the library cannot be opened, its build-id stays empty. find compares it only with a
        // non-empty build-id, so the library is then matched by name alone.
        try {
            library_id_ = Elf_Symbols::open(options.library).build_id();
        } catch (const Elf_Error&) {
        }
    }

    Module_File& of(const crash::Module& module)
    {
        // The '\0' keeps name and build-id from running together. The suffix keeps the main
        // program apart from a module with the same name and build-id.
        const std::string key =
            module.name + '\0' + module.build_id + (module.main_program ? "main" : "");
        auto [it, added] = files_.try_emplace(key);
        if (added) {
            find(module, it->second);
        }
        return it->second;
    }

private:
    void find(const crash::Module& module, Module_File& file)
    {
        // The library is recognised as written, with a "./" prefix, or by build-id, whatever path
        // the child mapped it from. Its file is then options_.library, not the child's name for
        // it.
        const bool library = module.name == options_.library ||
                             module.name == "./" + options_.library ||
                             (!module.build_id.empty() && module.build_id == library_id_);
        file.path = module.main_program ? options_.program
                    : library           ? options_.library
                                        : module.name;
        file.library = library;
        // For any module other than the library, only an absolute path is opened, so a name such
        // as linux-vdso.so.1 gets "no file". The library's path from the options may be relative.
        if (file.path.empty() || file.path[0] != '/') {
            if (!library) {
                file.why = "no file";
                return;
            }
        }
        try {
            Elf_Symbols elf = Elf_Symbols::open(file.path);
            // Both build-id and segments must match the mapping, otherwise a different build at
            // the same path would give wrong names. An empty build-id on both sides counts as
            // equal.
            if (elf.build_id() != module.build_id) {
                file.why = "its file is not the one the child mapped (another build-id)";
                return;
            }
            if (!same_segments(module, elf)) {
                file.why = "its file is not the one the child mapped (other segments)";
                return;
            }
            file.elf = std::move(elf);
        } catch (const Elf_Error& error) {
            file.why = error.what();
            return;
        }
        if (module.build_id.empty()) {
            return;
        }
        // Directories are tried in order, and the first file whose build-id matches is taken.
        // Files that are missing or not ELF are passed over.
        for (const auto& directory : options_.debug_directories) {
            const std::string path = build_id_path(directory, module.build_id);
            try {
                Elf_Symbols debug = Elf_Symbols::open(path);
                if (debug.build_id() == module.build_id) {
                    file.debug = std::move(debug);
                    file.debug_path = path;
                    return;
                }
            } catch (const Elf_Error&) {
            }
        }
    }

    const Symbolizer_Options& options_;
    std::string library_id_;
    std::map<std::string, Module_File> files_;
};

/// Where a frame lies: its module's index in the record, or -1.
int module_index(const crash::Record& record, std::uint64_t address)
{
    // The first module with a segment holding the address wins. Comparing address - begin with
    // size avoids computing begin + size, which could wrap. With bias 0x7f0000000000 and segment
    // (0x1000, 0x2000), addresses 0x7f0000001000 to 0x7f0000002fff fall inside.
    for (std::size_t m = 0; m < record.modules.size(); ++m) {
        const auto& module = record.modules[m];
        for (const auto& [start, size] : module.segments) {
            const std::uint64_t begin = module.bias + start;
            if (address >= begin && address - begin < size) {
                return static_cast<int>(m);
            }
        }
    }
    return -1;
}

std::string cut(std::string text)
{
    if (text.size() > max_text) {
        text.resize(max_text);
    }
    return valid_utf8(text);
}

/// One address to look up in a file: where its answer goes.
struct Lookup {
    std::uint64_t address;
    // Points into a Symbolization's frames, so those vectors must not grow or move between
    // gathering the lookups and filling them.
    Symbolized_Frame* frame;
};

// Each reason is kept once, in the order it first came.
void add_missing(Symbolization& into, const std::string& what)
{
    if (std::find(into.missing.begin(), into.missing.end(), what) == into.missing.end()) {
        into.missing.push_back(what);
    }
}

std::vector<std::uint64_t> addresses_of(const std::vector<Lookup>& lookups)
{
    std::vector<std::uint64_t> addresses;
    addresses.reserve(lookups.size());
    for (const auto& lookup : lookups) {
        addresses.push_back(lookup.address);
    }
    return addresses;
}

void name_functions(const Elf_Symbols& elf, const std::vector<Lookup>& lookups)
{
    // found lines up with lookups by index. A frame that already has a name keeps it.
    // function_offset counts from the symbol's start to the frame's own offset, not to the
    // looked-up one: offset 0x1235 in a function starting at 0x1200 gives 0x35.
    const auto found = elf.functions_at(addresses_of(lookups));
    for (std::size_t i = 0; i < lookups.size(); ++i) {
        if (!found[i].name.empty() && lookups[i].frame->function.empty()) {
            lookups[i].frame->function = cut(without_parameters(demangled(found[i].name)));
            lookups[i].frame->function_offset = lookups[i].frame->offset - found[i].start;
        }
    }
}

/// Gives each lookup its source locations from the file's DWARF, or from its
/// debug file's; "" or why there are none.
std::string locate(const Module_File& file, const std::vector<Lookup>& wanted,
                   const Symbolizer_Options& options)
{
    const Elf_Symbols& elf = *file.elf;
    // The debug file's DWARF is used only when the module's own file has none and the debug file
    // has some. A size of 0 means neither has any, and that case is not reported.
    const bool in_debug = elf.dwarf_size() == 0 && file.debug && file.debug->dwarf_size() > 0;
    const std::uint64_t size = in_debug ? file.debug->dwarf_size() : elf.dwarf_size();
    if (size == 0) {
        return "";
    }
    std::string no_dwarf;
    // The DWARF reader must be available before the size matters. Its reason is passed on
    // unchanged.
    if (!dwarf_available(options.dwarf_library, no_dwarf)) {
        return "no file and line: " + no_dwarf;
    }
    // Sizes are shown in whole MiB, rounded down: 300 MiB against a 256 MiB bound reads "(300 MiB)
    // is above the bound of 256 MiB".
    if (size > options.max_dwarf_size) {
        return "no file and line for " + cut(file.path) + ": its DWARF (" +
               std::to_string(size >> 20) + " MiB) is above the bound of " +
               std::to_string(options.max_dwarf_size >> 20) + " MiB";
    }
    try {
        const auto found = source_locations(
            options.dwarf_library, in_debug ? file.debug_path : file.path, addresses_of(wanted));
        // Both sizes bound the loop, so a reply with fewer entries than addresses leaves the
        // remaining frames without locations. An address may get several locations, and all are
        // kept.
        for (std::size_t i = 0; i < wanted.size() && i < found.size(); ++i) {
            for (const auto& location : found[i]) {
                wanted[i].frame->locations.push_back(
                    {cut(location.function), cut(location.file), location.line});
            }
        }
    } catch (const std::runtime_error& error) {
        return "no file and line for " + cut(file.path) + ": " + error.what();
    }
    return "";
}

} // namespace

bool Symbolized_Frame::operator==(const Symbolized_Frame& other) const
{
    // Locations compare field by field. The four-iterator std::equal makes lists of different
    // lengths unequal.
    const auto same_locations = [](const std::vector<Source_Location>& a,
                                   const std::vector<Source_Location>& b) {
        return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
            return x.function == y.function && x.file == y.file && x.line == y.line;
        });
    };
    return address == other.address && module == other.module && offset == other.offset &&
           in_library == other.in_library && function == other.function &&
           function_offset == other.function_offset && same_locations(locations, other.locations);
}

Symbolizer_Options symbolizer_options(const std::string& library)
{
    Symbolizer_Options options;
    options.library = library;
    char program[4096];
    // readlink writes no terminator, so the returned length is used. A result that fills the whole
    // buffer may have been cut, so it is dropped and program stays empty.
    const ssize_t size = readlink("/proc/self/exe", program, sizeof program);
    if (size > 0 && static_cast<std::size_t>(size) < sizeof program) {
        options.program.assign(program, static_cast<std::size_t>(size));
    }
    // HANDLER_INSPECT_DEBUG_DIRS lists debug directories separated by colons.
    if (const char* directories = std::getenv("HANDLER_INSPECT_DEBUG_DIRS")) {
        options.debug_directories = split(directories, ':');
    }
    return options;
}

Symbolization unsymbolized(const crash::Record& record)
{
    Symbolization result;
    // Each frame gets only its module and its offset from the module's bias. An address in no
    // module keeps Symbolized_Frame's defaults.
    for (const std::uint64_t address : record.frames) {
        Symbolized_Frame frame;
        frame.address = address;
        const int m = module_index(record, address);
        if (m >= 0) {
            frame.module = cut(record.modules[static_cast<std::size_t>(m)].name);
            frame.offset = address - record.modules[static_cast<std::size_t>(m)].bias;
        }
        result.frames.push_back(std::move(frame));
    }
    return result;
}

std::vector<Symbolization> symbolize_here(const std::vector<crash::Record>& records,
                                          const Symbolizer_Options& options, const Partial& named)
{
    Files files(options);
    std::vector<Symbolization> results;
    // The reserve keeps results from reallocating as records are added. The Lookup pointers into
    // its frames depend on that.
    results.reserve(records.size());
    // The lookups of each file, gathered over every record, so that each
    // table and each DWARF is read once.
    std::map<Module_File*, std::vector<Lookup>> lookups;
    for (const auto& record : records) {
        Symbolization& result = results.emplace_back(unsymbolized(record));
        for (std::size_t f = 0; f < record.frames.size(); ++f) {
            Symbolized_Frame& frame = result.frames[f];
            const int m = module_index(record, frame.address);
            if (m < 0) {
                continue;
            }
            const crash::Module& module = record.modules[static_cast<std::size_t>(m)];
            Module_File& file = files.of(module);
            // A library module whose file failed its checks is not counted as in the library.
            frame.in_library = file.library && file.elf.has_value();
            if (!file.elf) {
                // Unnamed modules and linux-vdso.so.1 are left out of missing.
                if (!module.name.empty() && module.name != "linux-vdso.so.1") {
                    add_missing(result, "no symbols for " + cut(module.name) + ": " + file.why);
                }
                continue;
            }
            // A return address is just past its call, which may be the
            // last instruction of its function: look up the call itself.
            const bool exact = f == 0 && record.exact_first;
            // When the record marks its first frame exact, that frame's offset is looked up
            // unchanged. Every other frame is looked up one byte back, so a return address at
            // offset 0x1235 is looked up at 0x1234.
            lookups[&file].push_back({exact ? frame.offset : frame.offset - 1, &frame});
        }
    }
    for (auto& [file, wanted] : lookups) {
        const Elf_Symbols& elf = *file->elf;
        // A stripped file's names are in its debug file, if there is one.
        const bool own_symbols = elf.has_symbols() && (!file->debug || elf.dwarf_size() > 0);
        name_functions(own_symbols || !file->debug ? elf : *file->debug, wanted);
    }
    // named receives results with function names but no locations yet; in symbolize it sends them
    // as the first answer.
    if (named) {
        named(results); // the functions first, should DWARF take too long
    }
    std::vector<std::string> missing;
    // A reason from locate concerns a file, not a record, so each is added to every record's
    // missing, after that record's own reasons.
    for (auto& [file, wanted] : lookups) {
        const std::string why = locate(*file, wanted, options);
        if (!why.empty()) {
            missing.push_back(why);
        }
    }
    for (auto& result : results) {
        for (const auto& what : missing) {
            add_missing(result, what);
        }
    }
    return results;
}

namespace {

// Results are written as positional arrays: [frames, missing] per result, seven items per frame
// and three per location. from_json reads them back by the same positions, so the two must change
// together.
nlohmann::json to_json(const std::vector<Symbolization>& results)
{
    nlohmann::json all = nlohmann::json::array();
    for (const auto& result : results) {
        nlohmann::json frames = nlohmann::json::array();
        for (const auto& frame : result.frames) {
            nlohmann::json locations = nlohmann::json::array();
            for (const auto& location : frame.locations) {
                locations.push_back({location.function, location.file, location.line});
            }
            frames.push_back({frame.address, frame.module, frame.offset, frame.in_library,
                              frame.function, frame.function_offset, locations});
        }
        all.push_back({frames, result.missing});
    }
    return all;
}

/// The helper's answer, checked against the records it answers: the same
/// number of frames at the same addresses, and every piece of the right
/// kind. Throws when it is not so.
std::vector<Symbolization> from_json(const nlohmann::json& all,
                                     const std::vector<crash::Record>& records)
{
    const auto check = [](bool holds) {
        if (!holds) {
            throw std::runtime_error("the helper's answer is malformed");
        }
    };
    // The reply must hold one entry per record, in the same order.
    check(all.is_array() && all.size() == records.size());
    std::vector<Symbolization> results;
    for (std::size_t r = 0; r < records.size(); ++r) {
        const auto& entry = all[r];
        check(entry.is_array() && entry.size() == 2 && entry[0].is_array() && entry[1].is_array() &&
              entry[0].size() == records[r].frames.size());
        Symbolization result;
        for (std::size_t f = 0; f < entry[0].size(); ++f) {
            const auto& item = entry[0][f];
            check(item.is_array() && item.size() == 7 && item[0].is_number_unsigned() &&
                  item[1].is_string() && item[2].is_number_unsigned() && item[3].is_boolean() &&
                  item[4].is_string() && item[5].is_number_unsigned() && item[6].is_array());
            Symbolized_Frame frame;
            frame.address = item[0].get<std::uint64_t>();
            // Each frame must keep the record's address at its position, so the helper cannot
            // drop, add or reorder frames.
            check(frame.address == records[r].frames[f]);
            // Strings from the helper are cut again to max_text, the same bound as the tool's own.
            frame.module = cut(item[1].get<std::string>());
            frame.offset = item[2].get<std::uint64_t>();
            frame.in_library = item[3].get<bool>();
            frame.function = cut(item[4].get<std::string>());
            frame.function_offset = item[5].get<std::uint64_t>();
            for (const auto& location : item[6]) {
                check(location.is_array() && location.size() == 3 && location[0].is_string() &&
                      location[1].is_string() && location[2].is_number_integer());
                frame.locations.push_back({cut(location[0].get<std::string>()),
                                           cut(location[1].get<std::string>()),
                                           location[2].get<int>()});
            }
            result.frames.push_back(std::move(frame));
        }
        for (const auto& what : entry[1]) {
            check(what.is_string());
            result.missing.push_back(cut(what.get<std::string>()));
        }
        results.push_back(std::move(result));
    }
    return results;
}

/// In the helper: nothing of the tool's but the answer's pipe, a bounded
/// address space (except under a sanitizer, whose shadow needs more), and
/// an end with the tool's.
void become_helper(int answer, const Symbolizer_Options& options)
{
    // The helper is killed with SIGKILL when its parent dies.
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    // The answer pipe is placed at descriptor 3, which work is given. If it is already 3, it is
    // left as is.
    if (answer != 3) {
        dup2(answer, 3);
    }
    // Nothing it may print (a sanitizer's report of a fault in libdw, say)
    // reaches the tool's streams.
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2 && null >= 0; ++fd) {
        dup2(null, fd);
    }
#ifdef SYS_close_range
    // Every descriptor from 4 up is closed, including the pipe's original one and /dev/null's when
    // above 3. Without close_range, descriptors 4 to 1023 are closed one by one.
    syscall(SYS_close_range, 4U, ~0U, 0U);
#else
    for (int fd = 4; fd < 1024; ++fd) {
        close(fd);
    }
#endif
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // RLIMIT_AS bounds the helper's address space, so when it runs out, allocations fail in the
    // helper and the tool's own memory is untouched.
    const rlimit memory{options.memory_limit, options.memory_limit};
    setrlimit(RLIMIT_AS, &memory);
#else
    static_cast<void>(options);
#endif
    // fork keeps the tool's signal mask; emptying it leaves no signal blocked in the helper.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

/// What a helper wrote, and why it said no more.
struct Helper_Answer {
    std::string data;
    std::string why; ///< "" when it ended well
};

/// Runs `work` in a helper process within the options' bounds; `work`
/// writes its answers to the descriptor it is given.
Helper_Answer in_helper(const std::function<void(int)>& work, const Symbolizer_Options& options)
{
    Helper_Answer answer;
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        answer.why = std::string("cannot make a pipe: ") + std::strerror(errno);
        return answer;
    }
    const pid_t helper = fork();
    if (helper < 0) {
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        answer.why = std::string("cannot fork: ") + std::strerror(errno);
        return answer;
    }
    if (helper == 0) {
        close(pipe_fds[0]);
        become_helper(pipe_fds[1], options);
        try {
            // _exit skips destructors and atexit handlers in the helper's copy of the tool's
            // state. An exception from work becomes exit status 1.
            work(3);
            _exit(0);
        } catch (...) {
            _exit(1);
        }
    }
    close(pipe_fds[1]);
    // seconds may be fractional. The deadline is fixed once, so a steady stream of reads cannot
    // stretch it.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(options.seconds);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        // %g prints 2.5 as "2.5" and 10 as "10", giving "the symbolizer took more than 2.5 s".
        if (left <= 0) {
            char seconds[32];
            std::snprintf(seconds, sizeof seconds, "%g", options.seconds);
            answer.why = std::string("the symbolizer took more than ") + seconds + " s";
            break;
        }
        pollfd wait{pipe_fds[0], POLLIN, 0};
        // Each wait lasts the time left, in milliseconds. A poll that times out returns 0, and the
        // next pass finds no time left.
        const int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            answer.why = std::string("cannot wait for the symbolizer: ") + std::strerror(errno);
            break;
        }
        if (ready <= 0) {
            continue; // the time is up, or a signal came
        }
        char buffer[65536];
        const ssize_t got = read(pipe_fds[0], buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        // A return of 0 is end of file, when the helper has closed its end, normally by exiting. A
        // read error also ends the wait.
        if (got <= 0) {
            break;
        }
        answer.data.append(buffer, static_cast<std::size_t>(got));
        if (answer.data.size() > max_answer) {
            answer.why = "the symbolizer's answer is too large";
            break;
        }
    }
    close(pipe_fds[0]);
    // The helper is killed in every case, even after end of file. One that has already exited
    // keeps its own exit status. waitpid is retried on EINTR so the child is always reaped.
    kill(helper, SIGKILL);
    int status = 0;
    while (waitpid(helper, &status, 0) < 0 && errno == EINTR) {
    }
    // A reason found while reading comes first, so a helper killed for running out of time reports
    // the time limit, not SIGKILL.
    if (answer.why.empty() && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        answer.why = WIFSIGNALED(status)
                         ? "the symbolizer crashed with " + signal_name(WTERMSIG(status))
                         : "the symbolizer failed";
    }
    return answer;
}

/// Writes `results` to `fd` as one answer: its length, then its JSON.
void send_answer(int fd, const std::vector<Symbolization>& results)
{
    // error_handler_t::replace writes replacement characters for invalid UTF-8 instead of
    // throwing.
    const std::string json =
        to_json(results).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The length goes first as four bytes in the machine's own byte order, which last_answer reads
    // back with memcpy.
    const auto length = static_cast<std::uint32_t>(json.size());
    std::string message(reinterpret_cast<const char*>(&length), sizeof length);
    message += json;
    for (std::size_t done = 0; done < message.size();) {
        const ssize_t written = write(fd, message.data() + done, message.size() - done);
        // A failed write throws, which ends the helper with status 1.
        if (written <= 0) {
            throw std::runtime_error("cannot write the answer");
        }
        done += static_cast<std::size_t>(written);
    }
}

/// The last whole answer in what a helper wrote, or nothing.
std::optional<std::string> last_answer(const std::string& data)
{
    // Walks the answers one length prefix at a time and keeps the last complete one. If a whole
    // first answer is followed by a prefix announcing 500 bytes of which only 200 arrived, the
    // first answer is returned.
    std::optional<std::string> last;
    for (std::size_t at = 0; data.size() - at >= sizeof(std::uint32_t);) {
        std::uint32_t length = 0;
        std::memcpy(&length, data.data() + at, sizeof length);
        at += sizeof length;
        if (length > data.size() - at) {
            break; // cut short when the helper was stopped
        }
        last = data.substr(at, length);
        at += length;
    }
    return last;
}

} // namespace

std::vector<Symbolization> symbolize(const std::vector<crash::Record>& records,
                                     const Symbolizer_Options& options)
{
    // The helper sends a first answer holding function names and a second holding locations as
    // well. Whichever arrived last in full is used.
    const Helper_Answer answer = in_helper(
        [&](int fd) {
            const auto results =
                symbolize_here(records, options, [fd](const std::vector<Symbolization>& named) {
                    send_answer(fd, named);
                });
            send_answer(fd, results);
        },
        options);
    std::string why = answer.why;
    std::vector<Symbolization> results;
    try {
        // Each failure here jumps to the catch: no whole answer, an answer that fails to decode,
        // or one that from_json refuses.
        const auto last = last_answer(answer.data);
        if (!last) {
            throw std::runtime_error(why.empty() ? "the symbolizer gave no answer" : why);
        }
        results = from_json(frame::decode_report(*last), records);
    } catch (const std::exception& error) {
        // Every record then falls back to module and offset only, with the reason in missing.
        results.clear();
        for (const auto& record : records) {
            results.push_back(unsymbolized(record));
            results.back().missing.push_back(std::string("no symbols: ") + error.what());
        }
        return results;
    }
    if (!why.empty()) {
        // The functions came, and then the time or the memory ran out.
        for (auto& result : results) {
            result.missing.push_back("no file and line: " + why);
        }
    }
    return results;
}

Symbolization symbolize_offsets(const std::vector<Module_Offset>& frames,
                                const Symbolizer_Options& options)
{
    // One record of them, each module at a base of its own, as the tool
    // finds its file: its own segments and build-id, so that the checks
    // meant for a child's claims hold by construction.
    constexpr std::uint64_t spacing = std::uint64_t{1} << 40;
    crash::Record record;
    record.kind = crash::Kind::stack;
    // Only the first frame can be marked exact, as in a crash record.
    record.exact_first = !frames.empty() && frames[0].exact;
    std::map<std::string, std::uint64_t> bases;
    for (const auto& frame : frames) {
        if (record.frames.size() == crash::max_frames) {
            break;
        }
        // Each new module gets the next multiple of 2^40 as its base: 2^40 for the first, 2^41 for
        // the second. bases.size() is read before the insert.
        auto [it, added] = bases.try_emplace(frame.module, spacing * (bases.size() + 1));
        // Past crash::max_modules, a module still gets a base but no entry, so its frames lie in
        // no module and stay unsymbolized.
        if (added && record.modules.size() < crash::max_modules) {
            crash::Module module;
            module.name = frame.module;
            module.bias = it->second;
            try {
                const Elf_Symbols elf = Elf_Symbols::open(frame.module);
                for (const auto& segment : elf.segments()) {
                    if (module.segments.size() < crash::max_segments) {
                        module.segments.emplace_back(segment.address, segment.size);
                    }
                }
                module.build_id = elf.build_id().substr(0, crash::max_build_id_size);
            } catch (const Elf_Error&) {
                // A file that cannot be opened gets one segment spanning its whole 2^40 range. Its
                // frames still map to it, and Files then records why it has no symbols.
                module.segments.emplace_back(0, spacing);
            }
            record.modules.push_back(std::move(module));
        }
        // A frame's address is its module's base plus its offset. Frames past crash::max_frames
        // were dropped above.
        record.frames.push_back(it->second + frame.offset);
    }
    // One record goes in, so exactly one result comes out.
    Symbolization result = symbolize({record}, options).at(0);
    for (auto& frame : result.frames) {
        frame.address = frame.offset; // the bases were the tool's own
    }
    return result;
}

} // namespace handler_inspect
