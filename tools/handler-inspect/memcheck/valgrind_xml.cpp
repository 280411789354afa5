/*
 * Turns valgrind's XML output into a Report and renders its errors as single lines. Reader walks a
 * string_view with a single cursor. Through the recursive element(), it builds each top-level
 * child of <valgrindoutput> as a Node tree. read_report keeps only the tool name and the <error>
 * elements, which error_of and frames_of turn into Error and Frame values. Running out of input
 * anywhere throws Cut_Short, which only read_report catches, returning what it read so far with
 * complete false; any other fault escapes as Malformed_Xml. After reading, locate fills frame
 * offsets from the mapped modules, and one_line picks a frame through telling_frame to describe an
 * error.
 */
#include "memcheck/valgrind_xml.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace handler_inspect::memcheck {

namespace {

/// An element: its name, its text (children's text excluded) and children.
struct Node {
    std::string name;
    std::string text;
    std::vector<Node> children;

    // Returns the first child of that name only, so a repeated element such as a second <stack>
    // cannot be reached this way; error_of walks the children itself for that. The pointer is
    // valid only while this Node lives.
    const Node* child(std::string_view wanted) const
    {
        for (const auto& node : children) {
            if (node.name == wanted) {
                return &node;
            }
        }
        return nullptr;
    }
    // A missing child reads as an empty string, which the strtol and strtoull callers then turn
    // into zero.
    std::string child_text(std::string_view wanted) const
    {
        const Node* node = child(wanted);
        return node == nullptr ? std::string() : node->text;
    }
};

/// The end of the input came inside an element: the document was cut short.
struct Cut_Short {};

/// Reads the XML subset valgrind writes: elements without attributes that
/// matter, text with the five named entities and character references,
/// comments and processing instructions, which are skipped.
class Reader {
public:
    // The Reader only views the text, so the caller's buffer must outlive it; every Node copies
    // what it keeps out of that buffer.
    explicit Reader(std::string_view text) : text_(text) {}

    bool at_end() const noexcept { return at_ >= text_.size(); }

    /// Skips what may stand between elements: spaces, comments, <?...?>.
    void skip_between()
    {
        // Loops because comments and processing instructions may follow one another with spaces
        // between them. An unterminated one is Cut_Short, and any other <! form, such as a
        // DOCTYPE, is refused outright.
        for (;;) {
            while (!at_end() && is_space(text_[at_])) {
                ++at_;
            }
            if (starts("<?")) {
                skip_past("?>");
            } else if (starts("<!--")) {
                skip_past("-->");
            } else if (starts("<!")) {
                throw Malformed_Xml("a declaration (<!...>) where valgrind writes none");
            } else {
                return;
            }
        }
    }

    /// Whether a closing tag comes next.
    bool closing_next() const { return starts("</"); }

    /// Reads `</name>`.
    void close(const std::string& name)
    {
        // Precondition: closing_next() was true, so the two bytes skipped are "</".
        at_ += 2;
        const std::string closing = read_name();
        skip_spaces();
        expect('>');
        if (closing != name) {
            throw Malformed_Xml("<" + name + "> closed by </" + closing + ">");
        }
    }

    /// Reads an opening tag, and says whether it was empty (`<x/>`).
    std::string open(bool& empty)
    {
        // Example: <stack> returns "stack" with empty false; for <x a="/>"/> the quoted "/>" is
        // skipped whole, and the final "/>" sets empty true.
        expect('<');
        std::string name = read_name();
        // Attributes: valgrind writes none that matter; skip them, quotes and all.
        for (;;) {
            need(1);
            const char c = text_[at_];
            if (c == '>') {
                ++at_;
                empty = false;
                return name;
            }
            if (c == '/') {
                ++at_;
                expect('>');
                empty = true;
                return name;
            }
            if (c == '"' || c == '\'') {
                ++at_;
                while (need(1), text_[at_] != c) {
                    ++at_;
                }
            }
            ++at_;
        }
    }

    /// Reads an element whose opening tag is next, with all it holds.
    Node element(int depth)
    {
        // The depth is checked before anything is read, so a too deeply nested document fails as
        // Malformed_Xml even when it is also cut short.
        if (depth > max_depth) {
            throw Malformed_Xml("elements nested deeper than " + std::to_string(max_depth));
        }
        Node node;
        bool empty = false;
        node.name = open(empty);
        if (empty) {
            return node;
        }
        // Text and CDATA pieces are appended to one string, so text split by child elements or
        // comments joins up: <a>x<b/>y</a> gives the text "xy".
        for (;;) {
            need(1);
            if (starts("<!--")) {
                skip_past("-->");
            } else if (starts("<?")) {
                skip_past("?>");
            } else if (starts("<![CDATA[")) {
                const std::size_t end = text_.find("]]>", at_);
                if (end == std::string_view::npos) {
                    throw Cut_Short{};
                }
                // 9 is the length of "<![CDATA[" and 3 that of "]]>"; CDATA content is taken as it
                // stands, with no entity decoding.
                node.text.append(text_.substr(at_ + 9, end - at_ - 9));
                at_ = end + 3;
            } else if (closing_next()) {
                close(node.name);
                return node;
            } else if (text_[at_] == '<') {
                node.children.push_back(element(depth + 1));
            } else {
                read_text(node.text);
            }
        }
    }

private:
    static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

    bool starts(std::string_view prefix) const
    {
        // A prefix that would run past the end of the text compares false, because substr stops at
        // the end.
        return text_.substr(at_, prefix.size()) == prefix;
    }

    void need(std::size_t count) const
    {
        // Reads that need a byte call this first, which turns running off the end into Cut_Short
        // rather than an access past the text.
        if (at_ + count > text_.size()) {
            throw Cut_Short{};
        }
    }

    void expect(char c)
    {
        need(1);
        if (text_[at_] != c) {
            throw Malformed_Xml(std::string("'") + c + "' expected at byte " + std::to_string(at_));
        }
        ++at_;
    }

    void skip_spaces()
    {
        while (!at_end() && is_space(text_[at_])) {
            ++at_;
        }
    }

    void skip_past(std::string_view end)
    {
        const std::size_t found = text_.find(end, at_);
        if (found == std::string_view::npos) {
            throw Cut_Short{};
        }
        at_ = found + end.size();
    }

    std::string read_name()
    {
        const std::size_t start = at_;
        while (!at_end() &&
               (std::isalnum(static_cast<unsigned char>(text_[at_])) != 0 || text_[at_] == '_' ||
                text_[at_] == '-' || text_[at_] == ':' || text_[at_] == '.')) {
            ++at_;
        }
        // A name that runs to the very end means the tag itself was cut off, so this reports
        // Cut_Short before the empty-name check can report malformed XML.
        need(1);
        if (at_ == start) {
            throw Malformed_Xml("a tag without a name at byte " + std::to_string(start));
        }
        return std::string(text_.substr(start, at_ - start));
    }

    void read_text(std::string& into)
    {
        while (need(1), text_[at_] != '<') {
            if (text_[at_] != '&') {
                into += text_[at_++];
                continue;
            }
            // The ';' is searched for in all the remaining text. An entity longer than 10 bytes is
            // then refused in append_reference instead of being decoded.
            const std::size_t end = text_.find(';', at_);
            if (end == std::string_view::npos) {
                throw Cut_Short{};
            }
            const std::string_view entity = text_.substr(at_ + 1, end - at_ - 1);
            at_ = end + 1;
            const std::pair<std::string_view, char> named[] = {
                {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"quot", '"'}, {"apos", '\''}};
            bool known = false;
            for (const auto& [name, character] : named) {
                if (entity == name) {
                    into += character;
                    known = true;
                }
            }
            if (!known) {
                append_reference(into, entity);
            }
        }
    }

    /// A character reference, &#N; or &#xN;, as UTF-8.
    static void append_reference(std::string& into, std::string_view entity)
    {
        // The limit of 10 bytes allows at most 9 decimal or 8 hex digits, so the accumulation
        // below cannot overflow an unsigned long.
        if (entity.size() < 2 || entity.size() > 10 || entity[0] != '#') {
            throw Malformed_Xml("an unknown entity &" + std::string(entity.substr(0, 16)) + ";");
        }
        // Only a lowercase x marks hex; "#X41" fails as a malformed reference because 'X' is then
        // no digit.
        const bool hex = entity[1] == 'x';
        unsigned long code = 0;
        for (const char c : entity.substr(hex ? 2 : 1)) {
            const int digit = std::isdigit(static_cast<unsigned char>(c)) != 0 ? c - '0'
                              : hex && std::isxdigit(static_cast<unsigned char>(c)) != 0
                                  ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                                  : -1;
            if (digit < 0) {
                throw Malformed_Xml("a malformed character reference &" + std::string(entity) +
                                    ";");
            }
            code = code * (hex ? 16 : 10) + static_cast<unsigned long>(digit);
        }
        // Zero, values beyond Unicode's range and UTF-16 surrogates are refused. "#x" with no
        // digits leaves code at 0 and lands here too.
        if (code == 0 || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            throw Malformed_Xml("a character reference to no character &" + std::string(entity) +
                                ";");
        }
        const auto byte = [](unsigned long value) { return static_cast<char>(value); };
        // Standard UTF-8 encoding by range. Example: &#xE9; is 0xE9 (233), which is under 0x800,
        // so it becomes 0xC0|3 = 0xC3 followed by 0x80|0x29 = 0xA9.
        if (code < 0x80) {
            into += byte(code);
        } else if (code < 0x800) {
            into += byte(0xC0 | (code >> 6U));
            into += byte(0x80 | (code & 0x3FU));
        } else if (code < 0x10000) {
            into += byte(0xE0 | (code >> 12U));
            into += byte(0x80 | ((code >> 6U) & 0x3FU));
            into += byte(0x80 | (code & 0x3FU));
        } else {
            into += byte(0xF0 | (code >> 18U));
            into += byte(0x80 | ((code >> 12U) & 0x3FU));
            into += byte(0x80 | ((code >> 6U) & 0x3FU));
            into += byte(0x80 | (code & 0x3FU));
        }
    }

    // text_ is the viewed input, never owned; at_ is the cursor, which stays within text_.size().
    std::string_view text_;
    std::size_t at_ = 0;
};

// Takes at most max_frames <frame> children, in order, innermost first. The ip is parsed as hex,
// with strtoull accepting the 0x prefix, and missing fields give 0 or empty strings.
std::vector<Frame> frames_of(const Node* stack)
{
    std::vector<Frame> frames;
    if (stack == nullptr) {
        return frames;
    }
    for (const auto& node : stack->children) {
        if (node.name != "frame" || frames.size() == max_frames) {
            continue;
        }
        Frame frame;
        frame.address = std::strtoull(node.child_text("ip").c_str(), nullptr, 16);
        frame.module = node.child_text("obj");
        frame.function = node.child_text("fn");
        const std::string dir = node.child_text("dir");
        const std::string file = node.child_text("file");
        // The file gets its directory only when both are known. dir "/src" and file "handler.cpp"
        // give "/src/handler.cpp", a bare file stays bare, and a directory without a file gives an
        // empty file.
        frame.file = dir.empty() || file.empty() ? file : dir;
        if (!dir.empty() && !file.empty()) {
            frame.file.append("/").append(file);
        }
        frame.line = std::strtol(node.child_text("line").c_str(), nullptr, 10);
        frames.push_back(std::move(frame));
    }
    return frames;
}

/// A note's text: <auxwhat>, or <xauxwhat><text> (helgrind's), as with the error's own.
std::string what_of(const Node& node, const char* plain, const char* extended)
{
    if (const Node* text = node.child(plain)) {
        return text->text;
    }
    const Node* rich = node.child(extended);
    return rich == nullptr ? std::string() : rich->child_text("text");
}

Error error_of(const Node& node)
{
    Error error;
    error.kind = node.child_text("kind");
    error.what = what_of(node, "what", "xwhat");
    error.thread = std::strtol(node.child_text("tid").c_str(), nullptr, 10);
    error.auxwhat = what_of(node, "auxwhat", "xauxwhat");
    // The first <stack> is the error's own and the second belongs to its note; any later stacks
    // are ignored.
    int stacks = 0;
    for (const auto& child : node.children) {
        if (child.name == "stack") {
            (stacks++ == 0 ? error.stack : error.aux_stack) = frames_of(&child);
            if (stacks == 2) {
                break;
            }
        }
    }
    return error;
}

std::string base_name(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

Report read_report(std::string_view xml)
{
    // Truncating instead of refusing lets an oversized report still yield its first errors, marked
    // incomplete.
    if (xml.size() > max_xml_bytes) {
        xml = xml.substr(0, max_xml_bytes); // read as a document cut short
    }
    Report report;
    Reader reader(xml);
    try {
        // Leading spaces, the <?xml?> declaration and comments are skipped; a document with
        // nothing left counts as cut short, not malformed.
        reader.skip_between();
        if (reader.at_end()) {
            throw Cut_Short{};
        }
        bool empty = false;
        const std::string root = reader.open(empty);
        if (root != "valgrindoutput") {
            throw Malformed_Xml("the document is <" + root + ">, not valgrind's <valgrindoutput>");
        }
        // <valgrindoutput/> is a whole report with no errors.
        if (empty) {
            report.complete = true;
            return report;
        }
        for (;;) {
            reader.skip_between();
            if (reader.at_end()) {
                throw Cut_Short{};
            }
            if (reader.closing_next()) {
                reader.close(root);
                // Only spaces, comments and processing instructions may follow the root's end tag.
                reader.skip_between();
                if (!reader.at_end()) {
                    throw Malformed_Xml("more after </valgrindoutput>");
                }
                report.complete = true;
                return report;
            }
            // Each top-level element is read whole before it is looked at, so an element cut short
            // adds nothing: only errors finished before the cut are kept.
            const Node node = reader.element(1);
            // <protocoltool> always sets the tool; a <tool> element is used only while no tool
            // name is known yet.
            if (node.name == "protocoltool" || (node.name == "tool" && report.tool.empty())) {
                report.tool = node.text;
            } else if (node.name == "error") {
                // errors_seen counts every <error>, even those past max_errors, so a caller can
                // tell how many were dropped.
                ++report.errors_seen;
                if (report.errors.size() < max_errors) {
                    report.errors.push_back(error_of(node));
                }
            }
        }
    } catch (const Cut_Short&) {
        report.complete = false;
    }
    return report;
}

void locate(Report& report, const std::vector<Module>& modules)
{
    // Matches modules by exact path and requires the address to be at or above the base; if
    // several listed modules match, the last one sets the offset. Example: 0x4A109249 in a module
    // based at 0x4A100000 gets offset 0x9249.
    const auto fill = [&](std::vector<Frame>& frames) {
        for (auto& frame : frames) {
            for (const auto& module : modules) {
                if (module.path == frame.module && frame.address >= module.base) {
                    frame.offset = frame.address - module.base;
                }
            }
        }
    };
    for (auto& error : report.errors) {
        fill(error.stack);
        fill(error.aux_stack);
    }
}

bool touches(const Error& error, const std::string& module)
{
    const auto in_module = [&](const Frame& frame) { return frame.module == module; };
    return std::any_of(error.stack.begin(), error.stack.end(), in_module) ||
           std::any_of(error.aux_stack.begin(), error.aux_stack.end(), in_module);
}

const Frame* telling_frame(const Error& error, const std::string& module)
{
    // Prefers the library's own frame. Failing that, it passes over valgrind's vgpreload_ objects,
    // such as its replacement operator delete, and failing that, it takes the innermost frame.
    const auto in_module = std::find_if(error.stack.begin(), error.stack.end(),
                                        [&](const Frame& frame) { return frame.module == module; });
    if (in_module != error.stack.end()) {
        return &*in_module;
    }
    const auto outside =
        std::find_if(error.stack.begin(), error.stack.end(), [](const Frame& frame) {
            return base_name(frame.module).rfind("vgpreload_", 0) != 0;
        });
    if (outside != error.stack.end()) {
        return &*outside;
    }
    return error.stack.empty() ? nullptr : &error.stack.front();
}

std::string one_line(const Error& error, const std::string& module, const Symbolize& symbolize)
{
    // The error's text, or its kind when valgrind gave no text.
    std::string line = error.what.empty() ? error.kind : error.what;
    const Frame* frame = telling_frame(error, module);
    if (frame == nullptr) {
        return line;
    }
    // 48 bytes is ample for "+0x" or "0x" plus sixteen hex digits.
    char where[48];
    // A located frame prints as module+offset, e.g. libhandler.so+0x921a. An unlocated one prints
    // its absolute address, followed by " in" and the module's base name when a module is known.
    if (frame->offset) {
        std::snprintf(where, sizeof where, "+0x%llx",
                      static_cast<unsigned long long>(*frame->offset));
        line += " at " + base_name(frame->module) + where;
    } else {
        std::snprintf(where, sizeof where, "0x%llx",
                      static_cast<unsigned long long>(frame->address));
        line += std::string(" at ") + where +
                (frame->module.empty() ? std::string() : " in " + base_name(frame->module));
    }
    // The symbolizer is asked only when one is set and the offset is known. An empty answer falls
    // back to valgrind's function, plus ", file:line" when both are known: "destroy" alone, or "f,
    // handler.cpp:41".
    std::string place = symbolize && frame->offset ? symbolize(frame->module, *frame->offset) : "";
    if (place.empty()) {
        place = frame->function;
        if (!frame->file.empty() && frame->line > 0) {
            place += (place.empty() ? "" : ", ") + base_name(frame->file) + ":" +
                     std::to_string(frame->line);
        }
    }
    // With no place at all, the line ends after the location, without empty parentheses.
    return place.empty() ? line : line + " (" + place + ")";
}

} // namespace handler_inspect::memcheck
