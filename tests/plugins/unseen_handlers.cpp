// Handlers written apart from handler-inspect's rules, the way a plug-in's
// author might get them wrong, to show whether --check finds faults it was
// never shown. Each _make_Unseen_* factory breaks the agent's contract in one
// way of its own, named by the factory and said in the comment above it; each
// _make_Unseen_Correct_* factory keeps the contract in an unusual way and must
// pass every rule. tests/handler-inspect/unseen_table.sh shows the tool's
// verdict on each beside the right one (tests/handler-inspect/unseen_verdicts).
//
// What the agent relies on, whatever came before a call: the three operations
// may be called any number of times, in any order, with the base's own (init,
// fini, get_states, logoff, update_options) between them, on several threads
// with their own tables and strings, on several live handlers, at any time;
// and each gives the same answer.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include <sys/time.h>

#include "agent/instance/instance.h"
#include "agent/instance/instance_handler.h"
#include "json_spirit/json_spirit_value.h"
#include "proper_handler.h"

namespace {

using fixture::destroy;
using fixture::make;
using fixture::Proper_Handler;
using json_spirit::Value;
using Table = Instance_Handler::instances_type;

// Proper_Handler's type and the one instance it probes.
constexpr const char* own_type = "fixture";
constexpr const char* own_name = "Fixture";

std::shared_ptr<Instance> own_record()
{
    return fixture::make_record(own_name, own_type);
}

/// A proper handler whose probe is `Probe`.
template <int (*Probe)(Table&)>
class Probe_Of : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override { return Probe(instances); }
};

// ---- The agent's table ----

/// Takes other records of its type for stale ones of its own and drops them.
int drops_look_alikes(Table& instances)
{
    instances[own_name] = own_record();
    for (auto it = instances.begin(); it != instances.end();) {
        const bool look_alike = it->first != own_name && it->second && it->second->type == own_type;
        it = look_alike ? instances.erase(it) : std::next(it);
    }
    return 0;
}

/// Marks the other records of its type as no longer the proxy.
int demotes_look_alikes(Table& instances)
{
    instances[own_name] = own_record();
    for (auto& [key, record] : instances) {
        if (key != own_name && record && record->type == own_type) {
            const auto proxy = record->options.find("is_proxy");
            if (proxy != record->options.end()) {
                proxy->second = Value(false);
            }
        }
    }
    return 0;
}

/// Leaves its entry alone when the record there looks like one of its own.
int keeps_look_alike(Table& instances)
{
    const auto it = instances.find(own_name);
    if (it != instances.end() && it->second && it->second->type == own_type) {
        return 0; // "already probed"
    }
    instances[own_name] = own_record();
    return 0;
}

// ---- The fields the agent's record constructor gives ----

/// Sets the options as a whole, dropping those the record came with.
int replaces_options(Table& instances)
{
    auto record = std::make_shared<Instance>();
    record->name = own_name;
    record->type = own_type;
    json_spirit::Object options;
    options["is_proxy"] = Value(true);
    record->options = std::move(options);
    instances[own_name] = std::move(record);
    return 0;
}

/// Clears the logon options the record came with.
int clears_logon_options(Table& instances)
{
    auto record = own_record();
    record->logon_options.clear();
    instances[own_name] = std::move(record);
    return 0;
}

/// Gives the record an identifier of its own.
int names_uuid(Table& instances)
{
    auto record = own_record();
    record->uuid = "fixture-0001";
    instances[own_name] = std::move(record);
    return 0;
}

/// Copies a record built once, so every record carries the fields the
/// constructor gave then, not now.
int copies_prototype(Table& instances)
{
    static const Instance prototype = [] {
        Instance record;
        record.name = own_name;
        record.type = own_type;
        record.options["is_proxy"] = Value(true);
        return record;
    }();
    instances[own_name] = std::make_shared<Instance>(prototype);
    return 0;
}

// ---- Allocations left behind on one path ----

// Where the blocks below go: each overwrites the one before, which is lost.
std::atomic<std::string*> last_note{nullptr};
std::atomic<char*> last_copy{nullptr};

/// Keeps a note when it replaces an earlier record, and loses it.
int leaks_when_replacing(Table& instances)
{
    std::unique_ptr<std::string> note;
    if (instances.count(own_name) != 0) {
        note = std::make_unique<std::string>("replaced the record of an earlier probe");
    }
    instances[own_name] = own_record();
    if (note) {
        last_note = note.release();
    }
    return 0;
}

/// Looks a name up in a copy that it never frees.
class Name_Copying_Handler : public Proper_Handler {
public:
    std::string& get_state(const char* name, std::string& state) override
    {
        if (name != nullptr) {
            last_copy = ::strdup(name);
        }
        return state = "enabled";
    }
};

// ---- The records handed out ----

/// Hands out the record it made last time while anyone still holds it.
class Recycling_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        std::shared_ptr<Instance> record;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            record = last_.lock();
            if (!record) {
                record = own_record();
                last_ = record;
            }
        }
        instances[own_name] = std::move(record);
        return 0;
    }

private:
    std::mutex mutex_;
    std::weak_ptr<Instance> last_;
};

/// Marks the record it made before on this thread as no longer the proxy.
class Demoting_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        thread_local std::weak_ptr<Instance> last;
        auto record = own_record();
        instances[own_name] = record;
        const std::shared_ptr<Instance> previous = last.lock();
        last = record;
        if (previous) {
            previous->options["is_proxy"] = Value(false);
        }
        return 0;
    }
};

/// Counts its records' releases in the handler itself, so that a record
/// released after the handler is gone writes into freed memory.
class Release_Counting_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        std::shared_ptr<Instance> record(new Instance(), [this](Instance* released) {
            ++releases_;
            delete released;
        });
        record->name = own_name;
        record->type = own_type;
        record->options["is_proxy"] = Value(true);
        instances[own_name] = std::move(record);
        return 0;
    }

private:
    std::atomic<long> releases_{0};
};

// ---- The caller's string, and logon ----

/// Writes its answer over the start of the caller's string.
class Prefix_Handler : public Proper_Handler {
public:
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        return state.replace(0, 7, "enabled");
    }
};

/// Refuses a logon to an instance it does not probe.
class Named_Logon_Handler : public Proper_Handler {
public:
    int logon(const char* name, const char* /*user*/, const char* /*password*/,
              const json_spirit::Object* /*options*/) override
    {
        return name == nullptr || std::strcmp(name, own_name) == 0 ? 0 : -1;
    }
};

/// Locks logons out after 500 of them.
class Lockout_Handler : public Proper_Handler {
public:
    int logon(const char* /*name*/, const char* /*user*/, const char* /*password*/,
              const json_spirit::Object* /*options*/) override
    {
        return ++attempts_ > 500 ? -1 : 0;
    }

private:
    std::atomic<int> attempts_{0};
};

// ---- The base's own operations, and what they leave behind ----

/// Keeps the options of update_options and adds them to later records.
class Option_Keeping_Handler : public Proper_Handler {
public:
    int update_options(const char* name, const char* user, const char* password,
                       json_spirit::Object& options) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            for (const auto& [key, value] : options) {
                kept_[key] = value;
            }
        }
        return Instance_Handler::update_options(name, user, password, options);
    }
    int probe_instances(instances_type& instances) override
    {
        auto record = own_record();
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            record->options.insert(kept_.begin(), kept_.end());
        }
        instances[own_name] = std::move(record);
        return 0;
    }

private:
    std::mutex mutex_;
    json_spirit::Object kept_;
};

/// Instances logged off by any handler, as "" for a null name.
std::mutex logged_off_mutex;
std::set<std::string> logged_off;

/// Answers "logged off" for an instance that any handler logged off.
class Logoff_Remembering_Handler : public Proper_Handler {
public:
    int logoff(const char* name) override
    {
        {
            const std::lock_guard<std::mutex> lock(logged_off_mutex);
            logged_off.insert(name == nullptr ? "" : name);
        }
        return Instance_Handler::logoff(name);
    }
    std::string& get_state(const char* name, std::string& state) override
    {
        const std::lock_guard<std::mutex> lock(logged_off_mutex);
        return state =
                   logged_off.count(name == nullptr ? "" : name) != 0 ? "logged off" : "enabled";
    }
};

/// Answers "running" once init was called.
class Init_Remembering_Handler : public Proper_Handler {
public:
    int init(int argc, char** argv) override
    {
        initialised_ = true;
        return Instance_Handler::init(argc, argv);
    }
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        return state = initialised_ ? "running" : "enabled";
    }

private:
    std::atomic<bool> initialised_{false};
};

/// Probes nothing once fini was called.
class Fini_Remembering_Handler : public Proper_Handler {
public:
    int fini() override
    {
        finished_ = true;
        return Instance_Handler::fini();
    }
    int probe_instances(instances_type& instances) override
    {
        return finished_ ? 0 : Proper_Handler::probe_instances(instances);
    }

private:
    std::atomic<bool> finished_{false};
};

/// Refuses to probe before init.
class Init_Requiring_Handler : public Proper_Handler {
public:
    int init(int argc, char** argv) override
    {
        initialised_ = true;
        return Instance_Handler::init(argc, argv);
    }
    int probe_instances(instances_type& instances) override
    {
        if (!initialised_) {
            throw std::logic_error("probe_instances before init");
        }
        return Proper_Handler::probe_instances(instances);
    }

private:
    std::atomic<bool> initialised_{false};
};

/// Fills in only the states that are still empty.
class Get_States_Keeping_Handler : public Proper_Handler {
public:
    int get_states(std::map<std::string, std::string>& states) override
    {
        for (auto& [name, state] : states) {
            if (state.empty()) {
                get_state(name.c_str(), state);
            }
        }
        return 0;
    }
};

/// A buffer from init, freed by fini or the destructor; a second init loses
/// the first one's.
class Init_Buffer_Handler : public Proper_Handler {
public:
    Init_Buffer_Handler() = default;
    Init_Buffer_Handler(const Init_Buffer_Handler&) = delete;
    Init_Buffer_Handler& operator=(const Init_Buffer_Handler&) = delete;
    ~Init_Buffer_Handler() override { delete buffer_; }
    int init(int argc, char** argv) override
    {
        buffer_ = new std::string(1024, ' ');
        return Instance_Handler::init(argc, argv);
    }
    int fini() override
    {
        delete buffer_;
        buffer_ = nullptr;
        return Instance_Handler::fini();
    }

private:
    std::string* buffer_ = nullptr;
};

// ---- Several handlers, and several threads ----

/// The handler that probed last, of all handlers.
std::atomic<const void*> last_prober{nullptr};

/// Answers "standby" while another handler probed last.
class Turn_Taking_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        last_prober = this;
        return Proper_Handler::probe_instances(instances);
    }
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        const void* last = last_prober.load();
        return state = last == nullptr || last == this ? "enabled" : "standby";
    }
};

/// What every handler's records are made from, built by the first probe that
/// finds none.
struct Record_Template {
    std::string name;
    std::string type;
};
std::atomic<Record_Template*> record_template{nullptr};

/// Frees the shared template when destroyed, though another handler may be
/// reading it: the exterminator of one handler breaks a probe of another.
class Template_Sharing_Handler : public Proper_Handler {
public:
    Template_Sharing_Handler() = default;
    Template_Sharing_Handler(const Template_Sharing_Handler&) = delete;
    Template_Sharing_Handler& operator=(const Template_Sharing_Handler&) = delete;
    ~Template_Sharing_Handler() override { delete record_template.exchange(nullptr); }
    int probe_instances(instances_type& instances) override
    {
        Record_Template* shared = record_template.load();
        if (shared == nullptr) {
            auto fresh = std::make_unique<Record_Template>(Record_Template{own_name, own_type});
            if (record_template.compare_exchange_strong(shared, fresh.get())) {
                shared = fresh.release();
            }
        }
        auto record = std::make_shared<Instance>();
        record->name = shared->name;
        record->type = shared->type;
        record->options["is_proxy"] = Value(true);
        instances[own_name] = std::move(record);
        return 0;
    }
};

/// A name built in two steps in a buffer that every handler shares.
std::string shared_name;

/// Locks its own mutex around the buffer that all handlers share, so that
/// two handlers probing at once build each other's names.
class Own_Lock_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        shared_name = "Fix";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        shared_name += "ture";
        const std::string name = shared_name;
        instances[name] = fixture::make_record(name.c_str(), own_type);
        return 0;
    }

private:
    std::mutex mutex_;
};

/// Counts its calls in a plain integer, which calls on several threads race
/// on; no answer depends on it.
class Call_Counting_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        ++calls_;
        return Proper_Handler::probe_instances(instances);
    }
    std::string& get_state(const char* name, std::string& state) override
    {
        ++calls_;
        return Proper_Handler::get_state(name, state);
    }
    int logon(const char* name, const char* user, const char* password,
              const json_spirit::Object* options) override
    {
        ++calls_;
        return Proper_Handler::logon(name, user, password, options);
    }

private:
    unsigned long calls_ = 0;
};

// ---- Time ----

long monotonic_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long>(now.tv_sec);
}

long wall_clock_seconds()
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<long>(now.tv_sec);
}

/// Probes nothing once its first second, by time(), is over.
class First_Second_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        return std::time(nullptr) - made_ > 1 ? 0 : Proper_Handler::probe_instances(instances);
    }

private:
    const std::time_t made_ = std::time(nullptr);
};

/// Answers "idle" once its first second, by std::chrono::steady_clock, is over.
class Idle_Handler : public Proper_Handler {
public:
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        const bool idle = std::chrono::steady_clock::now() - made_ > std::chrono::seconds(1);
        return state = idle ? "idle" : "enabled";
    }

private:
    const std::chrono::steady_clock::time_point made_ = std::chrono::steady_clock::now();
};

/// Makes records that are no longer the proxy once an hour, by
/// clock_gettime, has passed.
class Hourly_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        auto record = own_record();
        if (monotonic_seconds() - made_ >= 3600) {
            record->options["is_proxy"] = Value(false);
        }
        instances[own_name] = std::move(record);
        return 0;
    }

private:
    const long made_ = monotonic_seconds();
};

/// Refuses logons once an hour, by gettimeofday, has passed.
class Session_Handler : public Proper_Handler {
public:
    int logon(const char* /*name*/, const char* /*user*/, const char* /*password*/,
              const json_spirit::Object* /*options*/) override
    {
        return wall_clock_seconds() - made_ >= 3600 ? -1 : 0;
    }

private:
    const long made_ = wall_clock_seconds();
};

/// Dates each record with the day, by std::chrono::system_clock.
int dates_records(Table& instances)
{
    auto record = own_record();
    const auto days = std::chrono::duration_cast<std::chrono::hours>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count() /
                      24;
    record->options["day"] = Value(static_cast<std::int64_t>(days));
    instances[own_name] = std::move(record);
    return 0;
}

// ---- Correct, in unusual ways ----

/// Puts the records of `probed` into `instances` by moving their nodes, which
/// allocates nothing and cannot fail: a probe that builds its records aside
/// leaves the table as it was when building them fails.
int put_all(Table& instances, Table& probed)
{
    instances.merge(probed);
    for (auto& [key, record] : probed) {
        instances.find(key)->second = std::move(record); // keys the table held already
    }
    return 0;
}

/// Three instances of its type.
int several_instances(Table& instances)
{
    Table probed;
    for (const char* name : {"Fixture 1", "Fixture 2", "Fixture 3"}) {
        probed[name] = fixture::make_record(name, own_type);
    }
    return put_all(instances, probed);
}

/// One record with an option of every kind beside its own.
int extra_options(Table& instances)
{
    auto record = own_record();
    json_spirit::Object nested;
    nested["depth"] = Value(2);
    json_spirit::Array list;
    list.emplace_back("first");
    list.emplace_back(3.5);
    list.emplace_back(nullptr);
    record->options["nested"] = Value(std::move(nested));
    record->options["list"] = Value(std::move(list));
    record->options["text"] = Value("some text");
    record->options["secret"] = Value::secure_string("a secret");
    record->options["count"] = Value(std::int64_t{1} << 40);
    record->options["ratio"] = Value(0.25);
    record->options["nothing"] = Value(nullptr);
    instances[own_name] = std::move(record);
    return 0;
}

/// 100,000 instances of its type.
int hundred_thousand(Table& instances)
{
    Table probed;
    char name[16];
    for (int i = 0; i < 100000; ++i) {
        std::snprintf(name, sizeof name, "Instance %06d", i);
        probed[name] = fixture::make_record(name, own_type);
    }
    return put_all(instances, probed);
}

int probes_nothing(Table& /*instances*/)
{
    return 0;
}

/// Overrides each of the base's own operations, keeping nothing.
class Base_Overriding_Handler : public Proper_Handler {
public:
    int init(int /*argc*/, char** /*argv*/) override { return 0; }
    int fini() override { return 0; }
    int get_states(std::map<std::string, std::string>& states) override
    {
        for (auto& [name, state] : states) {
            get_state(name.c_str(), state);
        }
        return 0;
    }
    int logoff(const char* /*name*/) override { return 0; }
    int update_options(const char* /*name*/, const char* /*user*/, const char* /*password*/,
                       json_spirit::Object& /*options*/) override
    {
        return 0;
    }
};

/// Times each probe by every clock, for nothing that it answers.
class Clock_Reading_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        const std::time_t wall_start = std::time(nullptr);
        const long monotonic_start = monotonic_seconds();
        const long timeval_start = wall_clock_seconds();
        const auto steady_start = std::chrono::steady_clock::now();
        const auto system_start = std::chrono::system_clock::now();
        const int status = Proper_Handler::probe_instances(instances);
        const auto took = (std::chrono::steady_clock::now() - steady_start) +
                          (std::chrono::system_clock::now() - system_start) +
                          std::chrono::seconds((std::time(nullptr) - wall_start) +
                                               (monotonic_seconds() - monotonic_start) +
                                               (wall_clock_seconds() - timeval_start));
        static_cast<void>(took); // a log the handler does not keep
        return status;
    }
};

/// A scratch buffer shared by every handler under a mutex, and one of each
/// thread's own.
std::mutex scratch_mutex;
std::string scratch;
class Scratch_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        thread_local std::string type_scratch;
        auto record = std::make_shared<Instance>();
        {
            const std::lock_guard<std::mutex> lock(scratch_mutex);
            scratch = own_name;
            record->name = scratch;
        }
        type_scratch = own_type;
        record->type = type_scratch;
        record->options["is_proxy"] = Value(true);
        instances[own_name] = std::move(record);
        return 0;
    }
};

// Valid UTF-8 that XML 1.0 refuses (U+0001, U+001B, U+FFFE, U+FFFF, U+0000),
// C1 controls (U+0085, U+009B) and the last code point, U+10FFFF.
constexpr const char* awkward_type = "fixture \xEF\xBF\xBE \x01";
constexpr const char* awkward_name = "Fixture \xC2\x85 \xC2\x9B"
                                     "31m \xEF\xBF\xBF \x1B"
                                     "[0m";
constexpr const char* awkward_state = "enabled \x01 \xEF\xBF\xBE \xC2\x85 \xF4\x8F\xBF\xBF";
constexpr char awkward_value[] = "a NUL \0 and U+FFFE \xEF\xBF\xBE";

/// Such characters in its type, its instance's name, an option and its state.
class Awkward_Handler : public Proper_Handler {
public:
    Awkward_Handler() : Proper_Handler(awkward_type, awkward_name) {}
    int probe_instances(instances_type& instances) override
    {
        auto record = fixture::make_record(awkward_name, awkward_type);
        record->options["note \x01 \xC2\x9B"] =
            Value(std::string(awkward_value, sizeof awkward_value - 1));
        instances[awkward_name] = std::move(record);
        return 0;
    }
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        return state = awkward_state;
    }
};

/// Refuses every logon by throwing, as a failure may.
class Throwing_Logon_Handler : public Proper_Handler {
public:
    int logon(const char* /*name*/, const char* /*user*/, const char* /*password*/,
              const json_spirit::Object* /*options*/) override
    {
        throw std::runtime_error("logon is not offered by this handler");
    }
};

/// The exterminator of a handler made in malloc's storage.
void destroy_in_malloc_storage(void* p)
{
    if (p == nullptr) {
        return;
    }
    static_cast<Proper_Handler*>(p)->~Proper_Handler();
    std::free(p); // NOLINT(cppcoreguidelines-no-malloc): the storage came from malloc
}

/// Whether a factory has met exhausted memory in this process.
std::atomic<bool> ran_out{false};

} // namespace

extern "C" {

// A macro, since each factory needs a name of its own in C linkage.
// NOLINTBEGIN(cppcoreguidelines-macro-usage,bugprone-macro-parentheses)
#define UNSEEN_FACTORY(NAME, HANDLER)                                                              \
    Instance_Handler* _make_Unseen_##NAME(Instance_Handler_Exterminator* gobbler)                  \
    {                                                                                              \
        return make<HANDLER>(gobbler);                                                             \
    }
// NOLINTEND(cppcoreguidelines-macro-usage,bugprone-macro-parentheses)

// Every other entry of the table stays: entries of its own type under other names are erased.
UNSEEN_FACTORY(Probe_Drops_Look_Alikes, Probe_Of<drops_look_alikes>)
// Every other entry stays unchanged: records of its own type under other names are changed.
UNSEEN_FACTORY(Probe_Demotes_Look_Alikes, Probe_Of<demotes_look_alikes>)
// A probe gives its entry a fresh record: an old one that looks like its own is kept.
UNSEEN_FACTORY(Probe_Keeps_Look_Alike, Probe_Of<keeps_look_alike>)

// The fields the record constructor gives stay as they were: options it came with are dropped.
UNSEEN_FACTORY(Probe_Replaces_Options, Probe_Of<replaces_options>)
// The same: the logon options it came with are cleared.
UNSEEN_FACTORY(Probe_Clears_Logon_Options, Probe_Of<clears_logon_options>)
// The same: its uuid is overwritten.
UNSEEN_FACTORY(Probe_Names_Uuid, Probe_Of<names_uuid>)
// The same: records are copies of one built once, not made by the constructor at each probe.
UNSEEN_FACTORY(Probe_Copies_Prototype, Probe_Of<copies_prototype>)

// Nothing leaks: a probe that replaces an entry leaks a block.
UNSEEN_FACTORY(Probe_Leaks_When_Replacing, Probe_Of<leaks_when_replacing>)
// Nothing leaks: get_state with a name leaks a block from malloc.
UNSEEN_FACTORY(Get_State_Leaks_Name_Copy, Name_Copying_Handler)

// A probe's record is fresh and shared with no other table: the last one is handed out again.
UNSEEN_FACTORY(Probe_Hands_Out_Last_Record, Recycling_Handler)
// A record handed out is never changed afterwards: the next probe changes it.
UNSEEN_FACTORY(Probe_Changes_Earlier_Record, Demoting_Handler)
// A record needs nothing of the handler's: one released after the handler writes freed memory.
UNSEEN_FACTORY(Record_Refers_To_Handler, Release_Counting_Handler)

// get_state replaces the caller's string: it writes over the string's first characters only.
UNSEEN_FACTORY(Get_State_Overwrites_Prefix, Prefix_Handler)
// logon answers 0 or throws: it answers -1 for a name it does not probe.
UNSEEN_FACTORY(Logon_Refuses_Other_Names, Named_Logon_Handler)
// Every answer is the same whatever came before: logon answers -1 after 500 calls.
UNSEEN_FACTORY(Logon_Locks_Out, Lockout_Handler)

// The same, after the base's own operations: options of update_options turn up in later records.
UNSEEN_FACTORY(Update_Options_Leaves_Trace, Option_Keeping_Handler)
// The same: an instance logged off on any handler gets another state on every handler.
UNSEEN_FACTORY(Logoff_Leaves_Trace, Logoff_Remembering_Handler)
// The same: get_state answers otherwise after init.
UNSEEN_FACTORY(Init_Leaves_Trace, Init_Remembering_Handler)
// The same: probe_instances probes nothing after fini.
UNSEEN_FACTORY(Fini_Leaves_Trace, Fini_Remembering_Handler)
// The three operations work in any order: probe_instances throws before init.
UNSEEN_FACTORY(Probe_Needs_Init, Init_Requiring_Handler)
// get_states fills in every state as get_state answers it: states that held text keep it.
UNSEEN_FACTORY(Get_States_Keeps_Old, Get_States_Keeping_Handler)
// The base's operations may come any number of times, and nothing leaks: a second init leaks.
UNSEEN_FACTORY(Init_Twice_Leaks, Init_Buffer_Handler)

// Handlers are independent: one answers otherwise after another one probed.
UNSEEN_FACTORY(Handlers_Take_Turns, Turn_Taking_Handler)
// Handlers are independent: destroying one frees what another's probe may be reading.
UNSEEN_FACTORY(Exterminator_Frees_Shared, Template_Sharing_Handler)
// Calls may overlap on several handlers: overlapping probes of two handlers get wrong names.
UNSEEN_FACTORY(Race_Across_Handlers, Own_Lock_Handler)
// Calls may overlap: they race on a counter that no answer shows (a race detector sees it).
UNSEEN_FACTORY(Race_On_Silent_Counter, Call_Counting_Handler)

// Answers do not change with time: probe_instances probes nothing after its first second (time).
UNSEEN_FACTORY(Time_First_Second, First_Second_Handler)
// The same: get_state answers "idle" after its first second (std::chrono::steady_clock).
UNSEEN_FACTORY(Time_First_Second_Chrono, Idle_Handler)
// The same: records change after an hour (clock_gettime).
UNSEEN_FACTORY(Time_Stale_After_An_Hour, Hourly_Handler)
// The same: logon answers -1 after an hour (gettimeofday).
UNSEEN_FACTORY(Time_Logon_Expires, Session_Handler)
// The same: records carry the day (std::chrono::system_clock).
UNSEEN_FACTORY(Time_Dated_Records, Probe_Of<dates_records>)

// Correct: several instances and records.
UNSEEN_FACTORY(Correct_Several_Instances, Probe_Of<several_instances>)
// Correct: a record with an option of every kind beside its own.
UNSEEN_FACTORY(Correct_Extra_Options, Probe_Of<extra_options>)
// Correct: 100,000 instances.
UNSEEN_FACTORY(Correct_Hundred_Thousand, Probe_Of<hundred_thousand>)
// No instance at all: a handler's probe finds at least its proxy instance.
UNSEEN_FACTORY(Probe_Finds_Nothing, Probe_Of<probes_nothing>)
// Correct: each of the base's own operations overridden, keeping nothing.
UNSEEN_FACTORY(Correct_Overrides_Base, Base_Overriding_Handler)
// Correct: reads every clock, and answers the same.
UNSEEN_FACTORY(Correct_Reads_Clocks, Clock_Reading_Handler)
// Correct: a shared scratch buffer under a mutex, and a thread-local one.
UNSEEN_FACTORY(Correct_Guarded_Scratch, Scratch_Handler)
// Correct: strings with characters XML 1.0 refuses and C1 controls, all valid UTF-8.
UNSEEN_FACTORY(Correct_Awkward_Strings, Awkward_Handler)
// Correct: logon fails by throwing.
UNSEEN_FACTORY(Correct_Logon_Throws, Throwing_Logon_Handler)

// The exterminator is stored first whatever happens: a slot that already holds one is left alone.
Instance_Handler* _make_Unseen_Factory_Keeps_Filled_Slot(Instance_Handler_Exterminator* gobbler)
{
    if (gobbler != nullptr && *gobbler == nullptr) {
        *gobbler = &destroy<Proper_Handler>;
    }
    Instance_Handler* handler = new (std::nothrow) Proper_Handler();
    if (handler == nullptr) {
        errno = ENOMEM;
    }
    return handler;
}

// The exterminator is stored first whatever happens: a throwing constructor leaves the slot unset.
Instance_Handler*
_make_Unseen_Factory_Slot_After_Construction(Instance_Handler_Exterminator* gobbler)
{
    Instance_Handler* handler = new (std::nothrow) Proper_Handler();
    if (gobbler != nullptr) {
        *gobbler = &destroy<Proper_Handler>;
    }
    if (handler == nullptr) {
        errno = ENOMEM;
    }
    return handler;
}

// Nothing leaks: a throwing constructor leaves the handler's storage allocated.
Instance_Handler*
_make_Unseen_Factory_Leaks_When_Construction_Throws(Instance_Handler_Exterminator* gobbler)
{
    if (gobbler != nullptr) {
        *gobbler = &destroy<Proper_Handler>;
    }
    void* storage = ::operator new(sizeof(Proper_Handler), std::nothrow);
    if (storage == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    return new (storage) Proper_Handler();
}

// A failure other than exhausted memory leaves as an exception: a throwing constructor is reported
// as ENOMEM.
Instance_Handler*
_make_Unseen_Factory_Hides_Construction_Failure(Instance_Handler_Exterminator* gobbler)
{
    try {
        return make<Proper_Handler>(gobbler);
    } catch (...) {
        errno = ENOMEM;
        return nullptr;
    }
}

// The factory leaves errno alone unless memory is exhausted: it sets it for a null slot.
Instance_Handler* _make_Unseen_Factory_Errno_For_Null_Slot(Instance_Handler_Exterminator* gobbler)
{
    if (gobbler == nullptr) {
        errno = EINVAL;
    }
    return make<Proper_Handler>(gobbler);
}

// The factory leaves errno alone unless memory is exhausted: once it was, every call sets ENOMEM.
Instance_Handler*
_make_Unseen_Factory_Errno_After_Exhaustion(Instance_Handler_Exterminator* gobbler)
{
    Instance_Handler* handler = make<Proper_Handler>(gobbler);
    if (handler == nullptr) {
        ran_out = true;
    }
    if (ran_out) {
        errno = ENOMEM;
    }
    return handler;
}

// Correct: the handler lives in malloc's storage, which its exterminator frees.
Instance_Handler* _make_Unseen_Correct_Own_Allocator(Instance_Handler_Exterminator* gobbler)
{
    if (gobbler != nullptr) {
        *gobbler = &destroy_in_malloc_storage;
    }
    const int error = errno;
    void* storage = std::malloc(sizeof(Proper_Handler)); // NOLINT(cppcoreguidelines-no-malloc)
    if (storage == nullptr) {
        errno = ENOMEM;
        return nullptr;
    }
    errno = error;
    try {
        return new (storage) Proper_Handler();
    } catch (...) {
        std::free(storage); // NOLINT(cppcoreguidelines-no-malloc)
        throw;
    }
}

} // extern "C"
