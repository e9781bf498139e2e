/*
 * Resolves each face to a single family name, then builds a fresh font from that name at the pixel
 * size asked for.
 */
#include "windowfonts.h"

#include <QFontDatabase>
#include <QStringList>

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
    // The list must not be empty: back() has no element to return then.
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
    // Looked up on the first call only, which needs the application object to exist; fonts
    // installed later go unnoticed.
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
