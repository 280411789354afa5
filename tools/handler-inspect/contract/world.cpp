/*
 * Runs drawn steps against a handler library reached through Library_Access and judges each call
 * with the check functions. learn goes first: it probes a lone handler in this process and learns
 * the other operations' lone answers in forked children, which send them back over a pipe, and
 * these answers become the reference each later call must match. run then carries out one step on
 * the World's state, which is four handler slots, three table slots, the records the agent holds,
 * and the objects given to recent calls, and ends each step with after_step's checks. finish
 * destroys what remains and checks that every record is released. describe turns a step into the
 * text a report shows.
 */
#include "contract/world.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <thread>
#include <utility>

#include "alloc_hooks.h"
#include "clock_hooks.h"
#include "thrown.h"
#include "write_all.h"
#ifdef HANDLER_INSPECT_STAND_IN
#include "agent/testing/framework_hooks.h"
#endif

namespace handler_inspect::contract {

namespace {

using Kind = Step::Kind;
using json_spirit::Object;
using json_spirit::Value;

std::string quoted(const std::string& text)
{
    return "\"" + text + "\"";
}

/// Disarms an armed allocation failure when it goes out of scope.
struct Disarmed {
    Disarmed() = default;
    Disarmed(const Disarmed&) = delete;
    Disarmed& operator=(const Disarmed&) = delete;
    ~Disarmed() { alloc_hooks::disarm(); }
};

/// Runs `call`, which returns the answer's text, and gives the answer.
template <class Call>
Answer answer_of(Call&& call)
{
    // Any exception is caught and turned into an answer with threw set and the text
    // thrown_exception gives, so throwing and returning compare alike against the learnt answers.
    try {
        return {false, call()};
    } catch (...) {
        return {true, thrown_exception()};
    }
}

/// Each thread of a step that calls at once pauses at every this many
/// allocations it makes, so that the other threads' calls fall between two
/// steps of its own: a handler that frees what another still reads, or
/// shares a buffer unlocked, is met on nearly every run, not one in many.
constexpr unsigned pause_every = 16;

/// The exterminator a slot holds before the factory stores its own: the
/// agent's, from another library. The factory must never call it.
bool earlier_exterminator_called = false;
// Only records that it ran; make resets the flag before each factory call and reads it after.
void earlier_exterminator(void* /*handler*/)
{
    earlier_exterminator_called = true;
}

// ---- The arguments of each variant ----

constexpr const char* other_name = "handler-inspect: no such instance";
// get_state picks one by its variant modulo 4 through variant_of: variant 26 gives entry 2, "x".
constexpr std::array<const char*, 4> earlier_states = {
    "", "earlier content, longer than a short string's own buffer", "x", "disabled"};

/// The choice of a variant: variants wrap around.
template <class T, std::size_t N>
const T& variant_of(const std::array<T, N>& choices, int variant)
{
    // A negative variant becomes a large size_t before the modulo, so it still lands inside the
    // array.
    return choices.at(static_cast<std::size_t>(variant) % N);
}
// The non-const overload lets handlers_ and tables_ be picked and changed through the same
// wrap-around.
template <class T, std::size_t N>
T& variant_of(std::array<T, N>& choices, int variant)
{
    return choices.at(static_cast<std::size_t>(variant) % N);
}

// name is a name variant for name_of, and options picks both the object logon_object builds and
// the text logon_key shows for it.
struct Logon_Arguments {
    const char* user;
    const char* password;
    int name;
    int options; ///< 0: null, 1: an empty object, 2: an object with a member
};
// Six entries, one for each of the steps' logon variants. Entry 2, for example, names variant 5
// (another instance's name) and passes an object holding a member.
constexpr std::array<Logon_Arguments, 6> logon_arguments = {{
    {nullptr, nullptr, 0, 0},
    {"handler-inspect", "secret", 1, 0},
    {"user", "password", 5, 2},
    {nullptr, nullptr, 4, 1},
    {"admin", "", 2, 2},
    {"user", "password", 0, 0},
}};

// options picks both update_object's object and update_key's text, so the two must stay in step.
struct Update_Arguments {
    const char* user;
    const char* password;
    int name;
    int options; ///< 0: empty, 1: a trace and the handler's own option, 2: another
};
constexpr std::array<Update_Arguments, 3> update_arguments = {
    {{nullptr, nullptr, 1, 0}, {"user", "password", 5, 1}, {nullptr, nullptr, 0, 2}}};

// Any variant other than 1 or 2 gives an empty object, which is what update_key shows as "{}" for
// variant 0.
Object update_object(int variant)
{
    Object options;
    if (variant == 1) {
        options["handler_inspect_option"] = Value("trace");
        options["is_proxy"] = Value(false);
    } else if (variant == 2) {
        options["timeout"] = Value(30);
    }
    return options;
}

// Variants 0 and 1 both give an empty object; callers pass null for variant 0, so only variant 1
// reaches the handler as an empty object.
Object logon_object(int variant)
{
    Object options;
    if (variant == 2) {
        options["handler_inspect"] = Value("logon");
    }
    return options;
}

// Gives the text "null" for a null pointer and nullptr for any other text, which argument tests to
// choose between the two renderings.
const char* text_or_null(const char* text)
{
    return text == nullptr ? "null" : nullptr;
}

// A null argument shows as null and any other as a quoted string, so "" and null stay apart in a
// key.
std::string argument(const char* text)
{
    return text_or_null(text) != nullptr ? "null" : quoted(text);
}

// The key both learns and looks up a logon answer: learn_logons and call_step build it the same
// way, so a call finds the answer its lone call gave.
std::string logon_key(const Reference& reference, int variant)
{
    const Logon_Arguments& arguments = variant_of(logon_arguments, variant);
    const std::array<const char*, 3> options = {"null", "{}", R"({"handler_inspect": "logon"})"};
    return "logon(" + name_text(name_of(reference, arguments.name)) + ", " +
           argument(arguments.user) + ", " + argument(arguments.password) + ", " +
           variant_of(options, arguments.options) + ")";
}

std::string update_key(const Reference& reference, int variant)
{
    const Update_Arguments& arguments = variant_of(update_arguments, variant);
    const std::array<const char*, 3> options = {
        "{}", R"({"handler_inspect_option": "trace", "is_proxy": false})", R"({"timeout": 30})"};
    return "update_options(" + name_text(name_of(reference, arguments.name)) + ", " +
           argument(arguments.user) + ", " + argument(arguments.password) + ", " +
           variant_of(options, arguments.options) + ")";
}

// Even variants call init with no arguments, odd ones with two; call_step uses the same parity.
std::string init_key(int variant)
{
    return variant % 2 == 0 ? "init(0, null)" : R"(init(2, {"agent", "--verbose"}))";
}

// Variant 1 fills the map with every learnt instance and one unknown name, each holding "earlier
// text". Variant 2 holds "" and name_of's variant 1 (the first key, or a placeholder when none
// were learnt), each holding "". Variant 0 is an empty map.
States states_of(const Reference& reference, int variant)
{
    States states;
    if (variant % 3 == 1) {
        for (const auto& key : reference.keys()) {
            states[key] = "earlier text";
        }
        states[other_name] = "earlier text";
    } else if (variant % 3 == 2) {
        states[""] = "";
        states[name_of(reference, 1).value_or("")] = "";
    }
    return states;
}

// The three texts follow states_of's three variants and serve as the answers' keys.
std::string states_key(int variant)
{
    const std::array shown = {
        "get_states(an empty map)",
        R"(get_states(every instance and another, each holding "earlier text"))",
        R"(get_states("" and the first instance, each holding ""))"};
    return variant_of(shown, variant);
}

// The six texts follow plant's six kinds of content, chosen by the same variant modulo 6.
std::string table_shown(int variant)
{
    const std::array shown = {
        "an empty table",
        "a table with two records of another type",
        "a table with a record of the handler's type under another name beside each of its own",
        "a table with a stale record of another type under each of the handler's own keys",
        "a table with a copy of a lone probe's record under each of the handler's own keys",
        ("a table with records of another type, the handler's type under other names, and "
         "copies under its own keys"),
    };
    return variant_of(shown, variant);
}

// Variant 0 gives &slot with EDOM, 1 a slot holding earlier_exterminator with ERANGE, 2 no slot
// with EILSEQ, and 3 &slot with errno cleared, matching make and errno_of_slot.
std::string slot_shown(int variant)
{
    const std::array shown = {"&slot, errno EDOM",
                              "&slot holding another exterminator, errno ERANGE",
                              "null, errno EILSEQ", "&slot, errno 0"};
    return variant_of(shown, variant);
}

// Gives the errno a factory or exterminator call finds set before it runs, by the same four
// variants as slot_shown.
int errno_of_slot(int variant)
{
    const std::array<int, 4> values = {EDOM, ERANGE, EILSEQ, 0};
    return variant_of(values, variant);
}

// Matches seconds_of_duration: 3601 seconds is 1 h 1 s and 86401 seconds is 1 day 1 s.
std::string duration_shown(int variant)
{
    const std::array shown = {"2 s", "61 s", "1 h 1 s", "1 day 1 s", "400 days"};
    return variant_of(shown, variant);
}

/// The first of `found` that holds a finding, told with `context`.
Finding first_of(const std::vector<Finding>& found, const std::string& context)
{
    // found has one entry per thread or part, most of them empty; the first filled one is copied
    // so the context can be appended.
    const auto first = std::find_if(found.begin(), found.end(),
                                    [](const Finding& finding) { return finding.has_value(); });
    if (first == found.end()) {
        return {};
    }
    Finding told = *first;
    told->message += context;
    return told;
}

// Table, clock and compound kinds have no operation of their own and fall to probe_instances with
// the probes.
Operation operation_of(Kind kind)
{
    switch (kind) {
    case Kind::make:
    case Kind::make_out_of_memory:
    case Kind::make_refused: return Operation::factory;
    case Kind::destroy:
    case Kind::exterminator_null: return Operation::exterminator;
    case Kind::get_state: return Operation::get_state;
    case Kind::logon: return Operation::logon;
    case Kind::get_states: return Operation::get_states;
    case Kind::logoff: return Operation::logoff;
    case Kind::init: return Operation::init;
    case Kind::fini: return Operation::fini;
    case Kind::update_options: return Operation::update_options;
    default: return Operation::probe_instances;
    }
}

/// How many values `object` holds, at every depth: what copying and
/// comparing it costs.
long values_in(const Object& object)
{
    // Walks objects and arrays with explicit stacks instead of recursion, counting every value,
    // containers included, but not the top object. For example, {"a": 1, "b": {"c": [2, 3]}}
    // counts a, b, c, 2 and 3, giving 5.
    long count = 0;
    std::vector<const Object*> objects = {&object};
    std::vector<const json_spirit::Array*> arrays;
    const auto take = [&](const Value& value) {
        ++count;
        if (value.type() == json_spirit::obj_type) {
            objects.push_back(&value.get_obj());
        } else if (value.type() == json_spirit::array_type) {
            arrays.push_back(&value.get_array());
        }
    };
    while (!objects.empty() || !arrays.empty()) {
        // Objects are drained before arrays; only the total matters, not the order.
        if (!objects.empty()) {
            const Object* next = objects.back();
            objects.pop_back();
            for (const auto& [key, value] : *next) {
                take(value);
            }
        } else {
            const json_spirit::Array* next = arrays.back();
            arrays.pop_back();
            for (const auto& value : *next) {
                take(value);
            }
        }
    }
    return count;
}

/// How many descriptors the process has open, or 0 where /proc does not say.
long open_descriptors()
{
    // The count includes the "." and ".." entries and the descriptor the listing itself holds, so
    // only differences between two calls mean anything, as in life.
    DIR* folder = opendir("/proc/self/fd");
    if (folder == nullptr) {
        return 0;
    }
    long count = 0;
    while (readdir(folder) != nullptr) {
        ++count;
    }
    closedir(folder);
    return count;
}

/// The process as a handler may not change it.
Process_State process_state()
{
    Process_State state;
    // The "e" mode opens the file close-on-exec, so no process the library starts inherits it.
    if (std::FILE* status = std::fopen("/proc/self/status", "re")) {
        std::array<char, 256> line{};
        while (std::fgets(line.data(), static_cast<int>(line.size()), status) != nullptr) {
            const std::string text = line.data();
            const std::size_t colon = text.find(':');
            if (colon == std::string::npos) {
                continue;
            }
            const std::string field = text.substr(0, colon);
            // Values are kept as their raw text after the colon, whitespace and all, and compared
            // with earlier snapshots text for text.
            const std::string value = text.substr(colon + 1);
            if (field == "Threads") {
                state.threads = std::strtol(value.c_str(), nullptr, 10);
            } else if (field == "Umask") {
                state.umask = value;
            } else if (field == "SigIgn") {
                state.signals_ignored = value;
            } else if (field == "SigCgt") {
                state.signals_caught = value;
            } else if (field == "SigBlk") {
                state.signals_blocked = value;
            }
        }
        std::fclose(status);
    }
    std::array<char, 4096> directory{};
    if (getcwd(directory.data(), directory.size()) != nullptr) {
        state.directory = directory.data();
    }
    // The whole environment joined with newlines, so any variable set, removed or changed shows as
    // a different string.
    for (char** variable = environ; variable != nullptr && *variable != nullptr; ++variable) {
        state.environment.append(*variable).push_back('\n');
    }
    // A null locale argument only queries the current locale and leaves it as it is.
    const char* locale = std::setlocale(LC_ALL, nullptr);
    state.locale = locale == nullptr ? "" : locale;
    return state;
}

/// The process's state once threads that were joined have left it: the
/// kernel counts a thread until it is reaped, a moment after a join returns.
/// Waits at most about a tenth of a second for the count to fall to
/// `before`'s; a thread that still runs is counted all the same.
Process_State settled_process_state(const Process_State& before)
{
    Process_State state = process_state();
    // At most 100 waits of a millisecond each.
    for (int wait = 0; wait < 100 && state.threads > before.threads; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state = process_state();
    }
    return state;
}

std::string handler_shown(int slot)
{
    // Slot 0 shows as h1.
    return "h" + std::to_string(slot + 1);
}

std::string table_name(int slot)
{
    return "T" + std::to_string(slot + 1);
}

} // namespace

std::string signal_text(int signal)
{
    // Signals outside this list show as their number, as in "signal 7".
    const std::pair<int, const char*> names[] = {
        {SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"},   {SIGILL, "SIGILL"},
        {SIGFPE, "SIGFPE"},   {SIGKILL, "SIGKILL"}, {SIGTERM, "SIGTERM"}, {SIGTRAP, "SIGTRAP"},
        {SIGSYS, "SIGSYS"},   {SIGPIPE, "SIGPIPE"}, {SIGINT, "SIGINT"},   {SIGHUP, "SIGHUP"},
    };
    for (const auto& [number, name] : names) {
        if (number == signal) {
            return name;
        }
    }
    return "signal " + std::to_string(signal);
}

std::optional<std::string> name_of(const Reference& reference, int variant)
{
    const auto& keys = reference.keys();
    // Variant 0 gives no name, 1 to 3 a learnt key, 4 the empty name, and 5 a name no instance
    // has. With two keys, variant 3 gives keys[2 % 2], the first key; with no keys, 1 to 3 all
    // give a fixed placeholder name.
    switch (variant % 6) {
    case 0: return std::nullopt;
    case 1:
    case 2:
    case 3:
        return keys.empty() ? std::string("handler-inspect: an instance")
                            : keys[static_cast<std::size_t>(variant % 6 - 1) % keys.size()];
    case 4: return std::string();
    default: return std::string(other_name);
    }
}

std::string name_text(const std::optional<std::string>& name)
{
    return name ? quoted(*name) : "null";
}

World::World(Library_Access library, const Features& features)
    : library_(std::move(library)), features_(features)
{
}

World::~World() = default;

// For example, with weight 256, a count of 300 becomes 300 * 64 / 256 = 75; the result is never
// below 1.
int World::scaled(int count) const
{
    // A handler with many records, or large ones, makes each repetition costly: fewer of them.
    return weight_ <= 64 ? count : static_cast<int>(std::max(1L, count * 64L / weight_));
}

void World::announce(Operation operation) const
{
    // The callback is optional; without it announcing does nothing.
    if (library_.announce) {
        library_.announce(operation);
    }
}

bool World::Given::unchanged() const
{
    // Each set pointer's object must still equal the copy taken right after the call; a field that
    // was never set passes.
    return (!text || *text == text_then) && (!states || *states == states_then) &&
           (!object || *object == object_then);
}

// ---- Learning the lone calls ----

Finding World::fresh(Lone& made)
{
    // Every library call, learnt or run, is announced and counted the same way.
    announce(Operation::factory);
    ++calls_;
    Factory_Result call;
    try {
        made.handler = library_.factory(&made.exterminator);
    } catch (...) {
        call.thrown = thrown_exception();
    }
    call.handler = made.handler;
    call.slot_after = made.exterminator;
    if (auto found = check_factory_handler(call)) {
        return found;
    }
    if (auto found = check_factory_slot(call)) {
        return found;
    }
    // Kept so that a handler made without an exterminator slot, and exterminator(null) with no
    // live handler, still have an exterminator to call.
    reference_exterminator_ = made.exterminator;
    return {};
}

void World::done(Lone& made)
{
    announce(Operation::exterminator);
    ++calls_;
    // Runs outside any try block; a throw here leaves learn through the exception.
    made.exterminator(made.handler);
    made.handler = nullptr;
}

Finding World::learn()
{
    // The C library takes two signals of its own at the first thread: once
    // a thread has come and gone, the process is as the steps will find it.
    std::thread([] {}).join();
    process_ = process_state();
    const Instance blank;
    reference_.blank = blank;
    // Records begin with the blank instance's fields until a seed step sets others.
    given_ = {blank.uuid, blank.options, blank.logon_options};
    // The probe first, here: the other calls name its instances. Its handler
    // lives on until every answer is learnt, so that no lone answer comes
    // after a handler's end. Then each other operation on a fresh handler in
    // a fresh process, so that what one leaves behind changes no other's
    // lone answer.
    Lone prober;
    if (auto found = fresh(prober)) {
        return found;
    }
    if (auto found = learn_probe(prober.handler)) {
        return found;
    }
    // Each operation with the number of variants to learn; in a child, learn_part runs get_state
    // over six name variants and logon over its own table whatever the count says.
    const std::vector<std::pair<Kind, int>> parts = {
        {Kind::get_state, 6}, {Kind::logon, static_cast<int>(logon_arguments.size())},
        {Kind::init, 2},      {Kind::fini, 1},
        {Kind::logoff, 6},    {Kind::update_options, static_cast<int>(update_arguments.size())},
        {Kind::get_states, 3}};
    for (const auto& [kind, variants] : parts) {
        // Each kind runs in its own fork, so a crash or exit in the library ends only that child
        // and comes back as a finding here.
        if (auto found = learn_apart(kind, variants)) {
            return found;
        }
    }
    // The probe's handler dies only after every fork is done; each child holds its own copy of it
    // and ends without destroying it.
    done(prober);
    return check_process_unchanged(process_, settled_process_state(process_));
}

/// Learns the answers of `kind`'s `variants` on a fresh handler in a fork,
/// which sends them back through a pipe: what each answered, then what it
/// found wrong, if anything.
namespace {

/// What a fork that learnt lone answers sends back: each answer's key,
/// whether it threw and its text, then the check and message of what it
/// found wrong ("" for nothing) and the calls it made, each field a length
/// and its bytes.
void append_field(std::string& sent, const std::string& text)
{
    // Four bytes of length in this machine's byte order, then the bytes; parent and child are the
    // same program, so they agree.
    const auto length = static_cast<std::uint32_t>(text.size());
    sent.append(reinterpret_cast<const char*>(&length), sizeof length).append(text);
}

std::vector<std::string> fields_of(const std::string& received)
{
    std::vector<std::string> fields;
    // Stops once fewer than four bytes remain, and substr trims a length that runs past the end,
    // so a message cut short still splits into fields.
    for (std::size_t at = 0; at + sizeof(std::uint32_t) <= received.size();) {
        std::uint32_t length = 0;
        std::memcpy(&length, received.data() + at, sizeof length);
        at += sizeof length;
        fields.push_back(received.substr(at, length));
        at += length;
    }
    return fields;
}

std::string read_all(int fd)
{
    std::string received;
    std::array<char, 65536> buffer{};
    for (;;) {
        // Reads until end of file, which comes once every write end is closed, retrying reads that
        // a signal interrupts.
        const ssize_t got = read(fd, buffer.data(), buffer.size());
        if (got > 0) {
            received.append(buffer.data(), static_cast<std::size_t>(got));
        } else if (got == 0 || errno != EINTR) {
            return received;
        }
    }
}

/// How a fork that sent nothing whole ended.
Violation ending_of(int status)
{
    // A process that neither exited nor was killed by a signal shows exit status -1.
    if (WIFSIGNALED(status)) {
        return {"crash." + signal_text(WTERMSIG(status)),
                "the library crashed with " + signal_text(WTERMSIG(status))};
    }
    return {"exit", "the library ended the process (exit status " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")"};
}

} // namespace

/// Learns the answers of `kind`'s `variants` on a fresh handler in a fork,
/// which sends them back through a pipe.
Finding World::learn_apart(Kind kind, int variants)
{
    std::array<int, 2> ends{};
    // Close-on-exec keeps both ends out of any program the library starts, which would otherwise
    // hold the write end and delay the end of file.
    if (pipe2(ends.data(), O_CLOEXEC) != 0) {
        return Violation{"sequences.run", "cannot make a pipe for the lone calls"};
    }
    // A failed fork returns -1, so no child writes; the parent reads nothing and reports the
    // failure through ending_of.
    const pid_t child = fork();
    if (child == 0) {
        close(ends[0]);
        // A snapshot of what the parent already knew, so the child sends back only answers it
        // learnt itself.
        const std::map<std::string, Answer> before = reference_.answers;
        Lone made;
        Finding found = fresh(made);
        if (!found) {
            found = learn_part(kind, variants, made.handler);
        }
        if (!found) {
            done(made);
            // Checks the process state only when the calls and the exterminator all passed,
            // against the snapshot the fork copied from the parent.
            found = check_process_unchanged(process_, settled_process_state(process_));
        }
        std::string sent;
        for (const auto& [key, answer] : reference_.answers) {
            if (before.count(key) == 0) {
                append_field(sent, key);
                append_field(sent, answer.threw ? "1" : "0");
                append_field(sent, answer.text);
            }
        }
        // Three trailing fields always follow the answers: check, message and call count. A whole
        // message therefore always holds a multiple of three fields, at least three.
        append_field(sent, found ? found->check : "");
        append_field(sent, found ? found->message : "");
        append_field(sent, std::to_string(calls_.load()));
        write_all(ends[1], sent);
        // _exit skips the exit handlers and static destructors of the process the fork copied,
        // which belong to the parent.
        _exit(0);
    }
    // The parent's copy of the write end must close, or read_all would never see end of file.
    close(ends[1]);
    const std::vector<std::string> fields = fields_of(read_all(ends[0]));
    close(ends[0]);
    int status = 0;
    // Retries the wait while a signal interrupts it.
    while (child > 0 && waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child that crashed, exited otherwise than with 0, or sent fields that are not whole
    // triples is reported by how it ended.
    if (child < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || fields.size() < 3 ||
        fields.size() % 3 != 0) {
        return ending_of(status);
    }
    // Stops before the last triple, which is the trailer, not an answer.
    for (std::size_t i = 0; i + 3 < fields.size(); i += 3) {
        reference_.answers.emplace(fields[i], Answer{fields[i + 1] == "1", fields[i + 2]});
    }
    // The child's count began from the parent's, since fork copied calls_, so it replaces the
    // parent's count rather than adding to it.
    calls_ = std::strtol(fields.back().c_str(), nullptr, 10);
    // An empty check name means the child found nothing.
    if (!fields[fields.size() - 3].empty()) {
        return Violation{fields[fields.size() - 3], fields[fields.size() - 2]};
    }
    return {};
}

Finding World::learn_probe(Instance_Handler* handler)
{
    const char* type_name = nullptr;
#ifdef HANDLER_INSPECT_STAND_IN
    type_name = handler->type_name();
#endif
    announce(Operation::probe_instances);
    ++calls_;
    Table lone;
    // The lone probe runs on an empty table, so every record in it came from the handler.
    reference_.probe = answer_of([&] { return std::to_string(handler->probe_instances(lone)); });
    if (auto found = check_lone_probe(lone, reference_.probe)) {
        return found;
    }
    for (const auto& [key, record] : lone) {
        // Each record becomes part of the reference, and the first one visited gives the handler's
        // type.
        reference_.add_record(key, *record);
        if (reference_.type.empty()) {
            reference_.type = record->type;
        }
        // Each record weighs 1 plus the values in its options, and each logon option 1 plus its
        // values. A record with options {"a": 1} and one logon option {"by": "x"} weighs 2 + 2 =
        // 4.
        weight_ += 1 + values_in(record->options);
        for (const auto& [logon, object] : record->logon_options) {
            weight_ += 1 + values_in(object);
        }
    }
    reference_.answers["probe_instances"] = reference_.probe;
    return check_reference_records(reference_, type_name);
}

Finding World::learn_states(Instance_Handler* handler)
{
    // All six name variants, each called with an empty string. The key leaves out the earlier
    // string, so a later call with any earlier string is compared with this answer.
    for (int variant = 0; variant < 6; ++variant) {
        const auto name = name_of(reference_, variant);
        std::string state;
        const std::string* returned = nullptr;
        announce(Operation::get_state);
        ++calls_;
        const Answer answer = answer_of([&] {
            returned = &handler->get_state(name ? name->c_str() : nullptr, state);
            return quoted(state);
        });
        if (!answer.threw) {
            // get_state must return the very string it was given; a returned reference to another
            // string is a finding.
            if (auto found = check_get_state_same_string(returned, &state)) {
                return found;
            }
        }
        // emplace keeps the first answer when two variants give the same name, as name variants 1
        // to 3 do when only one key was learnt.
        reference_.answers.emplace("get_state(" + name_text(name) + ")", answer);
    }
    return {};
}

Finding World::learn_logons(Instance_Handler* handler)
{
    for (int variant = 0; variant < static_cast<int>(logon_arguments.size()); ++variant) {
        const std::string key = logon_key(reference_, variant);
        // A key already known is not called again, so each key's answer comes from one lone call.
        if (reference_.answers.count(key) != 0) {
            continue;
        }
        const Logon_Arguments& arguments = variant_of(logon_arguments, variant);
        const auto name = name_of(reference_, arguments.name);
        const Object options = logon_object(arguments.options);
        announce(Operation::logon);
        ++calls_;
        const Answer answer = answer_of([&] {
            return std::to_string(handler->logon(name ? name->c_str() : nullptr, arguments.user,
                                                 arguments.password,
                                                 arguments.options == 0 ? nullptr : &options));
        });
        // A logon that did not throw must give the value check_logon_zero wants; the check runs
        // before the answer is kept.
        if (auto found = check_logon_zero(key, answer)) {
            return found;
        }
        reference_.answers.emplace(key, answer);
    }
    return {};
}

Finding World::learn_part(Kind kind, int variants, Instance_Handler* handler)
{
    if (kind == Kind::get_state) {
        return learn_states(handler);
    }
    if (kind == Kind::logon) {
        return learn_logons(handler);
    }
    // These remaining kinds take no table; the empty one only fills call_step's argument.
    const Table none;
    for (int variant = 0; variant < variants; ++variant) {
        Step step;
        step.kind = kind;
        step.variant = static_cast<std::uint16_t>(variant);
        announce(operation_of(kind));
        // call_step records each answer the first time its key appears, so on this fresh handler
        // it learns instead of comparing.
        if (auto found = call_step(step, handler, none)) {
            return found;
        }
    }
    return {};
}

// ---- The calls ----

/// One call of a handler's operation, checked; `table_in` is what a probe
/// works on a copy of. Makes no change to the world, so that it may run on
/// several threads at once.
// NOLINTNEXTLINE(readability-function-cognitive-complexity): one case per operation
Finding World::call_step(const Step& step, Instance_Handler* handler, const Table& table_in,
                         Kept_Given* keep)
{
    // What a call is given lives on the heap, where a handler that holds on
    // to it finds it after the call, among the objects `keep` keeps a while.
    const auto kept = [keep](Given&& given) {
        // Keeps at most the eight newest given objects alive on the heap, the oldest dropped
        // first; after_step checks each of them is unchanged. Without keep, the object dies when
        // the step's case ends.
        if (keep != nullptr) {
            keep->push_back(std::move(given));
            if (keep->size() > 8) {
                keep->pop_front();
            }
        }
    };
    // Counted before the call, so a call that throws or finds something still counts.
    calls_ += calls_of(step);
    switch (step.kind) {
    case Kind::probe_aside: {
        // The probe works on a copy, so the agent's table is never changed; probe_into with keep
        // false then drops the copy's new records.
        Table scratch = table_in;
        return probe_into(handler, scratch, {}, false);
    }
    case Kind::get_state: {
        // The name comes from the variant divided by 8 and the earlier string from the variant
        // modulo 4 through variant_of.
        const auto name = name_of(reference_, step.variant / 8);
        const std::string earlier = variant_of(earlier_states, step.variant);
        const std::string key = "get_state(" + name_text(name) + ")";
        // The string lives on the heap so that it can outlive the call as a kept object.
        auto given = std::make_unique<std::string>(earlier);
        std::string& state = *given;
        const std::string* returned = nullptr;
        const Answer answer = answer_of([&] {
            returned = &handler->get_state(name ? name->c_str() : nullptr, state);
            return quoted(state);
        });
        // The checks only apply when get_state returned; a thrown answer is judged by
        // check_same_answer alone.
        if (!answer.threw) {
            if (auto found = check_get_state_same_string(returned, &state)) {
                return found;
            }
            if (auto found = check_get_state_replaced(reference_, key, state, earlier)) {
                return found;
            }
        }
        Given keeping;
        keeping.shown = "the string given to " + key;
        keeping.text_then = state;
        keeping.text = std::move(given);
        kept(std::move(keeping));
        return check_same_answer(reference_, key, answer);
    }
    case Kind::logon: {
        const Logon_Arguments& arguments = variant_of(logon_arguments, step.variant);
        const auto name = name_of(reference_, arguments.name);
        // Not const: a handler that writes through the pointer to const
        // must be seen doing it, not be taken to have left it alone.
        auto given = std::make_unique<Object>(logon_object(arguments.options));
        Object& options = *given;
        const std::string key = logon_key(reference_, step.variant);
        const Answer answer = answer_of([&] {
            return std::to_string(handler->logon(name ? name->c_str() : nullptr, arguments.user,
                                                 arguments.password,
                                                 arguments.options == 0 ? nullptr : &options));
        });
        if (auto found = check_logon_zero(key, answer)) {
            return found;
        }
        // The options are compared with a freshly built object of the same variant, so any change
        // the handler made is seen.
        if (auto found = check_logon_kept_options(key, logon_object(arguments.options), options)) {
            return found;
        }
        Given keeping;
        keeping.shown = "the options given to " + key;
        keeping.object_then = options;
        keeping.object = std::move(given);
        kept(std::move(keeping));
        return check_same_answer(reference_, key, answer);
    }
    case Kind::get_states: {
        const States before = states_of(reference_, step.variant);
        auto given = std::make_unique<States>(before);
        States& states = *given;
        const std::string key = states_key(step.variant);
        const Answer answer =
            answer_of([&] { return std::to_string(handler->get_states(states)); });
        if (auto found = check_get_states_filled(reference_, before, states, answer)) {
            return found;
        }
        Given keeping;
        keeping.shown = "the map given to " + key;
        keeping.states_then = states;
        keeping.states = std::move(given);
        kept(std::move(keeping));
        reference_.answers.emplace(key, answer); // learnt on the lone handler; kept after
        return check_same_answer(reference_, key, answer);
    }
    case Kind::logoff: {
        const auto name = name_of(reference_, step.variant);
        const std::string key = "logoff(" + name_text(name) + ")";
        const Answer answer = answer_of(
            [&] { return std::to_string(handler->logoff(name ? name->c_str() : nullptr)); });
        reference_.answers.emplace(key, answer); // learnt on the lone handler; kept after
        return check_same_answer(reference_, key, answer);
    }
    case Kind::init: {
        std::string agent = "agent";
        std::string verbose = "--verbose";
        // init takes mutable strings, so the arguments point into local std::strings; the array
        // ends with a null pointer after the two arguments.
        char* argv[] = {agent.data(), verbose.data(), nullptr};
        const bool with_arguments = step.variant % 2 == 1;
        const std::string key = init_key(step.variant);
        const Answer answer = answer_of([&] {
            return std::to_string(with_arguments ? handler->init(2, argv)
                                                 : handler->init(0, nullptr));
        });
        reference_.answers.emplace(key, answer); // learnt on the lone handler; kept after
        return check_same_answer(reference_, key, answer);
    }
    case Kind::fini: {
        const Answer answer = answer_of([&] { return std::to_string(handler->fini()); });
        reference_.answers.emplace("fini()", answer); // learnt on the lone handler; kept after
        return check_same_answer(reference_, "fini()", answer);
    }
    case Kind::update_options: {
        const Update_Arguments& arguments = variant_of(update_arguments, step.variant);
        const auto name = name_of(reference_, arguments.name);
        auto given = std::make_unique<Object>(update_object(arguments.options));
        Object& options = *given;
        const std::string key = update_key(reference_, step.variant);
        const Answer answer = answer_of([&] {
            return std::to_string(handler->update_options(
                name ? name->c_str() : nullptr, arguments.user, arguments.password, options));
        });
        Given keeping;
        keeping.shown = "the options given to " + key;
        keeping.object_then = options; // what the call made of them is its affair
        keeping.object = std::move(given);
        kept(std::move(keeping));
        reference_.answers.emplace(key, answer); // learnt on the lone handler; kept after
        return check_same_answer(reference_, key, answer);
    }
    // Probes into the agent's own table and compound kinds are run by World::run, not here; their
    // cost is still counted above.
    default: return {};
    }
}

Finding World::probe_into(Instance_Handler* handler, Table& table,
                          const std::set<const Instance*>& elsewhere, bool keep)
{
    // A copy of the table as given, so judge_probe can compare before and after.
    Table before = table;
    const Answer answer =
        answer_of([&] { return std::to_string(handler->probe_instances(table)); });
    return probed(before, table, answer, elsewhere, keep);
}

/// Judges what a probe did to `table`, which held `before`; unless `keep`,
/// then drops the table, whose fresh records must go with it.
Finding World::probed(Table& before, Table& table, const Answer& answer,
                      const std::set<const Instance*>& elsewhere, bool keep)
{
    // For example, weight 40 adds 10 calls to every probe.
    calls_ += weight_ / 4; // making and checking many records, or large ones, costs too
    if (auto found = check_same_answer(reference_, "probe_instances", answer)) {
        return found;
    }
    // given_ holds the fields the record constructor was last seeded to give, which judge_probe
    // expects in fresh records.
    const Probe_Result probe{before, table, answer, elsewhere, given_};
    if (auto found = judge_probe(reference_, probe)) {
        return found;
    }
    // A probe into the agent's own table keeps its records for later steps; a probe that threw
    // skips the drop check.
    if (keep || answer.threw) {
        return {};
    }
    // Only records under keys the handler made in its lone probe are followed after the drop.
    std::vector<Put_Record> put;
    for (const auto& [key, record] : table) {
        if (reference_.records.count(key) != 0) {
            put.emplace_back(key, record);
        }
    }
    // Both tables are cleared so that neither the copy nor the snapshot still refers to the fresh
    // records when the check runs.
    before.clear();
    table.clear(); // the table is the agent's to drop: its fresh records go with it
    return check_dropped_table_releases(put);
}

Finding World::probe_out_of_memory(Instance_Handler* handler, const Table& table, long fail_at)
{
    // A probe first, unmeasured: what the handler sets up once and keeps (a
    // cache of its own) is not what a failure leaves behind.
    Table warm = table;
    // Excludes no table from what the agent holds elsewhere: the warm-up works on a copy, not on
    // any of the agent's tables.
    if (auto found = probe_into(handler, warm, held_elsewhere(nullptr), false)) {
        return found;
    }
    // Measured after the warm-up, so only what the failing probe leaves counts.
    const long blocks_before = alloc_hooks::stats().live();
    Table scratch = table;
    Table before = scratch;
    const alloc_hooks::Scope scope;
    // fail_at comes from the step's count, from 0 to 7.
    alloc_hooks::fail_allocation(fail_at); // armed right before the call
    const Answer answer = answer_of([&] {
        // Disarmed as the call returns or throws, before the tool allocates.
        const Disarmed disarmed;
        return std::to_string(handler->probe_instances(scratch));
    });
    const long failures = scope.since().failures;
    // A probe that makes fewer allocations than fail_at meets no failure and is judged as an
    // ordinary probe.
    if (failures == 0) {
        return probed(before, scratch, answer, held_elsewhere(nullptr), false);
    }
    if (auto found = check_probe_failure_noticed(failures, answer)) {
        return found;
    }
    if (auto found = check_probe_failure_keeps_table(before, scratch)) {
        return found;
    }
    // Cleared before counting, so the tool's own copies of records do not count as blocks the
    // probe left.
    scratch.clear();
    before.clear();
    return check_probe_failure_leaves_nothing(fail_at, alloc_hooks::stats().live() - blocks_before);
}

Finding World::make(const Step& step, int fail_at, bool refuse)
{
    // The slot index wraps over the four slots; an occupied slot makes the step do nothing.
    Handler_Slot& slot = variant_of(handlers_, step.handler);
    if (slot.handler != nullptr) {
        return {};
    }
    // The handlers already alive, which judge_factory compares the new handler with.
    std::set<const Instance_Handler*> live;
    for (const auto& other : handlers_) {
        if (other.handler != nullptr) {
            live.insert(other.handler);
        }
    }
    Factory_Result call;
    // Variant 0 gives &slot with EDOM, 1 a slot already holding earlier_exterminator with ERANGE,
    // 2 no slot at all with EILSEQ, and 3 &slot with errno 0.
    const int variant = step.variant % 4;
    call.slot_given = variant != 2;
    call.slot_before = variant == 1 ? &earlier_exterminator : nullptr;
    Instance_Handler_Exterminator out = call.slot_before;
    call.errno_before = errno_of_slot(variant);
    // Reset so that only a call from this factory sets it.
    earlier_exterminator_called = false;
#ifdef HANDLER_INSPECT_STAND_IN
    if (refuse) {
        agent_testing::fail_next_handler_construction();
    }
#else
    static_cast<void>(refuse);
#endif
    announce(Operation::factory);
    ++calls_;
    // Counted before the scope opens, so blocks the factory leaves behind on failure can be
    // measured.
    const long blocks_before = alloc_hooks::stats().live();
    const alloc_hooks::Scope scope;
    // Set just before the call, so what the factory does to errno is not hidden by the tool's own
    // calls.
    errno = call.errno_before;
    if (fail_at >= 0) {
        // A negative fail_at leaves allocation failures unarmed.
        alloc_hooks::fail_allocation(fail_at); // armed right before the call
    }
    // What it throws is kept in a buffer of fixed size: a string would be a
    // block of the tool's among those the call may have left.
    char thrown[256] = "";
    try {
        call.handler = library_.factory(call.slot_given ? &out : nullptr);
    } catch (const std::exception& error) {
        const char* what = error.what();
        std::snprintf(thrown, sizeof thrown, "%s",
                      what == nullptr || *what == '\0' ? "(an exception with no message)" : what);
    } catch (...) {
        std::snprintf(thrown, sizeof thrown, "(an exception that is not a std::exception)");
    }
    // errno is read before disarming and before anything else the tool calls can change it.
    call.errno_after = errno;
    alloc_hooks::disarm();
    call.allocation_failures = scope.since().failures;
#ifdef HANDLER_INSPECT_STAND_IN
    if (refuse) {
        // A refusal the factory never reached would hit a later construction.
        call.construction_refused = !agent_testing::take_pending_construction_failure();
    }
#endif
    call.slot_after = out;
    call.earlier_called = earlier_exterminator_called;
    // Left-over blocks only count when the factory failed; a handler made holds its own.
    if (call.handler == nullptr) {
        call.blocks_left = alloc_hooks::stats().live() - blocks_before;
    }
    call.thrown = thrown;
    if (auto found = judge_factory(call, live)) {
        return found;
    }
    if (call.handler != nullptr) {
        slot.handler = call.handler;
        // A factory given no slot has stored no exterminator, so the one learnt from the lone
        // handler is used.
        slot.exterminator = call.slot_given ? out : reference_exterminator_;
    }
    return {};
}

Finding World::destroy(int index)
{
    Handler_Slot& slot = variant_of(handlers_, index);
    if (slot.handler == nullptr) {
        return {};
    }
    announce(Operation::exterminator);
    ++calls_;
    // The slot is emptied before the call, so even a throwing exterminator leaves it free for a
    // later make.
    Instance_Handler* handler = std::exchange(slot.handler, nullptr);
    // Frees are quarantined while the handler is destroyed, so that after_step can see, through
    // quarantine_written, a write into a freed block.
    alloc_hooks::quarantine_frees(true);
    bool threw = false;
    try {
        slot.exterminator(handler);
    } catch (...) {
        threw = true;
    }
    alloc_hooks::quarantine_frees(false);
    return check_exterminator_no_throw(threw);
}

Finding World::exterminator_null(const Step& step)
{
    // Uses the exterminator of the last live slot, or the lone handler's when none is live.
    Instance_Handler_Exterminator exterminator = reference_exterminator_;
    for (const auto& slot : handlers_) {
        if (slot.handler != nullptr) {
            exterminator = slot.exterminator;
        }
    }
    // Before any handler has been made there is no exterminator to call.
    if (exterminator == nullptr) {
        return {};
    }
    announce(Operation::exterminator);
    ++calls_;
    const int before = errno_of_slot(step.variant);
    errno = before;
    const alloc_hooks::Scope scope;
    exterminator(nullptr);
    const int after = errno;
    const auto since = scope.since();
    // exterminator(null) is judged on whether it changed errno and on how many allocations and
    // deletes it made.
    return check_exterminator_null(before, after, since.allocations(),
                                   since.deletes + since.nothrow_deletes);
}

/// A handler's whole life, lived again and again: the first lives warm up
/// what the library, the framework and malloc set aside once, the last must
/// leave nothing behind. malloc's count moves with its caches for a few
/// lives; a leak moves it in every one.
Finding World::life(const Step& step)
{
    // With many records a life is costly: two, and operator new's count alone.
    const bool many = weight_ > 64;
    const int lives = many ? 2 : 10;
    constexpr int measured = 4; // the last lives, whose growth must not all be above 0
    long blocks = 0;
    // The malloc growth of the last four lives. With ten lives, rounds 6 to 9 fill entries 0 to 3;
    // with many records the entries stay 0.
    std::array<long, measured> bytes{};
    // Taken once, before all lives, so descriptors left by any life add up in the difference.
    const long descriptors_before = open_descriptors();
    for (int round = 0; round < lives; ++round) {
        const long blocks_before = alloc_hooks::stats().live();
        const std::size_t bytes_before = alloc_hooks::malloc_in_use();
        {
            Instance_Handler_Exterminator exterminator = nullptr;
            announce(Operation::factory);
            ++calls_;
            Instance_Handler* handler = nullptr;
            try {
                handler = library_.factory(&exterminator);
            } catch (...) {
                return {}; // the factory's own steps judge it
            }
            if (handler == nullptr || exterminator == nullptr) {
                return {};
            }
            for (const auto& part : step.parts) {
                announce(operation_of(part.kind));
                // Parts run on the agent's tables by slot; a table that was never made or was
                // dropped is empty.
                const Table& table = variant_of(tables_, part.table).table;
                if (auto found = call_step(part, handler, table)) {
                    return found;
                }
            }
            announce(Operation::exterminator);
            ++calls_;
            exterminator(handler); // no quarantine: what it keeps would count as left
        }
        // Overwritten each round, so only the last life's block count reaches the check.
        blocks = alloc_hooks::stats().live() - blocks_before;
        if (!many && round >= lives - measured) {
            bytes.at(static_cast<std::size_t>(round - (lives - measured))) =
                static_cast<long>(alloc_hooks::malloc_in_use()) - static_cast<long>(bytes_before);
        }
    }
    // The smallest growth of the measured lives; with many records every entry is 0, so least is 0
    // and only the block count judges.
    long least = bytes.front();
    for (const long grown : bytes) {
        least = std::min(least, grown);
    }
    if (auto found = check_life_leaves_nothing(blocks, least)) {
        return found;
    }
    // The check is also given the number of lives, as descriptors left in each life add up.
    return check_descriptors_closed(open_descriptors() - descriptors_before, lives);
}

Finding World::together(const Step& step)
{
    // One finding per part, indexed like step.parts; a part whose thread never starts leaves its
    // entry empty.
    std::vector<Finding> found(step.parts.size());
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (const auto& part : step.parts) {
        // All operations are announced up front, before any thread calls.
        announce(operation_of(part.kind));
    }
    for (std::size_t i = 0; i < step.parts.size(); ++i) {
        const Step& part = step.parts[i];
        Instance_Handler* handler = variant_of(handlers_, part.handler).handler;
        // A part's handler may have been destroyed since the step was drawn; it is skipped.
        if (handler == nullptr) {
            continue;
        }
        const Table& table = variant_of(tables_, part.table).table;
        // Each thread captures its own handler and index by value; found, go, step and table stay
        // shared by reference and outlive every thread, which is joined below.
        threads.emplace_back([&, handler, i] {
            // Set on each calling thread, so its allocations pause and let the other threads'
            // calls fall in between.
            alloc_hooks::pause_allocations(pause_every);
            // Spins until go is set, so all threads start their calls together.
            while (!go.load()) {
                std::this_thread::yield();
            }
            // Each thread stops at its own first finding; the others run on.
            for (int round = 0, count = scaled(step.count); round < count && !found[i]; ++round) {
                found[i] = call_step(step.parts[i], handler, table);
            }
        });
    }
    go = true;
    for (auto& thread : threads) {
        thread.join();
    }
    // The context tells how many threads actually ran.
    return first_of(found, threads.size() > 1 ? " (with " + std::to_string(threads.size()) +
                                                    " threads calling at once)"
                                              : std::string(" (on a thread of its own)"));
}

Finding World::churn(const Step& step)
{
    // After the threads end, calls_ is set to the step's fixed cost, so threaded counting never
    // changes the budget from run to run.
    const long calls_before = calls_;
    Finding made_found;
    std::vector<Finding> found(step.parts.size());
    // Counts the threads that reached the start; the main thread waits for all of them before
    // setting go.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    const auto start_together = [&] {
        alloc_hooks::pause_allocations(pause_every);
        ++ready;
        while (!go.load()) {
            std::this_thread::yield();
        }
    };
    announce(Operation::factory);
    std::thread maker([&] {
        start_together();
        for (int round = 0, count = scaled(step.count); round < count && !made_found; ++round) {
            Instance_Handler_Exterminator exterminator = nullptr;
            Instance_Handler* handler = nullptr;
            try {
                handler = library_.factory(&exterminator);
            } catch (...) {
                break; // the factory's own steps judge it
            }
            if (handler == nullptr || exterminator == nullptr) {
                break;
            }
            Step probe;
            probe.kind = Kind::probe_aside;
            // Probes a copy of an empty table on the new handler; the result stops the loop.
            made_found = call_step(probe, handler, Table());
            // Frees are quarantined only around this thread's exterminator call.
            alloc_hooks::quarantine_frees(true);
            exterminator(handler);
            alloc_hooks::quarantine_frees(false);
        }
    });
    std::vector<std::thread> callers;
    for (std::size_t i = 0; i < step.parts.size(); ++i) {
        Instance_Handler* handler = variant_of(handlers_, step.parts[i].handler).handler;
        if (handler == nullptr) {
            continue;
        }
        const Table& table = variant_of(tables_, step.parts[i].table).table;
        callers.emplace_back([&, handler, i] {
            start_together();
            for (int round = 0, count = scaled(step.count); round < count && !found[i]; ++round) {
                found[i] = call_step(step.parts[i], handler, table);
            }
        });
    }
    // The callers plus the maker thread.
    while (ready.load() < static_cast<int>(callers.size()) + 1) {
        std::this_thread::yield();
    }
    go = true;
    maker.join();
    for (auto& caller : callers) {
        caller.join();
    }
    calls_ = calls_before + calls_of(step);
    // The maker's finding comes first, so first_of reports it ahead of any caller's.
    found.insert(found.begin(), made_found);
    return first_of(found,
                    " (while another thread made, probed and destroyed handlers of its own)");
}

// ---- The agent's tables, records and constructor ----

void World::plant(int index, int variant)
{
    // The slot index wraps over the three slots, and its earlier content is dropped.
    Table_Slot& slot = variant_of(tables_, index);
    slot.table.clear();
    slot.made = true;
    slot.shown = table_shown(variant);
    const auto add = [&](std::string key, Instance content) {
        auto record = std::make_shared<Instance>(std::move(content));
        // Each record enters held_ with a copy of its content and no agent references counted yet,
        // so after_step can see any later change to it.
        held_[record.get()] = {record, *record, 0};
        slot.table[std::move(key)] = std::move(record);
    };
    // Kind 0 is an empty table; 1 adds two records of another type, 2 a copy of each lone record
    // under another name, 3 a stale record of another type under each lone key, 4 a copy of each
    // lone record under its own key, and 5 combines 1, 2 and 4.
    const int kind = variant % 6;
    if (kind == 1 || kind == 5) {
        for (const char* key : {"!handler-inspect neighbour", "~handler-inspect neighbour"}) {
            Instance other;
            other.type = "handler-inspect neighbour";
            other.name = key;
            other.uuid = "handler-inspect-neighbour";
            other.options["handler_inspect_marker"] = Value("neighbour");
            other.options["is_proxy"] = Value(true);
            other.logon_options["handler_inspect_marker"]["by"] = Value("neighbour");
            add(key, std::move(other));
        }
    }
    for (const auto& [key, lone] : reference_.records) {
        if (kind == 2 || kind == 5) {
            Instance look_alike = lone;
            look_alike.name = key + " (another)";
            // The key is taken before look_alike is moved away.
            std::string name = look_alike.name;
            add(std::move(name), std::move(look_alike));
        }
        if (kind == 3) {
            Instance stale;
            stale.type = "handler-inspect stale";
            stale.name = key;
            stale.uuid = "handler-inspect-stale";
            stale.options["handler_inspect_marker"] = Value("stale");
            stale.logon_options["handler_inspect_marker"]["by"] = Value("stale");
            add(key, std::move(stale));
        }
        if (kind == 4 || kind == 5) {
            add(key, lone);
        }
    }
}

void World::seed(int variant)
{
    // Kind 0 brings back the blank instance's fields, kind 1 sets a uuid, an option and a logon
    // option, and kind 2 sets a uuid, another option, and each of the handler's own option names
    // as null.
    const int kind = variant % 3;
    if (kind == 0) {
        given_ = {reference_.blank.uuid, reference_.blank.options, reference_.blank.logon_options};
    } else if (kind == 1) {
        given_.uuid = "handler-inspect-seeded-1";
        given_.options = {{"handler_inspect_seeded", Value("one")}};
        given_.logon_options = {};
        given_.logon_options["handler_inspect_seeded"]["by"] = Value("seed one");
    } else {
        // The handler's own options, there already with another kind of value.
        given_.uuid = "handler-inspect-seeded-2";
        given_.options = {{"handler_inspect_seeded", Value(2)}};
        for (const auto& [key, lone] : reference_.records) {
            for (const auto& [option, value] : lone.options) {
                given_.options[option] = Value();
            }
        }
        given_.logon_options = {};
    }
#ifdef HANDLER_INSPECT_STAND_IN
    if (kind == 0) {
        agent_testing::clear_instance_seed();
    } else {
        agent_testing::set_instance_seed(given_.uuid, given_.options, given_.logon_options);
    }
#endif
}

void World::count_references()
{
    // Counts are rebuilt from scratch at every check, from the agent's tables and from what it
    // keeps aside.
    for (auto& [address, entry] : held_) {
        entry.agent_references = 0;
    }
    const auto count = [this](const std::shared_ptr<Instance>& record) {
        // Records no longer in held_ are not counted.
        const auto it = held_.find(record.get());
        if (it != held_.end()) {
            ++it->second.agent_references;
        }
    };
    for (const auto& slot : tables_) {
        for (const auto& [key, record] : slot.table) {
            count(record);
        }
    }
    for (const auto& record : holders_) {
        count(record);
    }
}

// Gives every record the agent holds outside `except`: the other tables' records and those kept
// aside. A null `except` leaves out no table.
std::set<const Instance*> World::held_elsewhere(const Table* except) const
{
    std::set<const Instance*> records;
    for (int slot = 0; slot < table_slots; ++slot) {
        const Table& table = variant_of(tables_, slot).table;
        if (&table != except) {
            for (const auto& entry : table) {
                records.insert(entry.second.get());
            }
        }
    }
    for (const auto& record : holders_) {
        records.insert(record.get());
    }
    return records;
}

Finding World::after_step()
{
    // Each table must still hold exactly the keys it had after the last step that was entitled to
    // change it.
    for (int slot = 0; slot < table_slots; ++slot) {
        const Table_Slot& kept = variant_of(tables_, slot);
        if (auto found = check_tables_kept(table_name(slot), kept.kept, kept.table)) {
            return found;
        }
    }
    count_references();
    // For example, 96 held records add 3 calls.
    calls_ += static_cast<long>(held_.size() / 32); // checking many records costs too
    if (auto found = check_records_unchanged(held_)) {
        return found;
    }
    if (auto found = check_records_not_held(held_)) {
        return found;
    }
    // Reports a write into a block freed while frees were quarantined, if one was seen.
    const auto written = alloc_hooks::quarantine_written();
    if (auto found = check_no_write_after_free(written.block, written.size, written.offset)) {
        return found;
    }
    // Each of the up to eight objects kept from recent calls must be as it was after its call.
    for (const auto& given : given_objects_) {
        if (auto found = check_given_untouched(given.shown, given.unchanged())) {
            return found;
        }
    }
    if (auto found = check_process_unchanged(process_, settled_process_state(process_))) {
        return found;
    }
    // Records that have died are dropped only after the checks, so the checks still saw them.
    for (auto it = held_.begin(); it != held_.end();) {
        it = it->second.record.expired() ? held_.erase(it) : std::next(it);
    }
    return {};
}

// ---- Steps ----

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one case per kind
Finding World::run(const Step& step)
{
    // The step's handler and table slots wrap around, so any drawn number picks a slot.
    Instance_Handler* handler = variant_of(handlers_, step.handler).handler;
    Table_Slot& table = variant_of(tables_, step.table);
    const bool needs_handler = step.kind == Kind::probe || step.kind == Kind::probe_aside ||
                               step.kind == Kind::probe_out_of_memory ||
                               step.kind == Kind::get_state || step.kind == Kind::logon ||
                               step.kind == Kind::get_states || step.kind == Kind::logoff ||
                               step.kind == Kind::init || step.kind == Kind::fini ||
                               step.kind == Kind::update_options || step.kind == Kind::repeat;
    if (needs_handler && handler == nullptr) {
        return {}; // its handler was never made: a step left over from a longer sequence
    }
    Finding found;
    switch (step.kind) {
    case Kind::make: found = make(step, -1, false); break;
    // fail_at 0 makes the factory's first allocation fail.
    case Kind::make_out_of_memory: found = make(step, 0, false); break;
    case Kind::make_refused: found = make(step, -1, true); break;
    case Kind::destroy: found = destroy(step.handler); break;
    case Kind::exterminator_null: found = exterminator_null(step); break;
    case Kind::probe:
        if (!table.made) {
            return {};
        }
        announce(Operation::probe_instances);
        calls_ += calls_of(step);
        // The probe works on the agent's own table and keeps its records; records held in the
        // other tables or kept aside count as held elsewhere.
        found = probe_into(handler, table.table, held_elsewhere(&table.table), true);
        // Records the probe added enter held_ with a copy of their content, so later changes to
        // them are caught.
        for (const auto& [key, record] : table.table) {
            if (record && held_.count(record.get()) == 0) {
                held_[record.get()] = {record, *record, 0};
            }
        }
        break;
    case Kind::probe_out_of_memory:
        announce(Operation::probe_instances);
        calls_ += calls_of(step);
        // The step's count, 0 to 7, is the allocation that fails.
        found = probe_out_of_memory(handler, table.table, step.count);
        break;
    case Kind::repeat:
        if (step.parts.empty()) {
            return {};
        }
        announce(operation_of(step.parts.front().kind));
        // Stops at the first finding; the repetitions are scaled down for heavy handlers.
        for (int round = 0, count = scaled(step.count); round < count && !found; ++round) {
            found = call_step(step.parts.front(), handler, table.table, &given_objects_);
            // The message names the call out of the drawn count, not the scaled one.
            if (found && step.count > 1) {
                found->message += " (on call " + std::to_string(round + 1) + " of " +
                                  std::to_string(step.count) + ")";
            }
        }
        break;
    case Kind::time_passes:
        if (features_.clock) {
            // Without the clock feature the step does nothing.
            clock_hooks::advance(std::chrono::seconds(seconds_of_duration(step.variant)));
        }
        break;
    case Kind::seed:
        if (features_.framework_controls) {
            seed(step.variant);
        }
        break;
    case Kind::new_table: plant(step.table, step.variant); break;
    case Kind::drop_table:
        table.table.clear();
        table.made = false;
        break;
    case Kind::hold:
        if (!table.table.empty()) {
            auto it = table.table.begin();
            // The entry index wraps over the table: variant 5 on a table of three entries keeps
            // the entry at position 5 % 3 = 2.
            std::advance(it, static_cast<long>(step.variant % table.table.size()));
            holders_.push_back(it->second);
        }
        break;
    case Kind::release_held: holders_.clear(); break;
    case Kind::life: found = life(step); break;
    case Kind::together: found = together(step); break;
    case Kind::churn: found = churn(step); break;
    default:
        announce(operation_of(step.kind));
        found = call_step(step, handler, table.table, &given_objects_);
        break;
    }
    if (found) {
        return found;
    }
    if (step.kind == Kind::probe || step.kind == Kind::new_table || step.kind == Kind::drop_table) {
        // Only these steps may change a table's keys, so they alone reset the keys after_step
        // expects.
        table.kept = keys_of(table.table); // the steps given the table
    }
    return after_step();
}

Finding World::finish()
{
    // Destroys every slot that still holds a handler; the first finding stops the rest.
    for (int slot = 0; slot < handler_slots; ++slot) {
        if (auto found = destroy(slot)) {
            return found;
        }
    }
    for (auto& slot : tables_) {
        slot.table.clear();
        slot.kept.clear();
        slot.made = false;
    }
    holders_.clear();
    // Once the tables and held records are released, every check runs one last time.
    if (auto found = after_step()) {
        return found;
    }
    // Finally, every record the agent ever held must have been released.
    return check_records_released(held_);
}

// ---- The report ----

// NOLINTNEXTLINE(readability-function-cognitive-complexity): one case per kind
std::string World::describe(const Step& step) const
{
    // Slots wrap as in run, so the text names the slot the step acts on.
    const std::string handler = handler_shown(step.handler % handler_slots);
    const std::string table = table_name(step.table % table_slots);
    switch (step.kind) {
    case Kind::make: return handler + " = factory(" + slot_shown(step.variant) + ")";
    case Kind::make_out_of_memory:
        return handler + " = factory(" + slot_shown(step.variant) +
               ") with its first allocation failing";
    case Kind::make_refused:
        return handler + " = factory(" + slot_shown(step.variant) +
               ") with the handler's construction throwing";
    case Kind::destroy: return "exterminator(" + handler + ")";
    case Kind::exterminator_null:
        // Keeps only the errno part of the slot's text, since exterminator(null) is given no slot.
        return "exterminator(null), " +
               slot_shown(step.variant).substr(slot_shown(step.variant).rfind("errno"));
    case Kind::probe: return handler + ".probe_instances(" + table + ")";
    case Kind::probe_aside: return handler + ".probe_instances(a copy of " + table + ")";
    case Kind::probe_out_of_memory:
        return handler + ".probe_instances(a copy of " + table + ") with allocation " +
               std::to_string(step.count) + " failing";
    case Kind::get_state:
        return handler + ".get_state(" + name_text(name_of(reference_, step.variant / 8)) +
               ", a string holding " + quoted(variant_of(earlier_states, step.variant / 1)) + ")";
    case Kind::logon: return handler + "." + logon_key(reference_, step.variant);
    case Kind::get_states: return handler + "." + states_key(step.variant);
    case Kind::logoff:
        return handler + ".logoff(" + name_text(name_of(reference_, step.variant)) + ")";
    case Kind::init: return handler + "." + init_key(step.variant);
    case Kind::fini: return handler + ".fini()";
    case Kind::update_options: return handler + "." + update_key(reference_, step.variant);
    case Kind::repeat:
        return step.parts.empty() ? "nothing"
               : step.count == 1
                   ? describe(step.parts.front())
                   : std::to_string(step.count) + " x " + describe(step.parts.front());
    case Kind::time_passes: return "the clocks move " + duration_shown(step.variant) + " on";
    case Kind::seed: {
        const std::array shown = {
            "the record constructor gives empty fields again",
            "the record constructor gives a uuid, an option and a logon option",
            "the record constructor gives a uuid, and the handler's own options "
            "as null"};
        return variant_of(shown, step.variant);
    }
    case Kind::new_table: return table + " = " + table_shown(step.variant);
    case Kind::drop_table: return "the agent releases " + table;
    case Kind::hold:
        return "the agent keeps entry " + std::to_string(step.variant) + " of " + table + " aside";
    case Kind::release_held: return "the agent releases what it kept aside";
    case Kind::life: {
        std::string lived = "factory";
        for (const auto& part : step.parts) {
            const std::string shown = describe(part);
            // Drops each part's handler name, up to the first dot, as the life's parts run on a
            // handler of their own.
            lived += ", " + shown.substr(shown.find('.') + 1);
        }
        return "a handler's whole life, ten times, measured: " + lived + ", exterminator";
    }
    case Kind::together: {
        std::string parts;
        for (const auto& part : step.parts) {
            parts += (parts.empty() ? "" : " | ") + describe(part);
        }
        return step.parts.size() == 1
                   ? "on a thread of its own, " + std::to_string(step.count) + " x " + parts
                   : "on " + std::to_string(step.parts.size()) + " threads at once, " +
                         std::to_string(step.count) + " x each: " + parts;
    }
    case Kind::churn: {
        std::string parts = std::to_string(step.count) +
                            " x (factory, probe_instances, exterminator) on one thread";
        for (const auto& part : step.parts) {
            parts += " | " + std::to_string(step.count) + " x " + describe(part);
        }
        return "at once: " + parts;
    }
    }
    // Only reached for a kind value the switch does not name.
    return "?";
}

} // namespace handler_inspect::contract
