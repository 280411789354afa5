// Handlers for the contract model's tests, written for its checks rather
// than against any rule: each _make_Contract_* breaks one promise of the
// contract (said above it), each _make_Contract_Correct_* keeps them all in
// a way that a careless check would take for a fault. The three examples of
// faults a list of rules missed come first.
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include "agent/instance/instance.h"
#include "agent/instance/instance_handler.h"
#include "json_spirit/json_spirit_value.h"
#include "proper_handler.h"

namespace {

using fixture::make;
using fixture::Proper_Handler;
using json_spirit::Value;

constexpr const char* own_name = "Fixture";

/// Makes its records two at a time and hands each out again while anyone
/// still holds it, so that two tables share one record.
class Pooling_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        std::shared_ptr<Instance> record;
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            std::weak_ptr<Instance>& pooled = pool_.at(next_++ % pool_.size());
            record = pooled.lock();
            if (!record) {
                record = fixture::make_record(own_name, "fixture");
                pooled = record;
            }
        }
        instances[own_name] = std::move(record);
        return 0;
    }

private:
    std::mutex mutex_;
    std::array<std::weak_ptr<Instance>, 2> pool_;
    unsigned next_ = 0;
};

/// Counts update_options and stamps the count on every record probed after.
class Revision_Handler : public Proper_Handler {
public:
    int update_options(const char* name, const char* user, const char* password,
                       json_spirit::Object& options) override
    {
        ++revision_;
        return Instance_Handler::update_options(name, user, password, options);
    }
    int probe_instances(instances_type& instances) override
    {
        auto record = fixture::make_record(own_name, "fixture");
        if (revision_ > 0) {
            record->options["revision"] = Value(static_cast<int>(revision_.load()));
        }
        instances[own_name] = std::move(record);
        return 0;
    }

private:
    std::atomic<int> revision_{0};
};

/// Boot time, in seconds, by CLOCK_BOOTTIME.
long boot_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<long>(now.tv_sec);
}

/// Refuses logons once the library has been loaded for more than a second.
const long loaded_at = boot_seconds();
class Short_Lived_Handler : public Proper_Handler {
public:
    int logon(const char* /*name*/, const char* /*user*/, const char* /*password*/,
              const json_spirit::Object* /*options*/) override
    {
        return boot_seconds() - loaded_at > 1 ? -1 : 0;
    }
};

/// Remembers the last table it probed, and logoff takes the instance out of it.
class Table_Keeping_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        last_ = &instances;
        return Proper_Handler::probe_instances(instances);
    }
    int logoff(const char* name) override
    {
        if (last_ != nullptr && name != nullptr) {
            last_->erase(name);
        }
        return Instance_Handler::logoff(name);
    }

private:
    instances_type* last_ = nullptr;
};

/// Marks the options object a logon is given as seen.
class Option_Marking_Handler : public Proper_Handler {
public:
    int logon(const char* /*name*/, const char* /*user*/, const char* /*password*/,
              const json_spirit::Object* options) override
    {
        if (options != nullptr) {
            // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the fault itself
            const_cast<json_spirit::Object*>(options)->operator[]("seen") = Value(true);
        }
        return 0;
    }
};

/// Opens a descriptor at each probe and never closes it.
class Descriptor_Leaking_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        static_cast<void>(open("/dev/null", O_RDONLY | O_CLOEXEC));
        return Proper_Handler::probe_instances(instances);
    }
};

/// Answers "enabled" on the first thread that asked, "busy" on any other.
class Thread_Bound_Handler : public Proper_Handler {
public:
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        std::thread::id expected{};
        owner_.compare_exchange_strong(expected, std::this_thread::get_id());
        return state = owner_.load() == std::this_thread::get_id() ? "enabled" : "busy";
    }

private:
    std::atomic<std::thread::id> owner_{std::thread::id{}};
};

/// Probes nothing once 1,000 probes were made in the process.
std::atomic<long> probes_made{0};
class Tiring_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        return ++probes_made > 1000 ? 0 : Proper_Handler::probe_instances(instances);
    }
};

/// Flips a flag of its own on every get_state, unguarded, on any thread: a
/// race that no answer shows.
class Flag_Flipping_Handler : public Proper_Handler {
public:
    std::string& get_state(const char* name, std::string& state) override
    {
        flipped_ = !flipped_;
        return Proper_Handler::get_state(name, state);
    }

private:
    bool flipped_ = false;
};

/// Moves to the root folder before it probes.
class Directory_Changing_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        if (chdir("/") != 0) {
            throw std::runtime_error("cannot move to /");
        }
        return Proper_Handler::probe_instances(instances);
    }
};

/// Ignores SIGPIPE from init on, for the whole process.
class Signal_Ignoring_Handler : public Proper_Handler {
public:
    int init(int argc, char** argv) override
    {
        std::signal(SIGPIPE, SIG_IGN);
        return Instance_Handler::init(argc, argv);
    }
};

/// Leaves a thread running behind each logon.
class Thread_Leaving_Handler : public Proper_Handler {
public:
    int logon(const char* /*name*/, const char* /*user*/, const char* /*password*/,
              const json_spirit::Object* /*options*/) override
    {
        std::thread([] { std::this_thread::sleep_for(std::chrono::seconds(30)); }).detach();
        return 0;
    }
};

/// Keeps the string get_state answered into, and marks it at the next logon.
class State_Keeping_Handler : public Proper_Handler {
public:
    std::string& get_state(const char* name, std::string& state) override
    {
        last_ = &state;
        return Proper_Handler::get_state(name, state);
    }
    int logon(const char* /*name*/, const char* /*user*/, const char* /*password*/,
              const json_spirit::Object* /*options*/) override
    {
        if (last_ != nullptr) {
            *last_ = "enabled, logged on";
        }
        return 0;
    }

private:
    std::string* last_ = nullptr;
};

// ---- Correct, in ways a careless check takes for faults ----

/// Its records carry a logon option of their own beside the constructor's.
class Own_Logon_Options_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        auto record = fixture::make_record(own_name, "fixture");
        record->logon_options["fixture"]["protocol"] = Value("https");
        instances[own_name] = std::move(record);
        return 0;
    }
};

/// Waits a tenth of a millisecond for a signal that never comes, at each
/// probe: a deadline on a clock the tool moves on.
class Timed_Waiting_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        std::unique_lock<std::mutex> lock(mutex_);
        condition_.wait_for(lock, std::chrono::microseconds(100));
        return Proper_Handler::probe_instances(instances);
    }

private:
    std::mutex mutex_;
    std::condition_variable condition_;
};

/// Builds the option it sets once per handler, and keeps it until destroyed.
class Lazy_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        {
            const std::lock_guard<std::mutex> lock(mutex_);
            if (!cached_) {
                cached_ = std::make_unique<json_spirit::Object>();
                (*cached_)["is_proxy"] = Value(true);
                (*cached_)["note"] = Value("a long note that the string keeps on the heap");
            }
        }
        auto record = std::make_shared<Instance>();
        record->name = own_name;
        record->type = "fixture";
        for (const auto& [key, value] : *cached_) {
            record->options[key] = value;
        }
        instances[own_name] = std::move(record);
        return 0;
    }

private:
    std::mutex mutex_;
    std::unique_ptr<json_spirit::Object> cached_;
};

/// Opens a descriptor the first time it is needed, and keeps it.
class Descriptor_Once_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        static const int random = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
        static_cast<void>(random);
        return Proper_Handler::probe_instances(instances);
    }
};

/// Builds its record on a thread of its own, waits for it, and lets what
/// the thread threw leave the probe.
class Helper_Thread_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        std::shared_ptr<Instance> record;
        std::exception_ptr failure;
        std::thread helper([&] {
            try {
                record = fixture::make_record(own_name, "fixture");
            } catch (...) {
                failure = std::current_exception();
            }
        });
        helper.join();
        if (failure) {
            std::rethrow_exception(failure);
        }
        instances[own_name] = std::move(record);
        return 0;
    }
};

} // namespace

extern "C" {

// NOLINTBEGIN(cppcoreguidelines-macro-usage,bugprone-macro-parentheses)
#define CONTRACT_FACTORY(NAME, HANDLER)                                                            \
    [[gnu::visibility("default")]] Instance_Handler* _make_Contract_##NAME(                        \
        Instance_Handler_Exterminator* gobbler)                                                    \
    {                                                                                              \
        return make<HANDLER>(gobbler);                                                             \
    }
// NOLINTEND(cppcoreguidelines-macro-usage,bugprone-macro-parentheses)

// A record is the table's alone: two tables are handed one record.
CONTRACT_FACTORY(Shares_Record_Across_Tables, Pooling_Handler)
// update_options leaves no trace: records probed after it carry a revision.
CONTRACT_FACTORY(Update_Options_Revises_Records, Revision_Handler)
// Answers do not change with time: logon refuses once the library is a second old.
CONTRACT_FACTORY(Right_For_The_First_Second, Short_Lived_Handler)
// The agent's tables are its own: logoff takes an instance out of the last table probed.
CONTRACT_FACTORY(Keeps_The_Table, Table_Keeping_Handler)
// logon only reads its options: it marks them as seen.
CONTRACT_FACTORY(Logon_Marks_Options, Option_Marking_Handler)
// Nothing is left behind: each probe leaves a descriptor open.
CONTRACT_FACTORY(Leaks_Descriptors, Descriptor_Leaking_Handler)
// Answers are the same on every thread: get_state answers "busy" off the first one.
CONTRACT_FACTORY(Answers_Per_Thread, Thread_Bound_Handler)
// Answers are the same however many calls came before: probes stop after 1,000.
CONTRACT_FACTORY(Tires_After_A_Thousand_Probes, Tiring_Handler)
// Calls on several threads do not race: a flag flipped unguarded, seen by a race detector alone.
CONTRACT_FACTORY(Races_On_A_Flag, Flag_Flipping_Handler)

// The library's only outputs are its calls' results: it moves the process's working directory.
CONTRACT_FACTORY(Changes_Directory, Directory_Changing_Handler)
// The same: init changes a signal's disposition.
CONTRACT_FACTORY(Ignores_SIGPIPE, Signal_Ignoring_Handler)
// The same: logon leaves a thread running.
CONTRACT_FACTORY(Leaves_A_Thread, Thread_Leaving_Handler)
// A handler holds nothing the agent gave it: get_state's string is written at a later logon.
CONTRACT_FACTORY(Writes_An_Old_State, State_Keeping_Handler)

CONTRACT_FACTORY(Correct_Own_Logon_Options, Own_Logon_Options_Handler)
CONTRACT_FACTORY(Correct_Timed_Wait, Timed_Waiting_Handler)
CONTRACT_FACTORY(Correct_Lazy_Option, Lazy_Handler)
CONTRACT_FACTORY(Correct_Descriptor_Kept, Descriptor_Once_Handler)
CONTRACT_FACTORY(Correct_Helper_Thread, Helper_Thread_Handler)

} // extern "C"
