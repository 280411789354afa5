// text.h - text that is always safe to print: valid UTF-8, one line.
#ifndef HANDLER_INSPECT_TEXT_H
#define HANDLER_INSPECT_TEXT_H

#include <string>
#include <string_view>
#include <vector>

namespace handler_inspect {

/// `text` with each invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view text);

/// `text` as one printable line: valid UTF-8, with backslashes, line breaks
/// and other control characters written as C escapes (\\, \n, \t, \x1b),
/// and the characters terminal_control() finds as \u escapes (\u009b).
std::string one_line(std::string_view text);

/// The length of the character at the start of `text` when it is valid UTF-8
/// that a terminal takes as a control all the same or shows as nothing,
/// otherwise 0: a C1 control (U+0080 to U+009F, where U+009B starts an
/// escape sequence), a bidirectional mark, embedding, override or isolate,
/// which reorders the rest of the line as it is shown, a line or paragraph
/// separator, or another invisible format character (U+200B, U+FEFF, ...).
std::size_t terminal_control(std::string_view text);

/// Valid UTF-8 `text` with each character that terminal_control() finds
/// written as a \u escape (\u009b, \u202e), which a JSON string reads back
/// as the same character: for text that is a JSON document or a JSON string.
std::string escape_terminal_controls(std::string_view text);

/// A JSON string, quotes included, as a YAML double-quoted scalar: as
/// escape_terminal_controls() gives it, and with DEL, U+FFFE and U+FFFF,
/// which a YAML stream may not hold as they stand, as \u escapes too.
std::string yaml_scalar(std::string_view json_string);

/// `text` as XML 1.0 character data or an attribute's value: valid UTF-8,
/// markup escaped, line breaks and tabs kept, what terminal_control() finds
/// as a character reference (&#x009b;), and what XML 1.0 cannot hold even as
/// a reference (the other C0 controls, U+FFFE, U+FFFF) as a C escape (\x01,
/// \ufffe).
std::string xml_text(std::string_view text);

/// The folder a file's `path` lies in, as a path to open: "." for a bare
/// name, "/" for a name at the root.
std::string folder_of(const std::string& path);

/// The pieces of `text` between the separators, as std::getline gives them:
/// an empty text, or an empty piece at the end, gives no piece.
std::vector<std::string> split(std::string_view text, char separator);

/// A signal's name ("SIGSEGV"), or "signal N" for one without a name.
std::string signal_name(int number);

/// `seconds` as the shortest text that reads back as the same number.
std::string seconds_text(double seconds);

/// An error number's name ("ENOMEM"), or the number itself for one without a name.
std::string errno_name(int number);

} // namespace handler_inspect

#endif // HANDLER_INSPECT_TEXT_H
