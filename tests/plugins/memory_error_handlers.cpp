// Handlers whose every answer is right but whose memory use is not: a fault
// that no answer shows, which only a memory checker (handler-inspect
// --memcheck) sees in a library built without sanitizers.
#include <cstddef>
#include <new>

#include "agent/instance/instance_handler.h"
#include "proper_handler.h"

namespace {

using fixture::make;
using fixture::Proper_Handler;

/// The scratch block's size, which the compiler cannot see through.
volatile std::size_t scratch_size = 24;
/// Where the handlers put what they read, so that the read stays.
volatile char sink = 0;

/// Reads one byte past the end of a heap block on every probe: the block's
/// rounding keeps the read from crashing.
class Reads_Past_Block_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        const std::size_t size = scratch_size;
        char* scratch = new char[size](); // throws before the table is touched
        sink = scratch[size];
        delete[] scratch;
        return Proper_Handler::probe_instances(instances);
    }
};

/// Releases a block of operator new[]'s with operator delete on every probe.
class Wrong_Deallocator_Handler : public Proper_Handler {
public:
    int probe_instances(instances_type& instances) override
    {
        char* scratch = new char[scratch_size](); // throws before the table is touched
        // Through a pointer, so that the compiler does not see the pair.
        void (*volatile release)(void*) = &::operator delete;
        release(scratch); // NOLINT(clang-analyzer-unix.MismatchedDeallocator): the fault shown
        return Proper_Handler::probe_instances(instances);
    }
};

} // namespace

extern "C" {
// A probe that reads one byte past a block it allocated.
Instance_Handler* _make_Memory_Reads_Past_Block(Instance_Handler_Exterminator* gobbler)
{
    return make<Reads_Past_Block_Handler>(gobbler);
}
// A probe that frees operator new[]'s block with operator delete.
Instance_Handler* _make_Memory_Wrong_Deallocator(Instance_Handler_Exterminator* gobbler)
{
    return make<Wrong_Deallocator_Handler>(gobbler);
}
}
