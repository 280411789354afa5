// crash_record.h - what the loader's crash recorder tells the tool about one
// thread: its frames as raw addresses, why they were taken (a crash, a
// time-out, an exception), and the modules those addresses lie in.
//
// One record is the body of one frame of the framing. It is written by the
// child from a signal handler, so its layout is fixed and needs no
// allocation to encode; the tool decodes it as untrusted input, checking
// every count and size against its bound and the body's length.
#ifndef HANDLER_INSPECT_CRASH_RECORD_H
#define HANDLER_INSPECT_CRASH_RECORD_H

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace handler_inspect::crash {

constexpr std::size_t max_frames = 64;     ///< frames of one thread, innermost first
constexpr std::size_t max_modules = 32;    ///< modules of one record: those its frames lie in
constexpr std::size_t max_segments = 8;    ///< loadable segments of one module
constexpr std::size_t max_name_size = 512; ///< a module's path, cut to this
constexpr std::size_t max_build_id_size = 64;
/// Why the frames were taken.
enum class Kind : std::uint32_t {
    crash = 1,         ///< the thread received a fatal signal
    stack = 2,         ///< the thread was asked for its frames (a time-out)
    thrown = 3,        ///< an exception left an operation; frames from its throw
    end_of_stacks = 4, ///< every thread that would answer has answered
};

/// A module mapped in the child, as the child's dynamic loader saw it.
struct Module {
    std::string name;          ///< the path the loader used; empty if it had none
    std::uint64_t bias = 0;    ///< added to the file's virtual addresses
    bool main_program = false; ///< the loader's own executable
    /// The loadable segments, as (virtual address in the file, size).
    std::vector<std::pair<std::uint64_t, std::uint64_t>> segments;
    std::string build_id; ///< the GNU build-id note's bytes, if any

    bool operator==(const Module& other) const
    {
        return name == other.name && bias == other.bias && main_program == other.main_program &&
               segments == other.segments && build_id == other.build_id;
    }
};

struct Record {
    Kind kind = Kind::crash;
    int signal = 0;            ///< the signal's number (crash)
    int code = 0;              ///< its si_code
    int sender = 0;            ///< the process that sent it, for a signal sent by kill()
    std::uint64_t address = 0; ///< si_addr: the faulting address (crash)
    std::uint32_t thread = 0;  ///< the thread's id in the child's namespace
    bool work_thread = false;  ///< the thread that runs the rule's work
    bool exact_first = false;  ///< frames[0] is the faulting instruction, not a return address
    std::vector<std::uint64_t> frames;
    std::vector<Module> modules;

    bool operator==(const Record& other) const
    {
        return kind == other.kind && signal == other.signal && code == other.code &&
               sender == other.sender && address == other.address && thread == other.thread &&
               work_thread == other.work_thread && exact_first == other.exact_first &&
               frames == other.frames && modules == other.modules;
    }
};

/// A record that breaks the layout or a bound; what() says how.
class Malformed : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The body of `record`. Throws Malformed if it exceeds a bound.
std::string encode(const Record& record);

/// The record in `body`; throws Malformed unless the body is exactly one
/// record within every bound.
Record decode(std::string_view body);

/// What si_code says of a signal, in a few words ("address 0x0 not mapped",
/// "integer divide by zero", "sent by process 42"), or "" where it says
/// nothing more than the signal.
std::string cause(const Record& record);

// ---- the layout, for the recorder's writer -----------------------------------

/// The fixed part of a record's body, in the machine's byte order.
struct Wire_Header {
    std::uint32_t kind;
    std::int32_t signal;
    std::int32_t code;
    std::int32_t sender;
    std::uint64_t address;
    std::uint32_t thread;
    std::uint32_t flags; ///< wire_work_thread, wire_exact_first
    std::uint16_t frame_count;
    std::uint16_t module_count;
    std::uint32_t reserved; ///< zero
};
static_assert(sizeof(Wire_Header) == 40, "the header has no padding");

/// After the frames (8 bytes each), each module: this, then its segments
/// (two 8-byte words each), its build-id and its name.
struct Wire_Module {
    std::uint64_t bias;
    std::uint16_t segment_count;
    std::uint16_t build_id_size;
    std::uint16_t name_size;
    std::uint16_t flags; ///< wire_main_program
};
static_assert(sizeof(Wire_Module) == 16, "the module header has no padding");

constexpr std::uint32_t wire_work_thread = 1U << 0;
constexpr std::uint32_t wire_exact_first = 1U << 1;
constexpr std::uint16_t wire_main_program = 1U << 0;

/// The largest body a record can have; the framing refuses a longer one.
constexpr std::size_t max_record_size =
    sizeof(Wire_Header) + max_frames * 8 +
    max_modules * (sizeof(Wire_Module) + max_segments * 16 + max_build_id_size + max_name_size);

} // namespace handler_inspect::crash

#endif // HANDLER_INSPECT_CRASH_RECORD_H
