// Handlers whose fault a person must find: each fails in one operation, in a
// way that a verdict must say where. Built with debug information, stripped,
// and stripped with a separate debug file, so that the tests see what each
// gives. Each fault's line carries a marker comment ("fault: ...") that the
// tests look for, so that the line they expect follows the source.
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include <unistd.h>

#include "agent/instance/instance.h"
#include "agent/instance/instance_handler.h"
#include "proper_handler.h"

namespace {

using fixture::make;
using fixture::Proper_Handler;

/// A pointer the compiler cannot see is null, so that reading through it
/// is a real load and not a trap it put there.
int* volatile nothing = nullptr;
// Where a read lands, so that the read keeps its own line (a value that is
// only returned is read at the closing brace on some machines).
volatile int read_into = 0;

class Null_Read_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& /*instances*/) override
    {
        read_into = *nothing; // fault: null read in the probe
        return 0;
    }
};

class Abort_Handler : public Proper_Handler {
public:
    std::string& get_state(const char* /*name*/, std::string& state) override
    {
        std::abort(); // fault: abort in get_state
        return state;
    }
};

/// What the handler's own thread runs.
void read_nothing(std::atomic<int>& into)
{
    read_into = *nothing; // fault: null read on a second thread
    into = 1;
}

class Thread_Crash_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        std::atomic<int> read{0};
        std::thread worker(read_nothing, std::ref(read));
        worker.join();
        return Proper_Handler::probe_instances(instances) + read;
    }
};

/// An error of the handler's own, as a plug-in's author would define one.
class Inventory_Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class Throwing_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& /*instances*/) override
    {
        throw Inventory_Error("the inventory is not reachable"); // fault: escaping exception
    }
};

/// A lock that a thread of the handler's holds for good.
std::mutex inventory_lock;

void hold_inventory()
{
    const std::lock_guard<std::mutex> hold(inventory_lock);
    for (;;) {
        pause(); // fault: the thread that holds the lock
    }
}

class Hanging_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        static std::atomic<bool> started{false};
        if (!started.exchange(true)) {
            std::thread(hold_inventory).detach();
        }
        while (inventory_lock.try_lock()) { // until the holder has it
            inventory_lock.unlock();
            sched_yield();
        }
        const std::lock_guard<std::mutex> wait(inventory_lock); // fault: hang on a lock
        return Proper_Handler::probe_instances(instances);
    }
};

} // namespace

extern "C" {

Instance_Handler* _make_Crash_Null_Read(Instance_Handler_Exterminator* gobbler)
{
    return make<Null_Read_Handler>(gobbler);
}

Instance_Handler* _make_Crash_Abort(Instance_Handler_Exterminator* gobbler)
{
    return make<Abort_Handler>(gobbler);
}

Instance_Handler* _make_Crash_Second_Thread(Instance_Handler_Exterminator* gobbler)
{
    return make<Thread_Crash_Handler>(gobbler);
}

Instance_Handler* _make_Crash_Exception(Instance_Handler_Exterminator* gobbler)
{
    return make<Throwing_Handler>(gobbler);
}

Instance_Handler* _make_Crash_Hang(Instance_Handler_Exterminator* gobbler)
{
    return make<Hanging_Handler>(gobbler);
}

} // extern "C"
