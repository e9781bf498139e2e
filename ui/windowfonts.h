#pragma once
// The faces the windows were laid out with: Tahoma for the window and Courier New for the
// numbers, or, where they are not installed, their metric-compatible stand-ins Liberation Sans
// and Liberation Mono. Each family is chosen once, here, and a font names only that one: a
// font whose first family is missing has Qt ask fontconfig for a whole list of fallbacks every
// time a size or style of it is first used, which was the larger part of the window's start.

#include <QFont>
#include <thread>

class WindowFonts
{
public:
    // The window's own font: Tahoma, 11 pixels high.
    static QFont window(int pixels = 11);
    // The numbers' font: Courier New, bold.
    static QFont fixed(int pixels);
};

// The font configuration, read on a thread of its own while the application connects to the
// display and sets itself up: the first text a window measures would otherwise wait for
// fontconfig to parse its sixty-odd files of XML. Made before the application, waited for once
// it exists and before any window is made, so that only one thread ever reads the configuration.
class FontConfigPreload
{
public:
    FontConfigPreload();
    ~FontConfigPreload() { wait(); }
    FontConfigPreload(const FontConfigPreload&) = delete;
    FontConfigPreload& operator=(const FontConfigPreload&) = delete;

    void wait();

private:
    std::thread m_thread;
};
