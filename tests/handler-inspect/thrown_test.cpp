// What a library threw, as the tool says it: the type, demangled, and the
// message, whatever the exception holds or lacks.
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>

#include "thrown.h"

namespace handler_inspect {
namespace {

// A what() that returns nullptr exercises the null-message branch of thrown_exception, which must
// not dereference it.
struct Null_Message : std::exception {
    const char* what() const noexcept override { return nullptr; }
};
struct Empty_Message : std::exception {
    const char* what() const noexcept override { return ""; }
};
// Plain derives from nothing, so it covers a thrown class that is not a std::exception.
struct Plain {};

// thrown_exception is called inside catch (...), while the exception is still current. A thrower
// that returns normally yields a marker string, so a row that throws nothing fails visibly.
std::string said_of(const std::function<void()>& thrower)
{
    try {
        thrower();
    } catch (...) {
        return thrown_exception();
    }
    return "(nothing thrown)";
}

TEST(Thrown, NamesTheTypeAndTheMessage)
{
    struct Case {
        const char* what;
        std::function<void()> thrower;
        std::string said;
    };
    // The expected lines show demangled type names, anonymous namespace included. A message that
    // only repeats the type, as with bad_alloc, is left out.
    const Case cases[] = {
        {"a standard exception", [] { throw std::runtime_error("refused"); },
         "std::runtime_error: refused"},
        {"a message that only repeats the type", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
        {"a null message", [] { throw Null_Message(); },
         "handler_inspect::(anonymous namespace)::Null_Message: (an exception with a null "
         "message)"},
        {"an empty message", [] { throw Empty_Message(); },
         "handler_inspect::(anonymous namespace)::Empty_Message: (an exception with an empty "
         "message)"},
        {"an int", [] { throw 7; }, "an exception of type int (not a std::exception)"},
        {"a class of its own", [] { throw Plain(); },
         "an exception of type handler_inspect::(anonymous namespace)::Plain (not a "
         "std::exception)"},
        {"a C string", [] { throw "text"; },
         "an exception of type char const* (not a std::exception)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(said_of(c.thrower), c.said);
    }
}

} // namespace
} // namespace handler_inspect
