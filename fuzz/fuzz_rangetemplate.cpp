// The template reader on any bytes: what it reads must survive a save and a load unchanged.
#include "files/rangetemplate.h"
#include "files/strtoint.h"

#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    mmp::RangeTemplate tpl;
    try {
        tpl = mmp::ParseRangeTemplate(std::string(reinterpret_cast<const char*>(data), size));
    } catch (const mmp::ConversionError&) {
        return 0;
    }
    const mmp::RangeTemplate again = mmp::ParseRangeTemplate(mmp::FormatRangeTemplate(tpl));
    if (again.selectedIndex != tpl.selectedIndex || again.cells != tpl.cells) {
        std::abort();
    }
    return 0;
}
