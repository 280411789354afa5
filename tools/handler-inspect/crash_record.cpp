/*
 * Converts a crash record to and from the flat body that travels in one frame, and names a crash's
 * cause from its si_code. encode lays out a Wire_Header, then each frame as an 8-byte word, then
 * for each module a Wire_Module followed by its segment pairs, build-id and name. decode reads the
 * same order back through a Cursor and throws Malformed on any unknown kind or flag, count beyond
 * its bound, body cut short or bytes left over. cause only reads a Record and needs nothing from
 * the other two.
 */
#include "crash_record.h"

#include <cinttypes>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace handler_inspect::crash {

namespace {

// Copies the value's bytes as they lie in memory, in the machine's byte order and with any
// padding; the wire structs are asserted to have none.
template <class T>
void append(std::string& body, const T& value)
{
    body.append(reinterpret_cast<const char*>(&value), sizeof value);
}

/// Reads the body front to back; every read is checked against what is left.
class Cursor {
public:
    explicit Cursor(std::string_view body) : body_(body) {}

    template <class T>
    T take(const char* what)
    {
        // Pieces start at any offset in the body, so the value is copied out with memcpy rather
        // than read through a cast pointer, which could be misaligned.
        T value{};
        std::memcpy(&value, bytes(sizeof value, what).data(), sizeof value);
        return value;
    }
    std::string_view bytes(std::size_t size, const char* what)
    {
        // at_ never passes body_.size(), so this subtraction cannot wrap, and a huge size cannot
        // overflow as at_ + size would; with 40 bytes, at_ 32 and a 16-byte take, 16 > 8 throws.
        if (size > body_.size() - at_) {
            throw Malformed(std::string("a record cut short in ") + what);
        }
        const std::string_view piece = body_.substr(at_, size);
        at_ += size;
        return piece;
    }
    std::size_t left() const noexcept { return body_.size() - at_; }

private:
    std::string_view body_;
    std::size_t at_ = 0;
};

void check(bool holds, const std::string& why)
{
    if (!holds) {
        throw Malformed(why);
    }
}

std::string hex(std::uint64_t value)
{
    char text[24];
    std::snprintf(text, sizeof text, "0x%" PRIx64, value);
    return text;
}

} // namespace

std::string encode(const Record& record)
{
    // The counts are stored in 16-bit fields, so they are bounded before the casts below, which
    // would otherwise truncate them.
    check(record.frames.size() <= max_frames, "too many frames");
    check(record.modules.size() <= max_modules, "too many modules");
    Wire_Header header{};
    header.kind = static_cast<std::uint32_t>(record.kind);
    header.signal = record.signal;
    header.code = record.code;
    header.sender = record.sender;
    header.address = record.address;
    header.thread = record.thread;
    header.flags =
        (record.work_thread ? wire_work_thread : 0U) | (record.exact_first ? wire_exact_first : 0U);
    header.frame_count = static_cast<std::uint16_t>(record.frames.size());
    header.module_count = static_cast<std::uint16_t>(record.modules.size());
    std::string body;
    // The order here (header, all frames, then each module with its parts) is the order decode
    // reads; changing one means changing the other.
    append(body, header);
    for (const std::uint64_t frame : record.frames) {
        append(body, frame);
    }
    for (const Module& module : record.modules) {
        // Keeps each size within its 16-bit field and the whole body within max_record_size, which
        // decode enforces on the other side.
        check(module.segments.size() <= max_segments &&
                  module.build_id.size() <= max_build_id_size &&
                  module.name.size() <= max_name_size,
              "a module beyond its bounds");
        Wire_Module wire{};
        wire.bias = module.bias;
        wire.segment_count = static_cast<std::uint16_t>(module.segments.size());
        wire.build_id_size = static_cast<std::uint16_t>(module.build_id.size());
        wire.name_size = static_cast<std::uint16_t>(module.name.size());
        wire.flags = module.main_program ? wire_main_program : 0;
        append(body, wire);
        for (const auto& [start, size] : module.segments) {
            append(body, start);
            append(body, size);
        }
        // Build-id and name carry no terminator; their lengths come only from build_id_size and
        // name_size.
        body += module.build_id;
        body += module.name;
    }
    return body;
}

Record decode(std::string_view body)
{
    // The total size is bounded before any parsing, so an oversized body is refused whatever its
    // counts claim.
    check(body.size() <= max_record_size, "a record of " + std::to_string(body.size()) +
                                              " bytes, above the bound of " +
                                              std::to_string(max_record_size));
    Cursor cursor(body);
    const auto header = cursor.take<Wire_Header>("its header");
    Record record;
    // Only kinds 1 (crash) through 4 (end_of_stacks) pass; the cast to Kind below relies on this.
    check(header.kind >= static_cast<std::uint32_t>(Kind::crash) &&
              header.kind <= static_cast<std::uint32_t>(Kind::end_of_stacks),
          "a record of unknown kind " + std::to_string(header.kind));
    // Any flag bit other than the two known ones, or a nonzero reserved word, rejects the record.
    check((header.flags & ~(wire_work_thread | wire_exact_first)) == 0 && header.reserved == 0,
          "a record with unknown flags");
    check(header.frame_count <= max_frames, std::to_string(header.frame_count) +
                                                " frames, above the bound of " +
                                                std::to_string(max_frames));
    check(header.module_count <= max_modules, std::to_string(header.module_count) +
                                                  " modules, above the bound of " +
                                                  std::to_string(max_modules));
    record.kind = static_cast<Kind>(header.kind);
    record.signal = header.signal;
    record.code = header.code;
    record.sender = header.sender;
    record.address = header.address;
    record.thread = header.thread;
    record.work_thread = (header.flags & wire_work_thread) != 0;
    record.exact_first = (header.flags & wire_exact_first) != 0;
    // Each take throws if the body runs out: a header claiming 64 frames in a 48-byte body fails
    // at the second frame.
    for (std::uint16_t i = 0; i < header.frame_count; ++i) {
        record.frames.push_back(cursor.take<std::uint64_t>("its frames"));
    }
    for (std::uint16_t i = 0; i < header.module_count; ++i) {
        const auto wire = cursor.take<Wire_Module>("a module");
        check(wire.segment_count <= max_segments && wire.build_id_size <= max_build_id_size &&
                  wire.name_size <= max_name_size && (wire.flags & ~wire_main_program) == 0,
              "a module beyond its bounds");
        Module module;
        module.bias = wire.bias;
        module.main_program = (wire.flags & wire_main_program) != 0;
        for (std::uint16_t s = 0; s < wire.segment_count; ++s) {
            const auto start = cursor.take<std::uint64_t>("a module's segments");
            const auto size = cursor.take<std::uint64_t>("a module's segments");
            module.segments.emplace_back(start, size);
        }
        // The string_view points into the caller's body, so the bytes are copied into owned
        // strings before the record is returned.
        module.build_id = std::string(cursor.bytes(wire.build_id_size, "a module's build-id"));
        module.name = std::string(cursor.bytes(wire.name_size, "a module's name"));
        record.modules.push_back(std::move(module));
    }
    // A body must be exactly one record: a 41-byte body holding a bare header with zero counts
    // leaves 1 byte and is refused.
    check(cursor.left() == 0, std::to_string(cursor.left()) + " bytes after the record");
    return record;
}

std::string cause(const Record& record)
{
    // Only crash records carry a signal; the other kinds have no cause.
    if (record.kind != Kind::crash) {
        return "";
    }
    const std::string at = hex(record.address);
    const std::string sender = std::to_string(record.sender);
    // These codes mean the same for any signal, so they are tried first; the per-signal codes
    // below reuse small numbers across signals (SEGV_MAPERR, BUS_ADRALN, ILL_ILLOPC and FPE_INTDIV
    // are all 1), so each is read only under its own signal.
    switch (record.code) {
    case SI_USER: return "sent by process " + sender;
    case SI_QUEUE: return "queued by process " + sender;
    case SI_TKILL: return "raised by the process itself (abort, raise or tgkill)";
    case SI_KERNEL:
        return record.signal == SIGSEGV
                   ? "a general protection fault (a non-canonical address or a privileged access)"
                   : "sent by the kernel";
    default: break;
    }
    // A code not matched below breaks out of its inner switch and falls through to the empty
    // result.
    switch (record.signal) {
    case SIGSEGV:
        switch (record.code) {
        case SEGV_MAPERR: return "address " + at + " not mapped";
        case SEGV_ACCERR: return "no permission to access address " + at;
        default: break;
        }
        break;
    case SIGBUS:
        switch (record.code) {
        case BUS_ADRALN: return "misaligned address " + at;
        case BUS_ADRERR: return "address " + at + " has nothing behind it (a file cut short?)";
        case BUS_OBJERR: return "a hardware error at address " + at;
        default: break;
        }
        break;
    case SIGILL:
        switch (record.code) {
        case ILL_ILLOPC: return "illegal opcode at " + at;
        case ILL_ILLOPN: return "illegal operand at " + at;
        case ILL_ILLADR: return "illegal addressing mode at " + at;
        case ILL_ILLTRP: return "illegal trap at " + at;
        case ILL_PRVOPC: return "privileged opcode at " + at;
        case ILL_PRVREG: return "privileged register at " + at;
        case ILL_COPROC: return "coprocessor error at " + at;
        case ILL_BADSTK: return "internal stack error at " + at;
        default: break;
        }
        break;
    case SIGFPE:
        switch (record.code) {
        case FPE_INTDIV: return "integer divide by zero at " + at;
        case FPE_INTOVF: return "integer overflow at " + at;
        case FPE_FLTDIV: return "floating-point divide by zero at " + at;
        case FPE_FLTOVF: return "floating-point overflow at " + at;
        case FPE_FLTUND: return "floating-point underflow at " + at;
        case FPE_FLTRES: return "floating-point inexact result at " + at;
        case FPE_FLTINV: return "invalid floating-point operation at " + at;
        case FPE_FLTSUB: return "subscript out of range at " + at;
        default: break;
        }
        break;
    default: break;
    }
    // Reached for SIGTRAP, SIGABRT and any other signal or code not named above, e.g. SIGABRT
    // raised through tgkill already matched SI_TKILL, but one with another code lands here.
    return "";
}

} // namespace handler_inspect::crash
