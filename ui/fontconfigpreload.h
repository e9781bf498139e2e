#pragma once
// The font configuration, read on a thread of its own while the application connects to the
// display and sets itself up: the first text a window measures would otherwise wait for
// fontconfig to parse its sixty-odd files of XML. Made before the application, waited for once
// it exists and before any window is made, so that only one thread ever reads the configuration.

#include <thread>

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
