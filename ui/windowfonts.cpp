#include "windowfonts.h"

#include <QFontDatabase>
#include <QStringList>

#ifdef MMP_HAVE_FONTCONFIG
#include <fontconfig/fontconfig.h>
#endif

namespace {

// The first of the families that is installed; the last one when none is.
QString installedFamily(const QStringList& wanted)
{
    const QStringList installed = QFontDatabase::families();
    for (const QString& family : wanted) {
        if (installed.contains(family, Qt::CaseInsensitive)) {
            return family;
        }
    }
    return wanted.back();
}

QFont pixelFont(const QString& family, int pixels)
{
    QFont font;
    font.setFamilies({family});
    font.setPixelSize(pixels);
    return font;
}

} // namespace

QFont WindowFonts::window(int pixels)
{
    static const QString family =
        installedFamily({QStringLiteral("Tahoma"), QStringLiteral("Liberation Sans")});
    return pixelFont(family, pixels);
}

QFont WindowFonts::fixed(int pixels)
{
    static const QString family =
        installedFamily({QStringLiteral("Courier New"), QStringLiteral("Liberation Mono")});
    QFont font = pixelFont(family, pixels);
    font.setBold(true);
    return font;
}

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
