// Where a fault is: each fixture handler of crashing_handlers.cpp runs in a
// child that records as the loader does, and the tool's symbolizer must name
// the function and the file:line of its fault (with debug information, also
// from a separate debug file), or its module and offset (stripped). The
// symbolizer must also hold its bounds against records that lie, and a
// crash's core must open in gdb at the faulting frame.
#include <dlfcn.h>
#include <elf.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agent/instance/instance_handler.h"
#include "core_file.h"
#include "crash_record.h"
#include "crash_recorder.h"
#include "elf_symbols.h"
#include "fault.h"
#include "frame.h"
#include "symbolizer.h"
#include "thrown.h"

namespace {

using namespace handler_inspect;
using crash::Kind;

/// The line of the fixture's source that holds the marker "fault: `what`".
int fault_line(const std::string& what)
{
    std::ifstream source(FIXTURE_SOURCE);
    std::string line;
    for (int number = 1; std::getline(source, line); ++number) {
        if (line.find("// fault: " + what) != std::string::npos) {
            return number;
        }
    }
    ADD_FAILURE() << "no marker 'fault: " << what << "' in " << FIXTURE_SOURCE;
    return 0;
}

enum class Operation { probe, get_state };

/// Writes `text` to `fd` in the child, where a failure shows in the outcome.
void say(int fd, const std::string& text)
{
    if (write(fd, text.data(), text.size()) < 0) {
        _exit(102);
    }
}

/// What a child sent, and how it ended.
struct Child_Run {
    int status = 0;
    std::vector<crash::Record> records;
    std::string thrown; ///< the type and message of an exception that left the call
};

constexpr std::size_t core_limit = std::size_t{64} << 20;

/// ThreadSanitizer holds a signal sent to a thread until that thread next
/// calls into it, which a thread blocked on a lock never does: there, a
/// hang's stacks cannot be asked for.
#if defined(__SANITIZE_THREAD__)
constexpr bool signals_held = true;
#else
constexpr bool signals_held = false;
#endif

/// Loads `library` in a child as the loader does, with the recorder, and
/// calls `operation` of the handler from `factory`. A child that hangs is
/// asked for its stacks after `hang_after`, then killed. With `core`, the
/// core sink is handed over and kept there.
Child_Run run_child(const std::string& library, const std::string& factory, Operation operation,
                    double hang_after = 0, const std::string& core = "")
{
    int records[2];
    int said[2];
    EXPECT_EQ(pipe(records), 0);
    EXPECT_EQ(pipe(said), 0);
    const int sink = core.empty() ? -1 : core_file::make_sink(core_limit);
    const pid_t child = fork();
    if (child == 0) {
        close(records[0]);
        close(said[0]);
        crash_recorder::install({records[1], sink, core_limit});
        std::thread work([&] {
            crash_recorder::work_thread_begins();
            void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
            if (handle == nullptr) {
                std::fprintf(stderr, "%s\n", dlerror());
                _exit(100);
            }
            crash_recorder::note_modules();
            auto make = reinterpret_cast<Instance_Handler* (*)(Instance_Handler_Exterminator*)>(
                dlsym(handle, factory.c_str()));
            Instance_Handler_Exterminator gobbler = nullptr;
            Instance_Handler* handler = make(&gobbler);
            const std::string started = frame::encode(frame::Type::step, "call");
            say(records[1], started);
            try {
                Instance_Handler::instances_type table;
                std::string state;
                crash_recorder::observe([&] {
                    return operation == Operation::probe
                               ? handler->probe_instances(table)
                               : static_cast<int>(handler->get_state("x", state).size());
                });
            } catch (...) {
                const std::string thrown = thrown_exception();
                crash_recorder::send_thrown();
                say(said[1], thrown);
                _exit(3);
            }
            _exit(0);
        });
        work.join();
        _exit(101);
    }
    close(records[1]);
    close(said[1]);
    Child_Run run;
    std::string stream;
    const auto started = std::chrono::steady_clock::now();
    bool asked = false;
    for (;;) {
        pollfd wait{records[0], POLLIN, 0};
        poll(&wait, 1, 50);
        if ((wait.revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[65536];
            const ssize_t got = read(records[0], buffer, sizeof buffer);
            if (got <= 0) {
                break;
            }
            stream.append(buffer, static_cast<std::size_t>(got));
        }
        if (hang_after > 0 && !asked &&
            std::chrono::steady_clock::now() - started >
                std::chrono::duration<double>(hang_after)) {
            kill(child, crash_recorder::stack_request_signal);
            asked = true;
        }
        if (asked && std::chrono::steady_clock::now() - started >
                         std::chrono::duration<double>(hang_after + 2)) {
            kill(child, SIGKILL);
        }
    }
    char buffer[4096];
    const ssize_t got = read(said[0], buffer, sizeof buffer);
    run.thrown.assign(buffer, got > 0 ? static_cast<std::size_t>(got) : 0);
    close(records[0]);
    close(said[0]);
    waitpid(child, &run.status, 0);
    for (std::size_t at = 0; at + frame::header_size <= stream.size();) {
        frame::Header header{};
        std::memcpy(&header, stream.data() + at, sizeof header);
        const std::string body = stream.substr(at + frame::header_size, header.length);
        at += frame::header_size + header.length;
        if (header.type == crash_recorder::frame_type) {
            run.records.push_back(crash::decode(body));
        }
    }
    if (sink >= 0) {
        EXPECT_EQ(core_file::keep(sink, core_limit, core), "");
        close(sink);
    }
    return run;
}

/// The innermost frame of the library, or null.
const Symbolized_Frame* first_in_library(const Symbolization& symbolized)
{
    for (const auto& frame : symbolized.frames) {
        if (frame.in_library) {
            return &frame;
        }
    }
    return nullptr;
}

std::string shown(const Symbolization& symbolized)
{
    std::string text;
    for (const auto& frame : symbolized.frames) {
        text += "  " + frame.module + "+" + std::to_string(frame.offset) + " " + frame.function;
        for (const auto& location : frame.locations) {
            text += " [" + location.function + " at " + location.file + ":" +
                    std::to_string(location.line) + "]";
        }
        text += "\n";
    }
    for (const auto& what : symbolized.missing) {
        text += "  missing: " + what + "\n";
    }
    return text;
}

bool ends_with(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

struct Fixture_Case {
    const char* name;
    const char* factory;
    Operation operation;
    int signal;           ///< how the child ends; 0 for an exception or a hang
    Kind kind;            ///< the record that says where
    const char* cause;    ///< crash::cause of the crash
    const char* function; ///< the innermost function of the library's own
    const char* marker;   ///< its fault's marker in the source
    const char* callee;   ///< where() names the call out of the library it was in
    const char* thrown;   ///< the exception's type and message
};

const Fixture_Case fixture_cases[] = {
    {"a null read in the probe", "_make_Crash_Null_Read", Operation::probe, SIGSEGV, Kind::crash,
     "address 0x0 not mapped", "(anonymous namespace)::Null_Read_Handler::probe_instances",
     "null read in the probe", "", ""},
    {"an abort in get_state", "_make_Crash_Abort", Operation::get_state, SIGABRT, Kind::crash,
     "raised by the process itself (abort, raise or tgkill)",
     "(anonymous namespace)::Abort_Handler::get_state", "abort in get_state", ", in abort", ""},
    {"a crash on a second thread", "_make_Crash_Second_Thread", Operation::probe, SIGSEGV,
     Kind::crash, "address 0x0 not mapped", "(anonymous namespace)::read_nothing",
     "null read on a second thread", "", ""},
    {"an escaping exception", "_make_Crash_Exception", Operation::probe, 0, Kind::thrown, "",
     "(anonymous namespace)::Throwing_Handler::probe_instances", "escaping exception",
     ", in __cxa_throw", "(anonymous namespace)::Inventory_Error: the inventory is not reachable"},
    {"a hang", "_make_Crash_Hang", Operation::probe, SIGKILL, Kind::stack, "",
     "(anonymous namespace)::Hanging_Handler::probe_instances", "hang on a lock",
     ", in pthread_mutex_lock", ""},
};

/// The record that says where the fault is: the crash, the exception, or,
/// for a hang, the stack of the thread that runs the work.
const crash::Record* telling(const Child_Run& run, Kind kind)
{
    const crash::Record* found = nullptr;
    for (const auto& record : run.records) {
        if (record.kind == kind && (kind != Kind::stack || record.work_thread)) {
            found = &record; // the last: a crash's whole stack follows its first frame
        }
    }
    return found;
}

TEST(Fixture_Frames, SayWhereEachFaultIsWithDebugInformationAndWithout)
{
    struct Build {
        const char* name;
        const char* library;
        const char* debug_directory;
        bool lines; ///< file and line are expected
    } const builds[] = {
        {"with debug information", FIXTURE, "/nonexistent", true},
        {"stripped", FIXTURE_STRIPPED, "/nonexistent", false},
        {"stripped, with a separate debug file", FIXTURE_STRIPPED, FIXTURE_DEBUG, true},
    };
    std::string why;
    const bool dwarf = dwarf_available(libdw_name, why);
    for (const auto& c : fixture_cases) {
        if (signals_held && c.kind == Kind::stack) {
            continue; // see signals_held
        }
        const int line = fault_line(c.marker);
        for (const auto& build : builds) {
            SCOPED_TRACE(std::string(c.name) + ", " + build.name);
            const Child_Run run =
                run_child(build.library, c.factory, c.operation, c.kind == Kind::stack ? 0.5 : 0);
            if (c.signal != 0) {
                ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status;
                EXPECT_EQ(WTERMSIG(run.status), c.signal); // the recorder keeps how it ended
            } else {
                EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 3);
            }
            EXPECT_EQ(run.thrown, c.thrown);
            const crash::Record* record = telling(run, c.kind);
            ASSERT_NE(record, nullptr) << run.records.size() << " records";
            if (c.kind == Kind::crash) {
                EXPECT_EQ(crash::cause(*record), c.cause);
            }
            Symbolizer_Options options = symbolizer_options(build.library);
            options.debug_directories = {build.debug_directory};
            const auto symbolized = symbolize({*record}, options).at(0);
            SCOPED_TRACE(shown(symbolized));
            const Symbolized_Frame* frame = first_in_library(symbolized);
            ASSERT_NE(frame, nullptr);
            const std::string file_name =
                std::string(build.library).substr(std::string(build.library).rfind('/') + 1);
            EXPECT_TRUE(ends_with(frame->module, "/" + file_name));
            EXPECT_NE(frame->offset, 0U);
            const std::string where = fault_of(run.records, options).where();
            if (!build.lines) {
                // Stripped: the handler's functions are hidden, so only the
                // module and offset say where.
                EXPECT_EQ(frame->function.find(c.function), std::string::npos);
                EXPECT_TRUE(frame->locations.empty());
                EXPECT_EQ(where.rfind("in " + file_name + "+0x", 0), 0U) << where;
                EXPECT_NE(where.find(c.callee), std::string::npos) << where;
                continue;
            }
            EXPECT_EQ(frame->function, c.function);
            if (!dwarf) {
                EXPECT_EQ(where.rfind(std::string("in ") + c.function + c.callee, 0), 0U)
                    << where; // no libdw here
                continue;
            }
            // A sanitizer's interceptor may stand for the call out, with
            // its own file and line.
            EXPECT_EQ(where.rfind(std::string("in ") + c.function + " at crashing_handlers.cpp:" +
                                      std::to_string(line) + c.callee,
                                  0),
                      0U)
                << where;
            // Inlined code may come first: the fault is where the chain
            // reaches the handler's function.
            const Source_Location* where_in_source = nullptr;
            for (const auto& location : frame->locations) {
                if (where_in_source == nullptr && location.function == c.function) {
                    where_in_source = &location;
                }
            }
            ASSERT_NE(where_in_source, nullptr);
            EXPECT_TRUE(ends_with(where_in_source->file, "tests/plugins/crashing_handlers.cpp"))
                << where_in_source->file;
            EXPECT_EQ(where_in_source->line, line);
        }
    }
}

TEST(Fixture_Frames, AHangShowsEveryThreadAndWhatEachWaitsIn)
{
    if (signals_held) {
        GTEST_SKIP()
            << "ThreadSanitizer holds the request for the stacks of a thread blocked on a lock";
    }
    const Child_Run run = run_child(FIXTURE, "_make_Crash_Hang", Operation::probe, 0.5);
    ASSERT_FALSE(run.records.empty());
    EXPECT_EQ(run.records.back().kind, Kind::end_of_stacks);
    std::vector<crash::Record> stacks;
    for (const auto& record : run.records) {
        if (record.kind == Kind::stack) {
            stacks.push_back(record);
        }
    }
    // The loader's main thread, the work's, and the one that holds the lock.
    EXPECT_EQ(stacks.size(), 3U);
    EXPECT_EQ(run.records.back().sender, 2); // the two threads that were asked answered
    const auto symbolized = symbolize(stacks, symbolizer_options(FIXTURE));
    bool holder = false;
    bool waiter = false;
    for (std::size_t i = 0; i < stacks.size(); ++i) {
        SCOPED_TRACE(shown(symbolized[i]));
        const Symbolized_Frame* frame = first_in_library(symbolized[i]);
        if (frame == nullptr) {
            continue; // the loader's own
        }
        holder = holder || frame->function.find("hold_inventory") != std::string::npos;
        if (frame->function.find("Hanging_Handler::probe_instances") != std::string::npos) {
            waiter = true;
            EXPECT_TRUE(stacks[i].work_thread);
            // The call it waits in lies outside the library.
            EXPECT_FALSE(symbolized[i].frames[0].in_library);
        }
    }
    EXPECT_TRUE(holder);
    EXPECT_TRUE(waiter);
}

/// A record of one frame at the fixture's factory, as a child would send
/// it, for the symbolizer's bounds; `change` makes it lie.
crash::Record forged(const std::function<void(crash::Record&)>& change)
{
    const Elf_Symbols elf = Elf_Symbols::open(FIXTURE);
    void* handle = dlopen(FIXTURE, RTLD_NOW | RTLD_LOCAL);
    Dl_info info{};
    dladdr(dlsym(handle, "_make_Crash_Null_Read"), &info);
    crash::Record record;
    record.kind = Kind::stack;
    record.exact_first = true;
    record.frames = {reinterpret_cast<std::uint64_t>(info.dli_saddr) + 4};
    crash::Module module;
    module.name = FIXTURE;
    module.bias = reinterpret_cast<std::uint64_t>(info.dli_fbase);
    for (const auto& segment : elf.segments()) {
        module.segments.emplace_back(segment.address, segment.size);
    }
    module.build_id = elf.build_id();
    record.modules = {module};
    change(record);
    return record;
}

/// How a crashed helper ends: AddressSanitizer reports a fault and exits.
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* helper_crashed = "no file and line: the symbolizer failed";
#else
constexpr const char* helper_crashed = "no file and line: the symbolizer crashed with SIGSEGV";
#endif

TEST(Symbolizer, TrustsAModuleOnlyWhereItsFileMatchesAndKeepsItsBounds)
{
    struct Case {
        const char* name;
        std::function<void(crash::Record&)> change;
        std::function<void(Symbolizer_Options&)> options;
        const char* function; ///< expected, or "" for none
        bool lines;
        const char* missing; ///< the start of a phrase of `missing`, or ""
    } const cases[] = {
        {"the truth", [](crash::Record&) {}, [](Symbolizer_Options&) {}, "_make_Crash_Null_Read",
         true, ""},
        {"another build-id", [](crash::Record& r) { r.modules[0].build_id = "forged"; },
         [](Symbolizer_Options&) {}, "", false, "no symbols for "},
        {"other segments", [](crash::Record& r) { r.modules[0].segments[0].second += 4096; },
         [](Symbolizer_Options&) {}, "", false, "no symbols for "},
        {"a file that is no library", // the child may name any file
         [](crash::Record& r) {
             r.modules[0].name = "/etc/passwd";
             r.modules[0].build_id.clear();
         },
         [](Symbolizer_Options& o) { o.library = "/nonexistent"; }, "", false,
         "no symbols for /etc/passwd: not an ELF file"},
        {"a frame in no module", [](crash::Record& r) { r.frames[0] = 16; },
         [](Symbolizer_Options&) {}, "", false, ""},
        {"DWARF above the bound", [](crash::Record&) {},
         [](Symbolizer_Options& o) { o.max_dwarf_size = 1; }, "_make_Crash_Null_Read", false,
         "no file and line for "},
        {"no libdw", [](crash::Record&) {},
         [](Symbolizer_Options& o) { o.dwarf_library = "libdw-not-here.so.1"; },
         "_make_Crash_Null_Read", false, "no file and line: libdw-not-here.so.1 is not installed"},
        {"a libdw that hangs", [](crash::Record&) {}, // the functions came first
         [](Symbolizer_Options& o) {
             o.dwarf_library = FAKE_LIBDW;
             o.seconds = 1;
             setenv("FAKE_LIBDW", "hang", 1);
         },
         "_make_Crash_Null_Read", false, "no file and line: the symbolizer took more than 1 s"},
        {"a libdw that crashes", [](crash::Record&) {},
         [](Symbolizer_Options& o) {
             o.dwarf_library = FAKE_LIBDW;
             setenv("FAKE_LIBDW", "crash", 1);
         },
         "_make_Crash_Null_Read", false, helper_crashed},
        {"out of time", [](crash::Record&) {}, [](Symbolizer_Options& o) { o.seconds = 1e-9; }, "",
         false, "no symbols: the symbolizer took more than"},
// Not under a sanitizer, whose shadow needs more, nor under qemu-user,
// which never passes RLIMIT_AS to the host (it would break the emulator).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__) && !GDB_EMULATED
        {"out of memory", [](crash::Record&) {}, // the symbol table is read in small pieces
         [](Symbolizer_Options& o) { o.memory_limit = 1 << 20; }, "_make_Crash_Null_Read", false,
         "no file and line for "},
#endif
    };
    std::string why;
    const bool dwarf = dwarf_available(libdw_name, why);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const crash::Record record = forged(c.change);
        Symbolizer_Options options = symbolizer_options(FIXTURE);
        c.options(options);
        const auto symbolized = symbolize({record}, options).at(0);
        unsetenv("FAKE_LIBDW");
        SCOPED_TRACE(shown(symbolized));
        ASSERT_EQ(symbolized.frames.size(), 1U);
        const auto& frame = symbolized.frames[0];
        EXPECT_EQ(frame.address, record.frames[0]);
        if (frame.address > 4096) { // module and offset, whatever else was had
            EXPECT_EQ(frame.module, record.modules[0].name);
            EXPECT_EQ(frame.offset, record.frames[0] - record.modules[0].bias);
        }
        EXPECT_EQ(frame.function, c.function);
        if (dwarf) {
            EXPECT_EQ(!frame.locations.empty(), c.lines);
        }
        std::string missing = c.missing;
        if (!dwarf && (c.lines || missing.rfind("no file and line for ", 0) == 0) &&
            options.dwarf_library == libdw_name) {
            missing = "no file and line: libdw.so.1 is not installed"; // before any bound
        }
        if (!missing.empty()) {
            ASSERT_FALSE(symbolized.missing.empty());
            EXPECT_EQ(symbolized.missing[0].rfind(missing, 0), 0U) << symbolized.missing[0];
        } else {
            EXPECT_TRUE(symbolized.missing.empty());
        }
    }
}

TEST(Symbolizer, NamesFramesGivenAsModuleAndOffsetAsValgrindGivesThem)
{
    void* handle = dlopen(FIXTURE, RTLD_NOW | RTLD_LOCAL);
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(handle, "_make_Crash_Abort"), &info), 0);
    const std::uint64_t offset = reinterpret_cast<std::uint64_t>(info.dli_saddr) -
                                 reinterpret_cast<std::uint64_t>(info.dli_fbase);
    const Symbolization symbolized =
        symbolize_offsets({{FIXTURE, offset + 4, true}, {"/nonexistent/libgone.so", 0x10, false}},
                          symbolizer_options(FIXTURE));
    SCOPED_TRACE(shown(symbolized));
    ASSERT_EQ(symbolized.frames.size(), 2U);
    EXPECT_EQ(symbolized.frames[0].module, FIXTURE);
    EXPECT_EQ(symbolized.frames[0].offset, offset + 4);
    EXPECT_EQ(symbolized.frames[0].address, offset + 4);
    EXPECT_TRUE(symbolized.frames[0].in_library);
    EXPECT_EQ(symbolized.frames[0].function, "_make_Crash_Abort");
    EXPECT_EQ(symbolized.frames[0].function_offset, 4U);
    EXPECT_EQ(symbolized.frames[1].module, "/nonexistent/libgone.so");
    EXPECT_EQ(symbolized.frames[1].offset, 0x10U);
    EXPECT_EQ(symbolized.frames[1].function, "");
    ASSERT_FALSE(symbolized.missing.empty());
    EXPECT_EQ(symbolized.missing[0].rfind("no symbols for /nonexistent/libgone.so: ", 0), 0U);
}

TEST(Core_File, OpensInGdbAtTheFaultingFrame)
{
    if (GDB_EMULATED) {
        GTEST_SKIP() << "under qemu-user the core is the emulator's view; gdb runs natively only";
    }
    if (std::system("command -v gdb >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "gdb is not installed";
    }
    char folder[] = "/tmp/frames_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string core = std::string(folder) + "/probe.core";
    const Child_Run run = run_child(FIXTURE, "_make_Crash_Null_Read", Operation::probe, 0, core);
    ASSERT_TRUE(WIFSIGNALED(run.status)) << "status " << run.status;
    struct stat info = {};
    ASSERT_EQ(stat(core.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);
    EXPECT_LE(static_cast<std::size_t>(info.st_size), core_limit);
    char program[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", program, sizeof program - 1), 0);
    const std::string command =
        std::string("gdb -nx -batch -ex 'frame 0' ") + program + " " + core + " 2>&1";
    std::FILE* gdb = popen(command.c_str(), "r");
    ASSERT_NE(gdb, nullptr);
    std::string said;
    char line[4096];
    while (std::fgets(line, sizeof line, gdb) != nullptr) {
        said += line;
    }
    pclose(gdb);
    EXPECT_NE(said.find("Program terminated with signal SIGSEGV"), std::string::npos) << said;
    EXPECT_NE(said.find("#0  "), std::string::npos) << said;
    EXPECT_NE(said.find("Null_Read_Handler::probe_instances"), std::string::npos) << said;
    EXPECT_NE(
        said.find("crashing_handlers.cpp:" + std::to_string(fault_line("null read in the probe"))),
        std::string::npos)
        << said;
    std::remove(core.c_str());
    rmdir(folder);
}

TEST(Core_File, KeepsNothingWhereTheChildWroteNoCoreAndRefusesAForgedOne)
{
    char folder[] = "/tmp/frames_test.XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string path = std::string(folder) + "/core";
    const int sink = core_file::make_sink(1 << 20);
    ASSERT_GE(sink, 0);
    EXPECT_EQ(core_file::keep(sink, 1 << 20, path), "no core");
    // A forged core whose piece lies past the bound.
    Elf64_Ehdr header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_type = ET_CORE;
#if defined(__x86_64__)
    header.e_machine = EM_X86_64;
#else
    header.e_machine = EM_AARCH64;
#endif
    header.e_phoff = sizeof header;
    header.e_phentsize = sizeof(Elf64_Phdr);
    header.e_phnum = 1;
    Elf64_Phdr piece{};
    piece.p_type = PT_LOAD;
    piece.p_offset = 4096;
    piece.p_filesz = 2 << 20;
    ASSERT_EQ(pwrite(sink, &header, sizeof header, 0), static_cast<ssize_t>(sizeof header));
    ASSERT_EQ(pwrite(sink, &piece, sizeof piece, sizeof header),
              static_cast<ssize_t>(sizeof piece));
    EXPECT_EQ(core_file::keep(sink, 1 << 20, path), "the core is malformed");
    // Nor can a child grow the sink past its bound.
    const char byte = 'x';
    EXPECT_EQ(pwrite(sink, &byte, 1, 1 << 20), -1);
    close(sink);
    struct stat info = {};
    EXPECT_NE(stat(path.c_str(), &info), 0);
    rmdir(folder);
}

TEST(Fault, ShowsEachFrameOnALineOfItsOwnAndEndsAtTheLibrarysOutermost)
{
    const Child_Run run = run_child(FIXTURE, "_make_Crash_Abort", Operation::get_state);
    const Fault fault = fault_of(run.records, symbolizer_options(FIXTURE));
    const auto lines = fault_lines(fault);
    std::string all;
    for (const auto& line : lines) {
        all += line + "\n";
    }
    SCOPED_TRACE(all);
    // The frames, then what could not be had, if anything.
    std::vector<std::string> frames;
    for (const auto& line : lines) {
        if (line.rfind("#", 0) == 0) {
            frames.push_back(line);
        } else {
            EXPECT_EQ(line.rfind("(", 0), 0U) << line;
        }
    }
    ASSERT_GE(frames.size(), 2U);
    EXPECT_EQ(frames[0].rfind("#0 ", 0), 0U);
    // The loader's own frames, beyond the handler's, are not shown.
    const std::string last = "#" + std::to_string(frames.size() - 1) +
                             " (anonymous namespace)::Abort_Handler::get_state";
    EXPECT_EQ(frames.back().rfind(last, 0), 0U);
    EXPECT_NE(frames.back().find("(libcrashing_handlers.so+0x"), std::string::npos);
    std::string why;
    if (dwarf_available(libdw_name, why)) {
        EXPECT_NE(frames.back().find(" at ./tests/plugins/crashing_handlers.cpp:" +
                                     std::to_string(fault_line("abort in get_state"))),
                  std::string::npos);
    }
}

} // namespace
