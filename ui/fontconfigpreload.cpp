#include "fontconfigpreload.h"

#ifdef MMP_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

FontConfigPreload::FontConfigPreload()
{
#ifdef MMP_HAVE_FONTCONFIG
    m_thread = std::thread([] { FcInit(); });
#endif
}

void FontConfigPreload::wait()
{
    if (m_thread.joinable()) {
        m_thread.join();
    }
}
