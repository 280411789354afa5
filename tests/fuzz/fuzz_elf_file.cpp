// libFuzzer target for handler-inspect's ELF reader: any bytes as a file.
// The reader must give facts or an Elf_Error, never crash, hang or read
// outside what it was given, and never take more than its bounded pieces.
#include <cstddef>
#include <cstdint>
#include <string>

#include "elf_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    try {
        const handler_inspect::Elf_Facts facts = handler_inspect::read_elf_bytes(bytes);
        static_cast<void>(facts.factories());
    } catch (const handler_inspect::Elf_Error&) {
        // a file that is no library: the one-line error
    }
    return 0;
}
