#include "thrown.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <typeinfo>

namespace handler_inspect {

std::string message_of(const char* what)
{
    if (what == nullptr) {
        return "(an exception with a null message)";
    }
    if (*what == '\0') {
        return "(an exception with an empty message)";
    }
    return what;
}

std::string thrown_exception()
{
    const std::type_info* type = abi::__cxa_current_exception_type();
    std::string name = "an unknown type";
    // A name past 4 KiB is left as it is: demangling one made to be deep
    // could take the tool's time and stack.
    if (type != nullptr && type->name() != nullptr && std::strlen(type->name()) > 4096) {
        name = type->name();
    } else if (type != nullptr && type->name() != nullptr) {
        int status = 0;
        // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): __cxa_demangle's block is malloc's
        const std::unique_ptr<char, void (*)(void*)> demangled(
            abi::__cxa_demangle(type->name(), nullptr, nullptr, &status), std::free);
        name = status == 0 && demangled ? demangled.get() : type->name();
    }
    try {
        std::rethrow_exception(std::current_exception());
    } catch (const std::exception& error) {
        const std::string message = message_of(error.what());
        return message == name ? name : name + ": " + message;
    } catch (...) {
        return "an exception of type " + name + " (not a std::exception)";
    }
}

} // namespace handler_inspect
