// frame.h - the one framing between a contained child and the tool. Every
// message is a fixed header (type, length) and a body of at most the bound of
// its type; the parent reads frames as the bytes arrive and trusts nothing in
// them until a report has decoded within its bounds.
#ifndef HANDLER_INSPECT_FRAME_H
#define HANDLER_INSPECT_FRAME_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace handler_inspect::frame {

enum class Type : std::uint32_t {
    step = 1,    ///< the body names the step that begins
    report = 2,  ///< the body is one JSON document
    failure = 3, ///< the guard could not contain the child; the body says why
};

/// The header in front of every body, in the machine's byte order.
struct Header {
    std::uint32_t type;
    std::uint32_t length;
};
constexpr std::size_t header_size = sizeof(Header);
static_assert(header_size == 8, "the header is two 32-bit words");

constexpr std::size_t max_step_size = 1024;
/// Well above any honest report, and small enough that its decoded form
/// keeps the tool's memory low.
constexpr std::size_t max_report_size = std::size_t{1} << 20;
/// The deepest nesting of arrays and objects a report may have.
constexpr int max_depth = 128;

/// A frame or report that breaks the rules; what() says how.
class Malformed : public std::runtime_error {
    using std::runtime_error::runtime_error;
};

/// The header and body of one message, ready to write.
std::string encode(Type type, std::string_view body);

/// The parent's side: takes the bytes of the report pipe as they arrive and
/// keeps the last step and the last report. After the first broken frame it
/// keeps the error and ignores everything else.
class Reader {
public:
    /// Takes the next `size` bytes of the stream.
    void feed(const char* data, std::size_t size);
    /// The stream ended: a frame cut short is an error.
    void finish();

    const std::string& step() const noexcept { return step_; }
    const std::optional<std::string>& report() const noexcept { return report_; }
    const std::string& failure() const noexcept { return failure_; }
    /// Empty while every frame so far was well formed.
    const std::string& error() const noexcept { return error_; }

private:
    void take_header();

    char header_bytes_[header_size]{};
    std::size_t header_have_ = 0;
    Header header_{};
    bool in_body_ = false;
    std::string body_;
    std::string step_;
    std::optional<std::string> report_;
    std::string failure_;
    std::string error_;
};

/// The report's JSON document. Throws Malformed when it is not one JSON
/// document, or nests deeper than max_depth.
nlohmann::json decode_report(std::string_view text);

} // namespace handler_inspect::frame

#endif // HANDLER_INSPECT_FRAME_H
