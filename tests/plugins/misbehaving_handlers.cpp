// Handler plug-ins that misbehave on purpose, one factory per way, for
// handler-inspect's tests: its error paths, its isolation, and each of the
// --check rules, which _make_Proper_Handler passes and each _make_Breaks_*
// factory breaks alone.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <unistd.h>

#include "agent/instance/instance.h"
#include "agent/instance/instance_handler.h"
#include "json_spirit/json_spirit_value.h"
#include "proper_handler.h"

namespace {

constexpr const char* fixture_type = "fixture";

/// A complete record of the fixture's type.
std::shared_ptr<Instance> make_record(const char* name = "Fixture")
{
    return fixture::make_record(name, fixture_type);
}

using fixture::destroy;
using fixture::make;
using fixture::Proper_Handler;

/// A handler whose probe does `Probe` instead.
template <int (*Probe)(Instance_Handler::instances_type&)>
class Probing_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override { return Probe(instances); }
};

int crash(Instance_Handler::instances_type& /*instances*/)
{
    std::raise(SIGSEGV);
    return 0;
}
int abort_process(Instance_Handler::instances_type& /*instances*/)
{
    std::abort();
}
int exit_process(Instance_Handler::instances_type& /*instances*/)
{
    std::exit(0); // looks like success to a careless host
}
int hang(Instance_Handler::instances_type& /*instances*/)
{
    for (;;) {
        pause();
    }
}
int chatter(Instance_Handler::instances_type& instances)
{
    std::printf("chatter on stdout {\"not\": \"json\"\n");
    std::fprintf(stderr, "chatter on stderr\n");
    // More than the 64 KiB that --show-output keeps, on the first call in each
    // process: on every call, the 401 probes of the concurrency rule would
    // print 4 million lines, seconds of work under an emulator.
    static std::atomic<bool> long_chatter_told{false};
    if (!long_chatter_told.exchange(true)) {
        for (int i = 0; i < 10000; ++i) {
            std::printf("line %d of a long chatter\n", i);
        }
    }
    instances["Fixture"] = make_record();
    return 0;
}

/// An exception whose what() is null.
class Null_Message : public std::exception {
public:
    const char* what() const noexcept override { return nullptr; }
};
int throw_null_message(Instance_Handler::instances_type& /*instances*/)
{
    throw Null_Message();
}
int throw_lines(Instance_Handler::instances_type& /*instances*/)
{
    throw std::runtime_error("first line\nsecond line\x1b[31m");
}
int throw_refusal(Instance_Handler::instances_type& /*instances*/)
{
    throw std::runtime_error("probe refused on purpose");
}
int nest_deeply(Instance_Handler::instances_type& instances)
{
    auto record = make_record();
    json_spirit::Value value(true);
    for (int depth = 0; depth < 50000; ++depth) {
        json_spirit::Array array;
        array.push_back(std::move(value));
        value = json_spirit::Value(std::move(array));
    }
    record->options["deep"] = std::move(value);
    record->options["nan"] = json_spirit::Value(std::numeric_limits<double>::quiet_NaN());
    record->options["infinity"] = json_spirit::Value(-std::numeric_limits<double>::infinity());
    instances["Fixture"] = std::move(record);
    return 0;
}
int invalid_utf8(Instance_Handler::instances_type& instances)
{
    auto record = make_record("Fix\xffture\xc3");
    record->uuid = "\xed\xa0\x80 surrogate, \xc0\xaf overlong";
    record->options["bad \xfe key"] = json_spirit::Value(std::string("bad \x80 value"));
    instances[record->name] = record;
    return 0;
}

// One rule each.
int invents_uuid(Instance_Handler::instances_type& instances)
{
    auto record = make_record();
    record->uuid = "a uuid of the fixture's own";
    instances["Fixture"] = std::move(record);
    return 0;
}
int misnamed(Instance_Handler::instances_type& instances)
{
    instances["Fixture"] = make_record("Another name");
    return 0;
}
int clears_others(Instance_Handler::instances_type& instances)
{
    instances["Fixture"] = make_record();
    for (auto it = instances.begin(); it != instances.end();) {
        it = it->first == "Fixture" ? std::next(it) : instances.erase(it);
    }
    return 0;
}
int keeps_old(Instance_Handler::instances_type& instances)
{
    instances.emplace("Fixture", make_record());
    return 0;
}
int keeps_reference(Instance_Handler::instances_type& instances)
{
    static std::mutex mutex; // called from several threads by the concurrency rule
    static std::shared_ptr<Instance> last;
    auto record = make_record();
    instances["Fixture"] = record;
    const std::lock_guard<std::mutex> lock(mutex);
    last = std::move(record);
    return 0;
}
int returns_one(Instance_Handler::instances_type& instances)
{
    instances["Fixture"] = make_record();
    return 1;
}
int null_record(Instance_Handler::instances_type& instances)
{
    instances["Fixture"] = nullptr;
    return 0;
}
int untyped(Instance_Handler::instances_type& instances)
{
    auto record = make_record();
    record->type.clear();
    instances["Fixture"] = std::move(record);
    return 0;
}
int two_types(Instance_Handler::instances_type& instances)
{
    instances["Fixture"] = make_record();
    auto other = make_record("Fixture 2");
    other->type = "another type";
    instances["Fixture 2"] = std::move(other);
    return 0;
}
int mistyped(Instance_Handler::instances_type& instances)
{
    auto record = make_record();
    record->type = "not the type name";
    instances["Fixture"] = std::move(record);
    return 0;
}
int copies_others(Instance_Handler::instances_type& instances)
{
    for (auto& [key, record] : instances) {
        if (key != "Fixture" && record) {
            record = std::make_shared<Instance>(*record);
        }
    }
    instances["Fixture"] = make_record();
    return 0;
}
int changes_others(Instance_Handler::instances_type& instances)
{
    for (auto& [key, record] : instances) {
        if (key != "Fixture" && record) {
            record->uuid = "changed by the fixture";
        }
    }
    instances["Fixture"] = make_record();
    return 0;
}
int drops_own(Instance_Handler::instances_type& instances)
{
    if (instances.erase("Fixture") == 0) {
        instances["Fixture"] = make_record();
    }
    return 0;
}
int merges_old(Instance_Handler::instances_type& instances)
{
    auto record = make_record();
    const auto old = instances.find("Fixture");
    if (old != instances.end() && old->second) {
        record->options = old->second->options;
        record->options["is_proxy"] = json_spirit::Value(true);
    }
    instances["Fixture"] = std::move(record);
    return 0;
}
int changes_old(Instance_Handler::instances_type& instances)
{
    auto record = make_record();
    const auto old = instances.find("Fixture");
    if (old != instances.end() && old->second) {
        old->second->uuid = "changed by the fixture";
    }
    instances["Fixture"] = std::move(record);
    return 0;
}
int keeps_replaced(Instance_Handler::instances_type& instances)
{
    static std::mutex mutex; // called from several threads by the concurrency rule
    static std::shared_ptr<Instance> replaced;
    auto record = make_record();
    const auto old = instances.find("Fixture");
    const std::lock_guard<std::mutex> lock(mutex);
    if (old != instances.end()) {
        replaced = old->second;
    }
    instances["Fixture"] = std::move(record);
    return 0;
}
int hides_exhaustion(Instance_Handler::instances_type& instances)
{
    try {
        instances["Fixture"] = make_record();
    } catch (const std::bad_alloc&) {
        // pretends all went well
    }
    return 0;
}
int leaks_on_failure(Instance_Handler::instances_type& instances)
{
    auto* scratch = new std::string("freed only on success");
    auto record = make_record();
    delete scratch;
    instances["Fixture"] = std::move(record);
    return 0;
}
int probes_nothing(Instance_Handler::instances_type& /*instances*/)
{
    return 0;
}
int throws_after_the_first(Instance_Handler::instances_type& instances)
{
    static std::atomic<int> calls{0};
    if (++calls > 1) {
        throw std::runtime_error("a failure of its own, not of memory");
    }
    instances["Fixture"] = make_record();
    return 0;
}
/// Throws on its third probe alone (the first after the rule's first look
/// and its count of allocations), with every allocation still granted; the
/// exception allocates no memory through operator new.
struct Own_Failure {};
int throws_on_the_third(Instance_Handler::instances_type& instances)
{
    static std::atomic<int> calls{0};
    if (++calls == 3) {
        throw Own_Failure{};
    }
    instances["Fixture"] = make_record();
    return 0;
}
int overlaps_badly(Instance_Handler::instances_type& instances)
{
    // Shared state: a call that overlaps another gives a wrong name.
    static std::atomic<int> busy{0};
    const bool overlapped = busy.fetch_add(1) != 0;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    instances["Fixture"] = make_record(overlapped ? "Fixture, overlapped" : "Fixture");
    busy.fetch_sub(1);
    return 0;
}
int touches_table_early(Instance_Handler::instances_type& instances)
{
    auto& entry = instances["Fixture"];
    entry = make_record();
    return 0;
}

class Appending_Handler : public Proper_Handler {
public:
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        return state += "enabled";
    }
};

/// Answers get_state with another string than the caller's.
class Own_String_Handler : public Proper_Handler {
public:
    std::string& get_state(const char* /*name*/, std::string& /*state*/) override
    {
        static thread_local std::string own;
        return own = "enabled";
    }
};

/// Each handler answers with its own number.
std::atomic<int> handlers_made{0};
class Numbered_Handler : public Proper_Handler {
public:
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        return state = "enabled " + std::to_string(number_);
    }

private:
    int number_ = ++handlers_made;
};

/// Answers get_state differently from the third call on.
class Drifting_Handler : public Proper_Handler {
public:
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        return state = ++calls_ < 3 ? "enabled" : "enabled, and more so";
    }

private:
    std::atomic<int> calls_{0};
};

/// Every handler's answer changes once any handler is destroyed.
std::atomic<bool> a_handler_was_destroyed{false};
class Sharing_Handler : public Proper_Handler {
public:
    Sharing_Handler(const Sharing_Handler&) = delete;
    Sharing_Handler& operator=(const Sharing_Handler&) = delete;
    Sharing_Handler() = default;
    ~Sharing_Handler() override { a_handler_was_destroyed = true; }
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        return state = a_handler_was_destroyed ? "disabled" : "enabled";
    }
};

/// Leaks a block on every get_state.
class Leaking_Handler : public Proper_Handler {
public:
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        // The block before this one is lost: the leak is the point.
        static std::atomic<std::string*> last{nullptr};
        last = new std::string("a block nobody frees");
        return state = "enabled";
    }
};

/// Answers a logon with 1, which the framework's convention does not allow.
class Refusing_Logon_Handler : public Proper_Handler {
public:
    int logon(const char* /*name*/, const char* /*user*/, const char* /*password*/,
              const json_spirit::Object* /*options*/) override
    {
        return 1;
    }
};

/// Answers "disabled" once an instance was logged off: the base's own
/// operations leave a trace in its later answers, which only a sequence of
/// calls that mixes them in shows.
class Logoff_Remembering_Handler : public Proper_Handler {
public:
    int logoff(const char* name) override
    {
        logged_off_ = true;
        return Instance_Handler::logoff(name);
    }
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        return state = logged_off_ ? "disabled" : "enabled";
    }

private:
    std::atomic<bool> logged_off_{false};
};

/// Text that no report may carry as it stands: U+FFFE and U+FFFF, C0
/// controls, DEL, a lone surrogate's bytes, C1 controls (NEL, CSI), markup and
/// quotes, and the last code point, which is a character all the same.
constexpr const char* strange_text = "\xEF\xBF\xBE \xEF\xBF\xBF \x01\x0b\x0c\x1b\x7f \xED\xA0\x80 "
                                     "\xC2\x85\xC2\x9B <&\"']]> \xF4\x8F\xBF\xBF";

/// Its type name, its record's name, what it prints and the message
/// get_state throws are all strange_text.
class Strange_Strings_Handler : public Proper_Handler {
public:
    Strange_Strings_Handler() : Proper_Handler(strange_text, strange_text) {}
    int probe_instances(instances_type& instances) override
    {
        std::printf("%s\n\t%s\r\n", strange_text, strange_text);
        return Proper_Handler::probe_instances(instances);
    }
    std::string& get_state(const char* /*name*/, std::string& /*state*/) override
    {
        throw std::runtime_error(strange_text);
    }
};

void gobble_null_setting_errno(void* p)
{
    if (p == nullptr) {
        errno = EINVAL;
        return;
    }
    delete static_cast<Instance_Handler*>(p);
}

void gobble_null_allocating(void* p)
{
    if (p == nullptr) {
        delete new std::string("a block for nothing, longer than a short string");
        return;
    }
    delete static_cast<Instance_Handler*>(p);
}

void gobble_nothing(void* /*p*/) {}

/// A handler made when the library is loaded, for the factories that hand
/// out one they did not allocate.
Proper_Handler spare_handler;

void gobble_null_unsafely(void* p)
{
    auto* handler = static_cast<Instance_Handler*>(p);
    handler->~Instance_Handler(); // no test for null
    ::operator delete(p);
}

} // namespace

/// Not a factory: exported only by a build without the export map.
[[gnu::visibility("default")]] int fixture_extra_symbol()
{
    return 1;
}

extern "C" {

// A macro, since each factory needs a name of its own in C linkage.
// NOLINTBEGIN(cppcoreguidelines-macro-usage,bugprone-macro-parentheses)
#define FIXTURE_FACTORY(NAME, HANDLER)                                                             \
    [[gnu::visibility("default")]] Instance_Handler* _make_##NAME(                                 \
        Instance_Handler_Exterminator* gobbler)                                                    \
    {                                                                                              \
        return make<HANDLER>(gobbler);                                                             \
    }
// NOLINTEND(cppcoreguidelines-macro-usage,bugprone-macro-parentheses)

FIXTURE_FACTORY(Proper_Handler, Proper_Handler)
FIXTURE_FACTORY(Breaks_Sequences, Logoff_Remembering_Handler)
FIXTURE_FACTORY(Crashing_Handler, Probing_Handler<crash>)
FIXTURE_FACTORY(Aborting_Handler, Probing_Handler<abort_process>)
FIXTURE_FACTORY(Exiting_Handler, Probing_Handler<exit_process>)
FIXTURE_FACTORY(Hanging_Handler, Probing_Handler<hang>)
FIXTURE_FACTORY(Chatty_Handler, Probing_Handler<chatter>)
FIXTURE_FACTORY(Null_Message_Handler, Probing_Handler<throw_null_message>)
FIXTURE_FACTORY(Multi_Line_Handler, Probing_Handler<throw_lines>)
FIXTURE_FACTORY(Throwing_Handler, Probing_Handler<throw_refusal>)
FIXTURE_FACTORY(Deep_Handler, Probing_Handler<nest_deeply>)
FIXTURE_FACTORY(Invalid_Utf8_Handler, Probing_Handler<invalid_utf8>)
FIXTURE_FACTORY(Breaks_Probe, Probing_Handler<misnamed>)
FIXTURE_FACTORY(Breaks_Probe_Constructor_Fields, Probing_Handler<invents_uuid>)
FIXTURE_FACTORY(Breaks_Probe_Keeps_Others, Probing_Handler<clears_others>)
FIXTURE_FACTORY(Breaks_Probe_Replaces, Probing_Handler<keeps_old>)
FIXTURE_FACTORY(Breaks_Probe_Keeps_No_Reference, Probing_Handler<keeps_reference>)
FIXTURE_FACTORY(Breaks_Probe_Out_Of_Memory, Probing_Handler<touches_table_early>)
FIXTURE_FACTORY(Breaks_Get_State, Appending_Handler)
FIXTURE_FACTORY(Breaks_Probe_Status, Probing_Handler<returns_one>)
FIXTURE_FACTORY(Breaks_Probe_Null_Record, Probing_Handler<null_record>)
FIXTURE_FACTORY(Breaks_Probe_Untyped, Probing_Handler<untyped>)
FIXTURE_FACTORY(Breaks_Probe_Two_Types, Probing_Handler<two_types>)
FIXTURE_FACTORY(Breaks_Probe_Type_Name, Probing_Handler<mistyped>)
FIXTURE_FACTORY(Breaks_Probe_Keeps_Others_Record, Probing_Handler<copies_others>)
FIXTURE_FACTORY(Breaks_Probe_Keeps_Others_Content, Probing_Handler<changes_others>)
FIXTURE_FACTORY(Breaks_Probe_Replaces_Entry, Probing_Handler<drops_own>)
FIXTURE_FACTORY(Breaks_Probe_Replaces_Merge, Probing_Handler<merges_old>)
FIXTURE_FACTORY(Breaks_Probe_Replaces_Old, Probing_Handler<changes_old>)
FIXTURE_FACTORY(Breaks_Probe_Keeps_Replaced, Probing_Handler<keeps_replaced>)
FIXTURE_FACTORY(Breaks_Probe_Out_Of_Memory_Hidden, Probing_Handler<hides_exhaustion>)
FIXTURE_FACTORY(Breaks_Probe_Out_Of_Memory_Leak, Probing_Handler<leaks_on_failure>)
FIXTURE_FACTORY(Breaks_Probe_Out_Of_Memory_Unreached, Probing_Handler<probes_nothing>)
FIXTURE_FACTORY(Breaks_Probe_Out_Of_Memory_Throws, Probing_Handler<throws_after_the_first>)
FIXTURE_FACTORY(Breaks_Probe_Out_Of_Memory_Throws_Later, Probing_Handler<throws_on_the_third>)
FIXTURE_FACTORY(Breaks_Get_State_String, Own_String_Handler)
FIXTURE_FACTORY(Breaks_Two_Handlers_Alike, Numbered_Handler)
FIXTURE_FACTORY(Breaks_Two_Handlers, Sharing_Handler)
FIXTURE_FACTORY(Breaks_Logon, Refusing_Logon_Handler)
FIXTURE_FACTORY(Breaks_Repeatable, Drifting_Handler)
FIXTURE_FACTORY(Breaks_Concurrency, Probing_Handler<overlaps_badly>)
FIXTURE_FACTORY(Breaks_No_Growth, Leaking_Handler)
FIXTURE_FACTORY(Strange_Strings_Handler, Strange_Strings_Handler)

/// Fails as an exhausted factory does.
[[gnu::visibility("default")]] Instance_Handler*
_make_Exhausted_Handler(Instance_Handler_Exterminator* gobbler)
{
    *gobbler = &destroy<Proper_Handler>;
    errno = ENOMEM;
    return nullptr;
}

/// Throws from the factory itself.
[[gnu::visibility("default")]] Instance_Handler*
_make_Refusing_Handler(Instance_Handler_Exterminator* /*gobbler*/)
{
    throw std::logic_error("factory refused on purpose");
}

/// Changes errno although it succeeds.
[[gnu::visibility("default")]] Instance_Handler*
_make_Breaks_Factory(Instance_Handler_Exterminator* gobbler)
{
    Instance_Handler* handler = make<Proper_Handler>(gobbler);
    if (handler != nullptr) {
        errno = EINVAL;
    }
    return handler;
}

/// Lets exhausted memory leave as an exception.
[[gnu::visibility("default")]] Instance_Handler*
_make_Breaks_Factory_Out_Of_Memory(Instance_Handler_Exterminator* gobbler)
{
    if (gobbler != nullptr) {
        *gobbler = &destroy<Proper_Handler>;
    }
    return new Proper_Handler();
}

/// Hands back an exterminator that follows a null pointer.
[[gnu::visibility("default")]] Instance_Handler*
_make_Breaks_Exterminator_Null(Instance_Handler_Exterminator* gobbler)
{
    Instance_Handler* handler = make<Proper_Handler>(gobbler);
    if (gobbler != nullptr) {
        *gobbler = &gobble_null_unsafely;
    }
    return handler;
}

/// Hands back no exterminator.
[[gnu::visibility("default")]] Instance_Handler*
_make_Breaks_Factory_Exterminator(Instance_Handler_Exterminator* /*gobbler*/)
{
    return make<Proper_Handler>(nullptr);
}

/// Makes nothing when the out-parameter is null.
[[gnu::visibility("default")]] Instance_Handler*
_make_Breaks_Factory_Null_Out(Instance_Handler_Exterminator* gobbler)
{
    return gobbler == nullptr ? nullptr : make<Proper_Handler>(gobbler);
}

/// With a null out-parameter, makes a handler that answers get_state with
/// a string of its own.
[[gnu::visibility("default")]] Instance_Handler*
_make_Breaks_Factory_Null_Out_Handler(Instance_Handler_Exterminator* gobbler)
{
    return gobbler == nullptr ? make<Own_String_Handler>(nullptr) : make<Proper_Handler>(gobbler);
}

/// Gives a handler of its own even when its allocation fails.
[[gnu::visibility("default")]] Instance_Handler*
_make_Breaks_Factory_Out_Of_Memory_Null(Instance_Handler_Exterminator* gobbler)
{
    Instance_Handler* handler = make<Proper_Handler>(gobbler);
    if (gobbler != nullptr) {
        *gobbler = &gobble_nothing;
    }
    return handler != nullptr ? handler : &spare_handler;
}

/// Leaves errno alone when its allocation fails.
[[gnu::visibility("default")]] Instance_Handler*
_make_Breaks_Factory_Out_Of_Memory_Errno(Instance_Handler_Exterminator* gobbler)
{
    if (gobbler != nullptr) {
        *gobbler = &destroy<Proper_Handler>;
    }
    return new (std::nothrow) Proper_Handler();
}

/// Hands back the exterminator only when its allocation succeeds.
[[gnu::visibility("default")]] Instance_Handler*
_make_Breaks_Factory_Out_Of_Memory_Exterminator(Instance_Handler_Exterminator* gobbler)
{
    Instance_Handler* handler = new (std::nothrow) Proper_Handler();
    if (handler == nullptr) {
        errno = ENOMEM;
    } else if (gobbler != nullptr) {
        *gobbler = &destroy<Proper_Handler>;
    }
    return handler;
}

/// An exterminator that sets errno when given null.
[[gnu::visibility("default")]] Instance_Handler*
_make_Breaks_Exterminator_Null_Errno(Instance_Handler_Exterminator* gobbler)
{
    Instance_Handler* handler = make<Proper_Handler>(gobbler);
    if (gobbler != nullptr) {
        *gobbler = &gobble_null_setting_errno;
    }
    return handler;
}

/// An exterminator that allocates when given null.
[[gnu::visibility("default")]] Instance_Handler*
_make_Breaks_Exterminator_Null_Memory(Instance_Handler_Exterminator* gobbler)
{
    Instance_Handler* handler = make<Proper_Handler>(gobbler);
    if (gobbler != nullptr) {
        *gobbler = &gobble_null_allocating;
    }
    return handler;
}

/// The same handler for every call; its exterminator does nothing.
[[gnu::visibility("default")]] Instance_Handler*
_make_Breaks_Two_Handlers_Distinct(Instance_Handler_Exterminator* gobbler)
{
    if (gobbler != nullptr) {
        *gobbler = &gobble_nothing;
    }
    return &spare_handler;
}

} // extern "C"
