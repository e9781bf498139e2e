// The integer conversion on any text: it converts or throws its own error, and a value it
// gives reads back the same from its decimal form.
#include "files/strtoint.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const std::int32_t value = mmp::StrToInt(text);
        if (mmp::StrToInt(std::to_string(value)) != value) {
            std::abort();
        }
    } catch (const mmp::ConversionError& error) {
        if (error.text() != text) {
            std::abort();
        }
    }
    return 0;
}
