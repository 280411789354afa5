// The crash record's layout: what the recorder encodes decodes to the same
// record, and a body that breaks a bound or the layout is refused, however
// it is cut.
#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "crash_record.h"

namespace {

using namespace handler_inspect;
using crash::Kind;

// Two segments and a four-byte build id; only the name and bias vary between callers.
crash::Module module(const std::string& name, std::uint64_t bias)
{
    crash::Module made;
    made.name = name;
    made.bias = bias;
    made.segments = {{0, 0x1000}, {0x1000, 0x2345}};
    made.build_id = std::string("\x01\x02\x03\x04", 4);
    return made;
}

// A SIGSEGV on a work thread with two frames inside one module; only the faulting address varies.
crash::Record crash_at(std::uint64_t address)
{
    crash::Record record;
    record.signal = SIGSEGV;
    record.code = SEGV_MAPERR;
    record.address = address;
    record.thread = 42;
    record.work_thread = true;
    record.exact_first = true;
    record.frames = {0x7f0000001234, 0x7f0000005678};
    record.modules = {module("/lib/libfixture.so", 0x7f0000000000)};
    return record;
}

// Round-trips a plain crash, a main-program module with an empty name, a record with every bound
// at its maximum, a stack record and an end-of-stacks record. Each must decode equal to its
// source, within max_record_size.
TEST(Crash_Record, DecodesWhatItEncodes)
{
    crash::Record main_program = crash_at(0);
    main_program.modules[0].main_program = true;
    main_program.modules[0].name = "";
    crash::Record full = crash_at(0x10);
    // Frames, modules, segments, names and build id are all filled to their bounds, so the largest
    // record must still fit in max_record_size.
    full.frames.assign(crash::max_frames, 0x7f0000001000);
    full.modules.assign(crash::max_modules, module(std::string(crash::max_name_size, 'n'), 1));
    full.modules[0].segments.assign(crash::max_segments, {1, 2});
    full.modules[0].build_id.assign(crash::max_build_id_size, 'b');
    crash::Record stack;
    stack.kind = Kind::stack;
    stack.frames = {1, 2, 3};
    crash::Record end;
    end.kind = Kind::end_of_stacks;
    end.sender = 3;
    const crash::Record cases[] = {crash_at(0), main_program, full, stack, end};
    for (const auto& record : cases) {
        // The cases have no names, so the trace shows the kind.
        SCOPED_TRACE(static_cast<int>(record.kind));
        const std::string body = crash::encode(record);
        EXPECT_LE(body.size(), crash::max_record_size);
        EXPECT_EQ(crash::decode(body), record);
    }
}

// Each case cuts, extends or overwrites a valid encoding; decode must throw crash::Malformed with
// exactly the expected text.
TEST(Crash_Record, RefusesWhatBreaksALayoutOrABound)
{
    const std::string good = crash::encode(crash_at(0));
    // Copies the valid body and overwrites size raw bytes at offset at.
    const auto with = [&](std::size_t at, const void* value, std::size_t size) {
        std::string body = good;
        std::memcpy(body.data() + at, value, size);
        return body;
    };
    const std::uint32_t unknown_kind = 9;
    const std::uint32_t unknown_flag = 1U << 7;
    const std::uint16_t too_many_frames = crash::max_frames + 1;
    const std::uint16_t too_many_modules = crash::max_modules + 1;
    const std::uint16_t long_name = crash::max_name_size + 1;
    // crash_at writes two 8-byte frames right after the header, so the first module begins at
    // sizeof(Wire_Header) + 16.
    const std::size_t module_at = sizeof(crash::Wire_Header) + 2 * sizeof(std::uint64_t);
    // The messages fix the bounds at 64 frames and 32 modules. For the oversized body, the size
    // check is reported before anything in the body is read.
    struct Case {
        const char* name;
        std::string body;
        const char* error;
    } const cases[] = {
        {"empty", "", "a record cut short in its header"},
        {"header cut short", good.substr(0, 20), "a record cut short in its header"},
        {"frames cut short", good.substr(0, sizeof(crash::Wire_Header) + 4), // half a frame
         "a record cut short in its frames"},
        {"module cut short", good.substr(0, good.size() - 1),
         "a record cut short in a module's name"},
        {"a byte more", good + "x", "1 bytes after the record"},
        {"unknown kind", with(0, &unknown_kind, 4), "a record of unknown kind 9"},
        {"unknown flag", with(offsetof(crash::Wire_Header, flags), &unknown_flag, 4),
         "a record with unknown flags"},
        {"too many frames", with(offsetof(crash::Wire_Header, frame_count), &too_many_frames, 2),
         "65 frames, above the bound of 64"},
        {"too many modules", with(offsetof(crash::Wire_Header, module_count), &too_many_modules, 2),
         "33 modules, above the bound of 32"},
        {"a name beyond its bound",
         with(module_at + offsetof(crash::Wire_Module, name_size), &long_name, 2),
         "a module beyond its bounds"},
        {"huge", std::string(crash::max_record_size + 1, '\0'),
         "a record of 23593 bytes, above the bound of 23592"},
    };
    // A body that decodes fails the case. An exception of any other type escapes and fails the
    // whole test.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        try {
            crash::decode(c.body);
            ADD_FAILURE() << "decoded";
        } catch (const crash::Malformed& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

// cause() gives a text per signal and code. The sender, 7 here, appears only for SI_USER, and an
// unknown code such as 99 gives an empty text.
TEST(Crash_Record, SaysWhatTheSignalsCodeMeans)
{
    struct Case {
        int signal;
        int code;
        std::uint64_t address;
        const char* cause;
    } const cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0, "address 0x0 not mapped"},
        {SIGSEGV, SEGV_ACCERR, 0x7f00, "no permission to access address 0x7f00"},
        {SIGSEGV, SI_KERNEL, 0,
         "a general protection fault (a non-canonical address or a privileged access)"},
        {SIGBUS, BUS_ADRALN, 0x3, "misaligned address 0x3"},
        {SIGFPE, FPE_INTDIV, 0x401000, "integer divide by zero at 0x401000"},
        {SIGILL, ILL_ILLOPN, 0x401000, "illegal operand at 0x401000"},
        {SIGABRT, SI_TKILL, 0, "raised by the process itself (abort, raise or tgkill)"},
        {SIGTERM, SI_USER, 0, "sent by process 7"},
        {SIGSEGV, 99, 0, ""}, // a code the kernel may add later says nothing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cause);
        crash::Record record;
        record.signal = c.signal;
        record.code = c.code;
        record.address = c.address;
        record.sender = 7;
        EXPECT_EQ(crash::cause(record), c.cause);
    }
    // A stack record carries no signal, so its cause is empty.
    crash::Record stack;
    stack.kind = Kind::stack;
    EXPECT_EQ(crash::cause(stack), "");
}

} // namespace
