// A crash record's body, as a library in the child could forge it: the
// decoder must refuse what breaks the layout or a bound and never crash,
// and what it takes must encode back to the very same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "crash_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace handler_inspect;
    const std::string body(reinterpret_cast<const char*>(data), size);
    crash::Record record;
    try {
        record = crash::decode(body);
    } catch (const crash::Malformed&) {
        return 0;
    }
    if (crash::encode(record) != body) {
        std::abort(); // a body is read one way only
    }
    static_cast<void>(crash::cause(record));
    return 0;
}
