// The record decoder on any 514 characters: a decoded record must encode back to the same
// text, up to the case of the hexadecimal letters.
#include "record/paramblock.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < mmp::kParamTextLength) {
        return 0;
    }
    const char* text = reinterpret_cast<const char*>(data);
    mmp::ParamBlock rec;
    const mmp::ParamDecodeResult result = mmp::DecodeParamBlock(text, rec);
    if (!result.hexDigits) {
        mmp::ParamBlock untouched;
        if (result.badPosition >= mmp::kParamTextLength ||
            std::memcmp(&rec, &untouched, sizeof rec) != 0) {
            std::abort();
        }
        return 0;
    }
    const std::uint8_t stored = rec.BlockChecksum;
    char again[mmp::kParamTextLength];
    mmp::EncodeParamBlock(rec, again);
    // The encoder sets a fresh checksum; everything before it must come back as it was.
    for (std::size_t i = 0; i < mmp::kParamTextLength - 2; ++i) {
        if (std::toupper(static_cast<unsigned char>(text[i])) != again[i]) {
            std::abort();
        }
    }
    if (result.checksumValid != (stored == rec.BlockChecksum)) {
        std::abort();
    }
    return 0;
}
