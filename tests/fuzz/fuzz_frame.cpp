// The report pipe's bytes, as a library in the child could forge them: the
// reader and the report decoder must neither crash nor take more than their
// bounds, however the stream is cut into reads.
#include <cstddef>
#include <cstdint>

#include "frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace handler_inspect;
    if (size == 0) {
        return 0;
    }
    // The first byte says how many bytes each read takes, as a pipe may
    // deliver a frame in pieces.
    const std::size_t piece = 1 + data[0] % 64;
    const auto* bytes = reinterpret_cast<const char*>(data + 1);
    std::size_t left = size - 1;
    frame::Reader reader;
    while (left > 0) {
        const std::size_t take = left < piece ? left : piece;
        reader.feed(bytes, take);
        bytes += take;
        left -= take;
    }
    reader.finish();
    if (reader.error().empty() && reader.report()) {
        try {
            frame::decode_report(*reader.report());
        } catch (const frame::Malformed&) {
        }
    }
    return 0;
}
