/*
 * Frames messages as an 8-byte header (type, length) followed by the body, and reads them back as
 * the bytes arrive. feed() fills the header piece by piece, then take_header() matches it against
 * the kinds row for this reader's stream and checks its bound. feed() then collects the body, runs
 * the row's check and stores the body as the last one of its type. The first error stops all
 * further reading, and finish() turns a half-read header or body into an error. A report's text is
 * depth-scanned before JSON parsing.
 */
#include "frame.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace handler_inspect::frame {

std::string encode(Type type, std::string_view body)
{
    // Both words are written in the machine's byte order, as Reader::take_header reads them back
    // with memcpy.
    const Header header{static_cast<std::uint32_t>(type), static_cast<std::uint32_t>(body.size())};
    std::string message(header_size, '\0');
    std::memcpy(message.data(), &header, header_size);
    message += body;
    return message;
}

std::string word(std::uint32_t value)
{
    std::string body(word_size, '\0');
    std::memcpy(body.data(), &value, word_size);
    return body;
}

std::optional<std::uint32_t> word_of(std::string_view body) noexcept
{
    if (body.size() != word_size) {
        return std::nullopt;
    }
    std::uint32_t value = 0;
    std::memcpy(&value, body.data(), word_size);
    return value;
}

std::string one_word(std::string_view body)
{
    // Example: a 3-byte body gives "of 3 bytes, not one word", which feed prefixes with the kind's
    // noun, giving "a status of 3 bytes, not one word".
    return body.size() == word_size ? ""
                                    : "of " + std::to_string(body.size()) + " bytes, not one word";
}

std::string known_calls(std::string_view body)
{
    const auto bits = word_of(body);
    if (!bits) {
        return one_word(body);
    }
    // A word that Calls::from_bits rejects is named by its value, so feed reports "a step of
    // unknown calls N".
    return Calls::from_bits(*bits) ? "" : "of unknown calls " + std::to_string(*bits);
}

namespace {

/// The row of `type`; past the table for a type not in it.
std::size_t row_of(Type type) noexcept
{
    // The index is the row's position in kinds, which is also its slot in last_; a type with no
    // row gives std::size(kinds), so last_.at then throws std::out_of_range.
    const auto* row = std::find_if(std::begin(kinds), std::end(kinds),
                                   [type](const Kind& kind) { return kind.type == type; });
    return static_cast<std::size_t>(std::distance(std::begin(kinds), row));
}

} // namespace

const std::optional<std::string>& Reader::last(Type type) const
{
    return last_.at(row_of(type));
}

Calls Reader::step() const
{
    // A missing step, a body that is not one word, or bits from_bits rejects all give an empty
    // Calls.
    const auto& body = last(Type::step);
    const auto bits = body ? word_of(*body) : std::nullopt;
    return bits ? Calls::from_bits(*bits).value_or(Calls()) : Calls();
}

void Reader::take_header()
{
    // The counter is reset before matching, so the next header is gathered from its first byte.
    std::memcpy(&header_, header_bytes_, header_size);
    header_have_ = 0;
    const Kind* kind = nullptr;
    for (const auto& row : kinds) {
        // A row matches only on this reader's stream, so a status frame arriving on the to_tool
        // stream is reported as an unknown type.
        if (static_cast<std::uint32_t>(row.type) == header_.type && row.stream == stream_) {
            kind = &row;
        }
    }
    if (kind == nullptr) {
        error_ = "a frame of unknown type " + std::to_string(header_.type);
    } else if (header_.length > kind->bound) {
        error_ = std::string(kind->noun) + " of " + std::to_string(header_.length) +
                 " bytes, above the bound of " + std::to_string(kind->bound);
    } else {
        kind_ = kind;
    }
    // On error, in_body_ stays false and feed's loop ends on its condition.
    in_body_ = error_.empty();
    body_.clear();
}

void Reader::feed(const char* data, std::size_t size)
{
    while (error_.empty() && size > 0) {
        if (!in_body_) {
            // The take is capped by the header bytes still missing, so a chunk holding several
            // frames is split across loop iterations.
            const std::size_t take = std::min(size, header_size - header_have_);
            std::memcpy(header_bytes_ + header_have_, data, take);
            header_have_ += take;
            data += take;
            size -= take;
            if (header_have_ == header_size) {
                take_header();
            }
        } else {
            // The take is capped at the rest of this body; any remaining bytes begin the next
            // header.
            const std::size_t take = std::min(size, header_.length - body_.size());
            body_.append(data, take);
            data += take;
            size -= take;
        }
        // This is checked after both branches, so a zero-length body completes in the same
        // iteration as its header, with no further bytes needed.
        if (in_body_ && body_.size() == header_.length) {
            in_body_ = false;
            // A body that fails its kind's check is not stored, and reading stops for good.
            const std::string wrong = kind_->check != nullptr ? kind_->check(body_) : "";
            if (!wrong.empty()) {
                error_ = std::string(kind_->noun) + " " + wrong;
                return;
            }
            // The body replaces any earlier body of the same type; clear() makes the moved-from
            // string empty for the next frame.
            last_.at(row_of(kind_->type)) = std::move(body_);
            body_.clear();
        }
    }
}

void Reader::finish()
{
    if (!error_.empty()) {
        return;
    }
    if (in_body_) {
        // Example: a 10-byte report with 4 body bytes received gives "a frame cut short after 4 of
        // 10 bytes".
        error_ = "a frame cut short after " + std::to_string(body_.size()) + " of " +
                 std::to_string(header_.length) + " bytes";
    } else if (header_have_ > 0) {
        error_ = "a header cut short after " + std::to_string(header_have_) + " bytes";
    }
}

namespace {

/// Throws Malformed when `text` nests arrays and objects deeper than
/// max_depth, so that the parser never builds such a document.
void check_depth(std::string_view text)
{
    // Brackets inside strings are skipped, and so is any character after a backslash, so "[" in a
    // key never counts; unbalanced closers only lower the count, and the parser rejects such text.
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (const char c : text) {
        if (in_string) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            }
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > max_depth) {
                throw Malformed("nested deeper than " + std::to_string(max_depth) + " levels");
            }
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
}

} // namespace

nlohmann::json decode_report(std::string_view text)
{
    // The depth scan runs first, then the parser's own exceptions are rethrown as Malformed
    // carrying its message.
    check_depth(text);
    try {
        return nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        throw Malformed(error.what());
    }
}

} // namespace handler_inspect::frame
