#pragma once
// The faces the windows were laid out with: Tahoma for the window and Courier New for the
// numbers, or, where they are not installed, their metric-compatible stand-ins Liberation Sans
// and Liberation Mono. Each family is chosen once, here, and a font names only that one: a
// font whose first family is missing has Qt ask fontconfig for a whole list of fallbacks every
// time a size or style of it is first used, which was the larger part of the window's start.

#include <QFont>

class WindowFonts
{
public:
    // The window's own font: Tahoma, 11 pixels high.
    static QFont window(int pixels = 11);
    // The numbers' font: Courier New, bold.
    static QFont fixed(int pixels);
};
