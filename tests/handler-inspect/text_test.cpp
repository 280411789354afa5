// What the tool prints of a library's text: one line, valid UTF-8, and
// nothing a terminal takes as a control, C1 and bidirectional controls
// included, though they are valid UTF-8.
#include <gtest/gtest.h>

#include <string>

#include "text.h"

namespace handler_inspect {
namespace {

struct Case {
    std::string text;
    std::string line; ///< one_line(text)
};

TEST(Text, OneLineEscapesEveryControl)
{
    const Case cases[] = {
        {"plain é ü 中", "plain é ü 中"},
        {"a\\b", "a\\\\b"},
        {"two\nlines\r\t", R"(two\nlines\r\t)"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"\xC2\x9B"
         "31m",
         "\\u009b31m"},                                        // CSI as UTF-8
        {"\xC2\x80\xC2\x85\xC2\x9F", R"(\u0080\u0085\u009f)"}, // C1's first, NEL, last
        {"\xC2\xA0\xC2\x7F", "\xC2\xA0\xEF\xBF\xBD\\x7f"},     // U+00A0 is not C1; C2 7F is broken
        {"\xE2\x80\xAE"
         "exe.txt\xE2\x80\xAC",
         "\\u202eexe.txt\\u202c"}, // override, pop
        {"\xE2\x80\xAA\xE2\x80\xAD\xE2\x80\xAC\xE2\x80\xAC", R"(\u202a\u202d\u202c\u202c)"},
        {"\xE2\x81\xA6x\xE2\x81\xA9", "\\u2066x\\u2069"},                  // isolate
        {"\xE2\x80\x8B\xE2\x80\x8F\xEF\xBB\xBF", R"(\u200b\u200f\ufeff)"}, // invisible
        {"\xE2\x80\xA8\xE2\x81\xA0\xC2\xAD", R"(\u2028\u2060\u00ad)"},     // separator, joiner
        {"\xD8\x9C\xE1\xA0\x8E\xEF\xBF\xB9", R"(\u061c\u180e\ufff9)"},     // marks, annotation
        {"\xE2\x80\xA7\xE2\x81\xB0\xEF\xBF\xBC",
         "\xE2\x80\xA7\xE2\x81\xB0\xEF\xBF\xBC"}, // neighbours left alone
        {"\x9B", "\xEF\xBF\xBD"},                 // a raw C1 byte is not UTF-8
        {"\xE2\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"}, // cut short
    };
    for (const auto& row : cases) {
        EXPECT_EQ(one_line(row.text), row.line) << row.text;
    }
}

TEST(Text, JsonTextKeepsItsMeaning)
{
    // A \u escape reads back as the same character in a JSON string.
    EXPECT_EQ(escape_terminal_controls("{\"k\": \"\xC2\x9D"
                                       "0;t\xC2\x9C\"}"),
              "{\"k\": \"\\u009d0;t\\u009c\"}");
    EXPECT_EQ(escape_terminal_controls("\xE2\x81\xA8\\n\xE2\x81\xA9"), R"(\u2068\n\u2069)");
    EXPECT_EQ(escape_terminal_controls("é"), "é");
}

TEST(Text, XmlTextHoldsOnlyWhatXmlAllows)
{
    const Case cases[] = {
        {"a <b> & \"c\" 'd' é", "a &lt;b&gt; &amp; &quot;c&quot; &apos;d&apos; é"},
        {"lines\n\tkept", "lines\n\tkept"},
        {"\x01\x0b\x0c\x1f\r\x7f", R"(\x01\x0b\x0c\x1f\r\x7f)"},  // no C0 control but tab and LF
        {"\xEF\xBF\xBE\xEF\xBF\xBF", R"(\ufffe\uffff)"},          // not even as &#xfffe;
        {"\xEF\xBF\xBD\xEF\xBF\xBC", "\xEF\xBF\xBD\xEF\xBF\xBC"}, // their neighbours are characters
        {"\xF0\x9F\xBF\xBE\xF4\x8F\xBF\xBF",
         "\xF0\x9F\xBF\xBE\xF4\x8F\xBF\xBF"},                         // as are U+1FFFE, U+10FFFF
        {"\xC2\x85\xC2\x9B\xE2\x80\x8B", "&#x0085;&#x009b;&#x200b;"}, // terminal controls
        {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},     // a lone surrogate's bytes
        {"\xEF\xBF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                     // U+FFFE cut short
    };
    for (const auto& row : cases) {
        EXPECT_EQ(xml_text(row.text), row.line) << row.text;
    }
}

TEST(Text, YamlScalarHoldsOnlyWhatYamlAllows)
{
    const Case cases[] = {
        {R"("a\u0001\n")", R"("a\u0001\n")"},                            // JSON's escapes stand
        {"\"\x7f\xEF\xBF\xBE\xEF\xBF\xBF\"", R"("\u007f\ufffe\uffff")"}, // not in a YAML stream
        {"\"\xC2\x84\xC2\x85\xE2\x80\x8B\"", R"("\u0084\u0085\u200b")"}, // terminal controls
        {"\"\xEF\xBF\xBD \xF0\x9F\xBF\xBE é\"",
         "\"\xEF\xBF\xBD \xF0\x9F\xBF\xBE é\""}, // U+FFFD and U+1FFFE are characters
    };
    for (const auto& row : cases) {
        EXPECT_EQ(yaml_scalar(row.text), row.line) << row.text;
    }
    // A JSON document keeps DEL and the noncharacters, which it may hold.
    EXPECT_EQ(escape_terminal_controls("\x7f\xEF\xBF\xBE"), "\x7f\xEF\xBF\xBE");
}

} // namespace
} // namespace handler_inspect
