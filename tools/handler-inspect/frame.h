// frame.h - the one framing of every message between the processes of a
// child and the tool: the loader's steps and report, the guard's failure, and
// the reaper's status to its guard. Each is a fixed header (type, length) and
// a body of at most the bound of its type; a frame type is one row of kinds.
// The reader takes frames as the bytes arrive and trusts nothing in them
// until a report has decoded within its bounds.
#ifndef HANDLER_INSPECT_FRAME_H
#define HANDLER_INSPECT_FRAME_H

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "calls.h"

namespace handler_inspect::frame {

enum class Type : std::uint32_t {
    step = 1,    ///< the body is the calls that begin (calls.h), one word
    report = 2,  ///< the body is one JSON document
    failure = 3, ///< the guard could not contain the child; the body says why
    status = 4,  ///< the reaper's word to the guard: how the loader ended (a wait status)
};

/// Which pipe a frame travels on, and so which reader takes it: a frame of
/// another stream is one of unknown type there.
enum class Stream {
    to_tool,  ///< from the loader (and the guard that contains it) to the tool
    to_guard, ///< from the namespace's reaper to its guard
};

/// The header in front of every body, in the machine's byte order.
struct Header {
    std::uint32_t type;
    std::uint32_t length;
};
constexpr std::size_t header_size = sizeof(Header);
static_assert(header_size == 8, "the header is two 32-bit words");

/// The most a text body (a failure's reason) may hold.
constexpr std::size_t max_text_size = 1024;
/// Well above any honest report, and small enough that its decoded form
/// keeps the tool's memory low.
constexpr std::size_t max_report_size = std::size_t{1} << 20;
/// A word: the body of a step or a status.
constexpr std::size_t word_size = sizeof(std::uint32_t);
/// The deepest nesting of arrays and objects a report may have.
constexpr int max_depth = 128;

/// Why `body` is not one word, or "" when it is.
std::string one_word(std::string_view body);
/// Why `body` is not one word of known calls, or "" when it is.
std::string known_calls(std::string_view body);

/// A frame type: its stream, what its messages call it, the bound on its
/// body, and what else its body must be.
struct Kind {
    Type type;
    Stream stream;
    const char* noun; ///< "a step", as in "a step of 2000 bytes, above the bound of 4"
    std::size_t bound;
    std::string (*check)(std::string_view body); ///< why a body is wrong; null: none is
};

/// Every frame type, one row each.
inline constexpr Kind kinds[] = {
    {Type::step, Stream::to_tool, "a step", word_size, known_calls},
    {Type::report, Stream::to_tool, "a report", max_report_size, nullptr},
    {Type::failure, Stream::to_tool, "a failure", max_text_size, nullptr},
    {Type::status, Stream::to_guard, "a status", word_size, one_word},
};

/// A frame or report that breaks the rules; what() says how.
class Malformed : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The header and body of one message, ready to write.
std::string encode(Type type, std::string_view body);

/// `value` as the body of one word, in the machine's byte order.
std::string word(std::uint32_t value);
/// The word a body of one word holds; nothing for a body of another size.
std::optional<std::uint32_t> word_of(std::string_view body) noexcept;

/// The reading side of one stream: takes its bytes as they arrive and keeps
/// the last body of each type. After the first broken frame it keeps the
/// error and ignores everything else.
class Reader {
public:
    explicit Reader(Stream stream = Stream::to_tool) noexcept : stream_(stream) {}
    /// Takes the next `size` bytes of the stream.
    void feed(const char* data, std::size_t size);
    /// The stream ended: a frame cut short is an error.
    void finish();

    /// The body of the last frame of `type`, if one came.
    const std::optional<std::string>& last(Type type) const;
    /// The calls of the last step, or none before the first.
    Calls step() const;
    const std::optional<std::string>& report() const { return last(Type::report); }
    /// The guard's reason why it could not contain the child, or "".
    std::string failure() const { return last(Type::failure).value_or(""); }
    /// Empty while every frame so far was well formed.
    const std::string& error() const noexcept { return error_; }

private:
    void take_header();

    Stream stream_;
    char header_bytes_[header_size]{};
    std::size_t header_have_ = 0;
    Header header_{};
    const Kind* kind_ = nullptr; ///< the row of the frame whose body is being read
    bool in_body_ = false;
    std::string body_;
    std::array<std::optional<std::string>, std::size(kinds)> last_;
    std::string error_;
};

/// The report's JSON document. Throws Malformed when it is not one JSON
/// document, or nests deeper than max_depth.
nlohmann::json decode_report(std::string_view text);

} // namespace handler_inspect::frame

#endif // HANDLER_INSPECT_FRAME_H
