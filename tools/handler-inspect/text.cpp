#include "text.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace handler_inspect {

namespace {

constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD

// Length of the valid UTF-8 sequence at the start of `text`, or 0.
std::size_t sequence_length(std::string_view text)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(0);
    if (lead < 0x80) {
        return 1;
    }
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : 0x80;  // no overlong forms
        high = lead == 0xED ? 0x9F : 0xBF; // no surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF; // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (text.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

/// The code point of the valid UTF-8 sequence of 1 to 3 bytes at `text`.
unsigned code_point(std::string_view text, std::size_t length)
{
    const auto byte = [&](std::size_t i) {
        return static_cast<unsigned>(static_cast<unsigned char>(text[i]));
    };
    if (length == 1) {
        return byte(0);
    }
    return length == 2 ? ((byte(0) & 0x1FU) << 6U) | (byte(1) & 0x3FU)
                       : ((byte(0) & 0x0FU) << 12U) | ((byte(1) & 0x3FU) << 6U) | (byte(2) & 0x3FU);
}

/// Looks `number` up in a table of (number, name) pairs.
template <std::size_t N>
const char* name_in(const std::pair<int, const char*> (&table)[N], int number)
{
    for (const auto& [key, name] : table) {
        if (key == number) {
            return name;
        }
    }
    return nullptr;
}

// Tables of our own: glibc's sigabbrev_np and strerrorname_np are newer than
// the oldest C library the tool runs on.
constexpr std::pair<int, const char*> signal_names[] = {
    {SIGHUP, "SIGHUP"},   {SIGINT, "SIGINT"},       {SIGQUIT, "SIGQUIT"}, {SIGILL, "SIGILL"},
    {SIGTRAP, "SIGTRAP"}, {SIGABRT, "SIGABRT"},     {SIGBUS, "SIGBUS"},   {SIGFPE, "SIGFPE"},
    {SIGKILL, "SIGKILL"}, {SIGUSR1, "SIGUSR1"},     {SIGSEGV, "SIGSEGV"}, {SIGUSR2, "SIGUSR2"},
    {SIGPIPE, "SIGPIPE"}, {SIGALRM, "SIGALRM"},     {SIGTERM, "SIGTERM"}, {SIGSTKFLT, "SIGSTKFLT"},
    {SIGCHLD, "SIGCHLD"}, {SIGCONT, "SIGCONT"},     {SIGSTOP, "SIGSTOP"}, {SIGTSTP, "SIGTSTP"},
    {SIGTTIN, "SIGTTIN"}, {SIGTTOU, "SIGTTOU"},     {SIGURG, "SIGURG"},   {SIGXCPU, "SIGXCPU"},
    {SIGXFSZ, "SIGXFSZ"}, {SIGVTALRM, "SIGVTALRM"}, {SIGPROF, "SIGPROF"}, {SIGWINCH, "SIGWINCH"},
    {SIGIO, "SIGIO"},     {SIGPWR, "SIGPWR"},       {SIGSYS, "SIGSYS"},
};

constexpr std::pair<int, const char*> errno_names[] = {
    {EPERM, "EPERM"},   {ENOENT, "ENOENT"},   {ESRCH, "ESRCH"},         {EINTR, "EINTR"},
    {EIO, "EIO"},       {ENXIO, "ENXIO"},     {E2BIG, "E2BIG"},         {ENOEXEC, "ENOEXEC"},
    {EBADF, "EBADF"},   {ECHILD, "ECHILD"},   {EAGAIN, "EAGAIN"},       {ENOMEM, "ENOMEM"},
    {EACCES, "EACCES"}, {EFAULT, "EFAULT"},   {EBUSY, "EBUSY"},         {EEXIST, "EEXIST"},
    {ENODEV, "ENODEV"}, {EINVAL, "EINVAL"},   {ENFILE, "ENFILE"},       {EMFILE, "EMFILE"},
    {ENOSPC, "ENOSPC"}, {ESPIPE, "ESPIPE"},   {EROFS, "EROFS"},         {EPIPE, "EPIPE"},
    {EDOM, "EDOM"},     {ERANGE, "ERANGE"},   {ENOSYS, "ENOSYS"},       {EOVERFLOW, "EOVERFLOW"},
    {EILSEQ, "EILSEQ"}, {ENOTSUP, "ENOTSUP"}, {ETIMEDOUT, "ETIMEDOUT"}, {ECANCELED, "ECANCELED"},
};

} // namespace

std::string folder_of(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::vector<std::string> split(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    while (!text.empty()) {
        const std::size_t end = text.find(separator);
        pieces.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    }
    return pieces;
}

std::string signal_name(int number)
{
    const char* name = name_in(signal_names, number);
    return name != nullptr ? name : "signal " + std::to_string(number);
}

std::string errno_name(int number)
{
    const char* name = name_in(errno_names, number);
    return name != nullptr ? name : std::to_string(number);
}

std::string valid_utf8(std::string_view text)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const std::size_t length = sequence_length(text);
        if (length == 0) {
            out += replacement;
            text.remove_prefix(1);
        } else {
            out += text.substr(0, length);
            text.remove_prefix(length);
        }
    }
    return out;
}

std::size_t terminal_control(std::string_view text)
{
    // Characters of the Basic Multilingual Plane that a terminal takes as a
    // control or shows as nothing, in order.
    static constexpr std::pair<unsigned, unsigned> hidden[] = {
        {0x0080, 0x009F}, // C1 controls; U+009B starts an escape sequence
        {0x00AD, 0x00AD}, // soft hyphen
        {0x061C, 0x061C}, // Arabic letter mark
        {0x180E, 0x180E}, // Mongolian vowel separator
        {0x200B, 0x200F}, // zero widths, left-to-right and right-to-left marks
        {0x2028, 0x202E}, // line and paragraph separators, embeddings, overrides
        {0x2060, 0x206F}, // word joiner, invisible operators, isolates
        {0xFEFF, 0xFEFF}, // zero width no-break space
        {0xFFF9, 0xFFFB}, // interlinear annotation
    };
    const std::size_t length = text.empty() ? 0 : sequence_length(text);
    if (length < 2 || length > 3) {
        return 0;
    }
    const unsigned code = code_point(text, length);
    for (const auto& [first, last] : hidden) {
        if (code >= first && code <= last) {
            return length;
        }
    }
    return 0;
}

namespace {

/// The \u escape of the character of `length` bytes (1 to 3) at `text`.
std::string unicode_escape(std::string_view text, std::size_t length)
{
    const unsigned code = code_point(text, length);
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, "\\u%04x", code);
    return escaped;
}

/// The length of U+FFFE or U+FFFF at the start of valid UTF-8 `text`, else 0:
/// neither is a character of an XML 1.0 or YAML document.
std::size_t noncharacter(std::string_view text)
{
    return text.size() >= 3 && text.substr(0, 2) == "\xEF\xBF" &&
                   (text[2] == '\xBE' || text[2] == '\xBF')
               ? 3
               : 0;
}

/// Valid UTF-8 `text` with each character that terminal_control() finds, and
/// with `for_yaml` also DEL and the noncharacters, written as a \u escape.
std::string escape_characters(std::string_view text, bool for_yaml)
{
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        std::size_t length = terminal_control(text);
        if (length == 0 && for_yaml) {
            length = text.front() == '\x7F' ? 1 : noncharacter(text);
        }
        if (length != 0) {
            out += unicode_escape(text, length);
            text.remove_prefix(length);
        } else {
            out += text.front();
            text.remove_prefix(1);
        }
    }
    return out;
}

} // namespace

std::string escape_terminal_controls(std::string_view text)
{
    return escape_characters(text, false);
}

std::string yaml_scalar(std::string_view json_string)
{
    return escape_characters(json_string, true);
}

std::string xml_text(std::string_view text)
{
    std::string out;
    const std::string valid = valid_utf8(text);
    for (std::string_view rest = valid; !rest.empty(); rest.remove_prefix(1)) {
        if (const std::size_t length = noncharacter(rest)) {
            out += unicode_escape(rest, length); // not even a reference could hold it
            rest.remove_prefix(length - 1);
            continue;
        }
        if (const std::size_t control = terminal_control(rest)) {
            out += "&#x" + unicode_escape(rest, control).substr(2) + ";";
            rest.remove_prefix(control - 1);
            continue;
        }
        const char c = rest.front();
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        case '\n':
        case '\t': out += c; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                out += one_line(std::string(1, c));
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string one_line(std::string_view text)
{
    const std::string valid = valid_utf8(text);
    std::string_view rest = valid;
    std::string out;
    out.reserve(valid.size());
    while (!rest.empty()) {
        const char c = rest.front();
        const auto byte = static_cast<unsigned char>(c);
        const std::size_t control = terminal_control(rest);
        if (control != 0) {
            out += unicode_escape(rest, control);
            rest.remove_prefix(control);
            continue;
        }
        rest.remove_prefix(1);
        switch (c) {
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (byte < 0x20 || byte == 0x7F) {
                char escaped[5];
                std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out;
}

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", seconds);
    if (std::strtod(text, nullptr) != seconds) {
        std::snprintf(text, sizeof text, "%.17g", seconds);
    }
    return text;
}

} // namespace handler_inspect
