#include "under_valgrind.h"

#include <dirent.h>
#include <fcntl.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <utility>

#include "containment/process.h"
#include "elf_symbols.h"
#include "frame.h"
#include "memcheck/valgrind_xml.h"
#include "record_json.h"
#include "symbolizer.h"
#include "text.h"
#include "write_all.h"

namespace handler_inspect::memcheck {

namespace {

/// The most XML files the tool reads of one rule's child: its own, and
/// those of the processes it forked.
constexpr std::size_t max_xml_files = 256;

/// The rules that count or fail allocations through the tool's operator
/// new, and those that call from several threads at once.
constexpr const char* counting_rules[] = {"factory-out-of-memory", "exterminator-null",
                                          "probe-out-of-memory", "no-growth", "sequences"};
constexpr const char* threaded_rules[] = {"concurrency", "sequences"};

template <std::size_t size>
bool among(const char* const (&names)[size], const std::string& name)
{
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

/// At most `limit` + 1 bytes of the file `path`; nullopt when it cannot be read.
std::optional<std::string> read_bounded(const std::string& path, std::size_t limit)
{
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char buffer[65536];
    while (text.size() <= limit) {
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        text.append(buffer, std::min(static_cast<std::size_t>(got), limit + 1 - text.size()));
    }
    close(fd);
    return text;
}

/// The files of `tool` in `folder` named "TOOL.PID`suffix`", by process number.
std::vector<std::pair<long, std::string>>
files_of(const std::string& folder, const std::string& tool, const std::string& suffix)
{
    std::vector<std::pair<long, std::string>> files;
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        return files;
    }
    const std::string prefix = tool + ".";
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size() + suffix.size() ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
            continue;
        }
        const std::string number =
            name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
        if (number.find_first_not_of("0123456789") != std::string::npos || number.size() > 9) {
            continue;
        }
        std::string path = folder;
        path += "/";
        path += name;
        files.emplace_back(std::stol(number), std::move(path));
        if (files.size() > max_xml_files) {
            break;
        }
    }
    closedir(dir);
    std::sort(files.begin(), files.end());
    return files;
}

/// Lists where this process mapped each module it loaded, "BASE PATH" a
/// line, for the tool to place valgrind's addresses in their files. The
/// library stays loaded to the end (Loaded_Library); where a rule closed it,
/// its frames keep valgrind's own names.
void write_modules(const std::string& path)
{
    std::string lines;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
            char resolved[PATH_MAX];
            if (info->dlpi_name != nullptr && info->dlpi_name[0] != '\0' &&
                realpath(info->dlpi_name, resolved) != nullptr) {
                auto& text = *static_cast<std::string*>(data);
                text += std::to_string(info->dlpi_addr) + " " + resolved + "\n";
            }
            return 0;
        },
        &lines);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
        write_all(fd, lines);
        close(fd);
    }
}

/// The modules that the processes of `tool` in `folder` listed, at most
/// max_modules of them.
std::vector<Module> modules_of(const std::string& folder, const std::string& tool)
{
    constexpr std::size_t max_modules = 1024;
    std::vector<Module> modules;
    for (const auto& [process, path] : files_of(folder, tool, ".modules")) {
        const auto text = read_bounded(path, max_modules * (PATH_MAX + 24));
        for (const std::string& line : split(text.value_or(""), '\n')) {
            const std::size_t space = line.find(' ');
            if (space == std::string::npos || modules.size() == max_modules) {
                continue;
            }
            char* end = nullptr;
            const unsigned long long base = std::strtoull(line.c_str(), &end, 10);
            if (end == line.c_str() + space) {
                modules.push_back({line.substr(space + 1), base});
            }
        }
    }
    return modules;
}

/// A frame's function and line as the tool's symbolizer finds them in the
/// module's file, in the helper it runs for a crash's frames.
Symbolize symbolizer_for(const std::string& library)
{
    return
        [options = symbolizer_options(library)](const std::string& module, std::uint64_t offset) {
            const Symbolization found = symbolize_offsets({{module, offset, true}}, options);
            if (found.frames.empty() || found.frames[0].function.empty()) {
                return std::string();
            }
            const Symbolized_Frame& frame = found.frames[0];
            std::string place = frame.function;
            if (!frame.locations.empty() && !frame.locations[0].file.empty()) {
                const std::string& file = frame.locations[0].file;
                place += ", " + file.substr(file.rfind('/') + 1) + ":" +
                         std::to_string(frame.locations[0].line);
            }
            return place;
        };
}

/// Passes what arrives on `from` on to `to` until its end; true when it
/// held a report of a FAIL.
bool passed_on_failure(int from, int to)
{
    frame::Reader reader;
    char buffer[65536];
    for (;;) {
        const ssize_t got = read(from, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            break;
        }
        const auto size = static_cast<std::size_t>(got);
        write_all(to, {buffer, size});
        reader.feed(buffer, size);
    }
    try {
        return reader.report() &&
               frame::decode_report(*reader.report()).value("result", "") == "FAIL";
    } catch (const std::exception&) { // the tool reads the same bytes, and says what is wrong
        return false;
    }
}

/// What the XML of every run says, together.
struct Findings {
    std::string first;      ///< the first error, in one line
    std::size_t errors = 0; ///< all of them
    std::string problem;    ///< the first thing wrong with the XML itself
};

void note_problem(Findings& found, std::string problem)
{
    if (found.problem.empty()) {
        found.problem = std::move(problem);
    }
}

/// `library` as valgrind names it: the path, resolved.
std::string resolved(const std::string& library)
{
    char path[PATH_MAX];
    return realpath(library.c_str(), path) != nullptr ? std::string(path) : library;
}

/// "" for an unset number, else its digits.
template <class Number>
std::string word_of(const std::optional<Number>& number)
{
    return number ? std::to_string(*number) : std::string();
}

/// Takes in the XML of `tool`'s processes in `folder`, for the library `module`.
void read_run(const std::string& folder, const std::string& tool, const std::string& module,
              Findings& found)
{
    const auto files = files_of(folder, tool, ".xml");
    const std::vector<Module> modules = modules_of(folder, tool);
    if (files.empty()) {
        note_problem(found, tool + " wrote no report");
    } else if (files.size() > max_xml_files) {
        note_problem(found,
                     tool + " wrote more than " + std::to_string(max_xml_files) + " reports");
    }
    for (const auto& [process, path] : files) {
        const std::string of = tool + "'s report of process " + std::to_string(process);
        const auto xml = read_bounded(path, max_xml_bytes);
        if (!xml) {
            note_problem(found, of + " cannot be read: " + std::strerror(errno));
            continue;
        }
        try {
            Report report = read_report(*xml);
            locate(report, modules);
            if (!report.complete) {
                note_problem(found, of + " ends early: the process ended before valgrind did");
            }
            // What the process still held at its end is the rules' to judge
            // (no-growth, the out-of-memory rules): the child keeps records
            // alive on purpose. An error none of whose frames lies in the
            // library is not the library's: the tool's own, or the C
            // library's or the framework's (helgrind takes a lazily read
            // locale for a race, say).
            std::size_t not_its = 0;
            for (auto error : report.errors) {
                if (error.kind.rfind("Leak_", 0) == 0 || !touches(error, module)) {
                    ++not_its;
                } else if (found.first.empty()) {
                    for (auto& frame : error.stack) {
                        // Named as a crash's frames are.
                        frame.function = without_parameters(frame.function);
                    }
                    found.first = tool + ": " + one_line(error, module, symbolizer_for(module));
                }
            }
            found.errors += report.errors_seen - not_its;
        } catch (const Malformed_Xml& error) {
            note_problem(found, of + " is malformed: " + error.what());
        }
    }
}

/// What a loader that runs the tool under valgrind needs of the job's
/// files: valgrind and its tools, the tool and every object it loaded (an
/// SDK's framework may lie anywhere), and `folder` for valgrind's reports.
contain::landlock::Grants files_under_valgrind(const std::string& valgrind, const std::string& tool,
                                               const std::string& folder)
{
    contain::landlock::Grants files;
    files.read = {valgrind, tool};
    if (char* real = realpath(valgrind.c_str(), nullptr)) {
        const std::string program = real;
        std::free(real); // NOLINT(cppcoreguidelines-no-malloc): realpath's own
        const std::string prefix = program.substr(0, program.rfind("/bin/"));
        files.read.push_back(program);
        if (prefix != program) {
            files.read.push_back(prefix + "/lib/valgrind");
            files.read.push_back(prefix + "/libexec/valgrind");
        }
    }
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t /*size*/, void* data) {
            if (info->dlpi_name != nullptr && info->dlpi_name[0] == '/') {
                static_cast<std::vector<std::string>*>(data)->emplace_back(info->dlpi_name);
            }
            return 0;
        },
        &files.read);
    files.write = {folder};
    return files;
}

} // namespace

Rule_Needs needs_of(const std::string& rule)
{
    return {among(counting_rules, rule), among(threaded_rules, rule)};
}

Rule_Runs::Rule_Runs(std::string valgrind, std::string tool, const std::string& rule)
    : valgrind_(std::move(valgrind)), tool_(std::move(tool)), runs_(runs_for(needs_of(rule)))
{
    const char* temporary = std::getenv("TMPDIR");
    std::string pattern =
        std::string(temporary != nullptr && *temporary == '/' ? temporary : "/tmp") +
        "/handler-inspect-memcheck.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for valgrind's reports in " +
                                 pattern.substr(0, pattern.rfind('/')) + ": " +
                                 std::strerror(errno));
    }
    folder_ = pattern;
    contain::grant_files(files_under_valgrind(valgrind_, tool_, folder_));
}

Rule_Runs::~Rule_Runs()
{
    contain::revoke_files({{}, {folder_}});
    if (DIR* dir = opendir(folder_.c_str())) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                unlinkat(dirfd(dir), name.c_str(), 0);
            }
        }
        closedir(dir);
    }
    rmdir(folder_.c_str());
}

Work Rule_Runs::work(const Child_Task& task) const
{
    const auto& sequences = task.sequences;
    char soak[32];
    std::snprintf(soak, sizeof soak, "%.17g", sequences.soak_seconds);
    // After the report's descriptor, whose number is the loader's.
    const std::vector<std::string> words = {
        task.library, task.factory, task.rule, word_of(sequences.seed), word_of(sequences.calls),
        soak};
    return [runs = runs_, valgrind = valgrind_, tool = tool_, folder = folder_,
            words](const Channel& channel) {
        for (std::size_t i = 0; i < runs.size(); ++i) {
            // An earlier run reports through the loader, which passes it on
            // and sees whether the rule failed there.
            const bool last = i + 1 == runs.size();
            int relay[2] = {-1, -1};
            if (!last && pipe2(relay, O_CLOEXEC) != 0) {
                break;
            }
            const int report = last ? channel.fd() : relay[1];
            fcntl(report, F_SETFD, 0); // the child mode reports on it
            const std::string prefix = folder + "/" + runs[i].tool;
            std::vector<std::string> program = {tool, child_mode, std::to_string(report), prefix};
            program.insert(program.end(), words.begin(), words.end());
            std::vector<std::string> line = command(runs[i], valgrind, prefix, program);
            std::vector<char*> argv;
            argv.reserve(line.size() + 1);
            // cppcheck-suppress constVariableReference ; execv takes char*, as data() gives it
            for (auto& word : line) {
                argv.push_back(word.data());
            }
            argv.push_back(nullptr);
            if (last) {
                execv(argv[0], argv.data());
                break;
            }
            const pid_t run = fork();
            if (run == 0) {
                execv(argv[0], argv.data());
                _exit(127);
            }
            close(relay[1]);
            const bool failed = run > 0 && passed_on_failure(relay[0], channel.fd());
            close(relay[0]);
            int status = 0;
            while (run > 0 && waitpid(run, &status, 0) < 0 && errno == EINTR) {
            }
            if (run < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                contain::end_as(run < 0 ? W_EXITCODE(127, 0) : status);
            }
            if (failed) {
                return; // the tool takes the last report: this run's FAIL
            }
        }
        const std::string why = "cannot run " + valgrind + ": " + std::strerror(errno);
        channel.report(compact({{"result", "FAIL"}, {"why", why}, {"type", ""}}));
    };
}

double Rule_Runs::seconds(double seconds) const
{
    return seconds * slowdown * static_cast<double>(runs_.size());
}

Judgement Rule_Runs::judge(Judgement own, const std::string& library) const
{
    return judge_runs(std::move(own), runs_, folder_, library);
}

Judgement judge_runs(Judgement own, const std::vector<Valgrind_Run>& runs,
                     const std::string& folder, const std::string& library)
{
    const std::string module = resolved(library);
    Findings found;
    for (const auto& run : runs) {
        read_run(folder, run.tool, module, found);
    }
    if (found.errors > 0) {
        std::string why = found.first;
        if (found.errors > 1) {
            why += "; " + std::to_string(found.errors - 1) +
                   (found.errors == 2 ? " more error" : " more errors");
        }
        if (own.result == Result::fail) {
            why += "; besides, " + own.why;
        }
        own.result = Result::fail;
        own.why = why;
        return own;
    }
    if (!found.problem.empty() && own.result != Result::fail) {
        own.result = Result::fail;
        own.why = found.problem;
        return own;
    }
    if (own.result == Result::pass) {
        for (const auto& run : runs) {
            if (!run.missed.empty()) {
                own.why += (own.why.empty() ? "not seen under " : "; not seen under ") + run.tool +
                           ": " + run.missed;
            }
        }
    }
    return own;
}

std::string tool_path()
{
    char path[PATH_MAX];
    const ssize_t size = readlink("/proc/self/exe", path, sizeof path - 1);
    return size > 0 ? std::string(path, static_cast<std::size_t>(size)) : std::string();
}

int child_main(const std::vector<std::string>& arguments)
{
    // FD PREFIX LIBRARY FACTORY RULE SEED CALLS SOAK, as Rule_Runs::work gives them.
    const auto number = [](const std::string& word) {
        char* end = nullptr;
        errno = 0;
        const unsigned long long value = std::strtoull(word.c_str(), &end, 10);
        return word.empty() || *end != '\0' || errno != 0 ? std::optional<unsigned long long>()
                                                          : std::optional(value);
    };
    const auto fd = arguments.empty() ? std::nullopt : number(arguments[0]);
    if (arguments.size() != 8 || !fd || *fd < 3 || *fd > INT_MAX ||
        fcntl(static_cast<int>(*fd), F_GETFD) < 0) {
        std::fprintf(stderr, "handler-inspect: %s is for the tool's own children\n", child_mode);
        return 2;
    }
    const int channel = static_cast<int>(*fd);
    fcntl(channel, F_SETFD, FD_CLOEXEC); // a program the library runs has no report to forge
    Child_Task task{arguments[2], arguments[3], arguments[4], {}};
    if (const auto seed = number(arguments[5])) {
        task.sequences.seed = *seed;
    }
    if (const auto calls = number(arguments[6])) {
        task.sequences.calls = static_cast<long>(std::min<unsigned long long>(*calls, LONG_MAX));
    }
    task.sequences.soak_seconds = std::strtod(arguments[7].c_str(), nullptr);
    run_child_task(task, Channel(channel));
    write_modules(arguments[1] + "." + std::to_string(getpid()) + ".modules");
    std::fflush(stdout);
    std::fflush(stderr);
    return 0;
}

} // namespace handler_inspect::memcheck
