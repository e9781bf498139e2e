// How long the program takes to show its window and how much memory it takes by then, side by
// side with a bare Qt Widgets window of the same size, on a private Xvfb display.
//
// Each repetition starts the program afresh and waits, as an X client of its own, for the first
// window the program maps; the time runs from the fork to that MapNotify. The peak resident set
// (VmHWM) is read once the window has had a moment to paint. The program runs against the fake
// BlueZ (scripts/fakebluez) so that its binding on the bus is part of the start, as it is with
// bluetoothd.
#include <benchmark/benchmark.h>

#include <xcb/xcb.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

pid_t Spawn(const std::vector<std::string>& argv, int stdoutFd = -1)
{
    const pid_t pid = fork();
    if (pid == 0) {
        if (stdoutFd >= 0) {
            dup2(stdoutFd, STDOUT_FILENO);
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return pid;
}

void Stop(pid_t pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}

// The private display and bus that every start runs on.
class Bench
{
public:
    Bench()
    {
        int fds[2];
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        m_xvfb = Spawn({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-nolisten", "tcp",
                        "-screen", "0", "1280x1024x24"});
        close(fds[1]);
        m_display = ":" + ReadLine(fds[0]);
        close(fds[0]);
        setenv("DISPLAY", m_display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);

        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        m_bus = Spawn({MMP_FAKEBLUEZ_SCRIPT, "--meter", MMP_VIRTUAL_METER}, fds[1]);
        close(fds[1]);
        // "export DBUS_SYSTEM_BUS_ADDRESS='unix:path=...'"
        const std::string line = ReadLine(fds[0]);
        close(fds[0]);
        const auto open = line.find('\'');
        const auto close = line.rfind('\'');
        if (open == std::string::npos || close <= open) {
            throw std::runtime_error("scripts/fakebluez did not start: " + line);
        }
        setenv("DBUS_SYSTEM_BUS_ADDRESS", line.substr(open + 1, close - open - 1).c_str(), 1);

        m_connection = xcb_connect(m_display.c_str(), nullptr);
        if (xcb_connection_has_error(m_connection)) {
            throw std::runtime_error("cannot open " + m_display);
        }
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data;
        const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
        xcb_change_window_attributes(m_connection, screen->root, XCB_CW_EVENT_MASK, &mask);
        xcb_flush(m_connection);
    }

    ~Bench()
    {
        xcb_disconnect(m_connection);
        Stop(m_bus);
        Stop(m_xvfb);
    }

    struct Start
    {
        double seconds;
        double peakRssMb;
    };

    Start Run(const char* program)
    {
        Drain();
        const Clock::time_point begin = Clock::now();
        const pid_t pid = Spawn({program});
        const bool mapped = WaitForMap(10s);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        std::this_thread::sleep_for(300ms); // the first paint
        const double rss = PeakRssMb(pid);
        Stop(pid);
        if (!mapped) {
            throw std::runtime_error(std::string(program) + " showed no window");
        }
        return {seconds, rss};
    }

private:
    static std::string ReadLine(int fd)
    {
        std::string line;
        char c;
        while (read(fd, &c, 1) == 1 && c != '\n') {
            line += c;
        }
        return line;
    }

    static double PeakRssMb(pid_t pid)
    {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        std::string key;
        while (status >> key) {
            if (key == "VmHWM:") {
                double kb = 0;
                status >> kb;
                return kb / 1024.0;
            }
            status.ignore(4096, '\n');
        }
        return 0;
    }

    void Drain()
    {
        while (xcb_generic_event_t* event = xcb_poll_for_event(m_connection)) {
            free(event);
        }
    }

    bool WaitForMap(std::chrono::seconds timeout)
    {
        const Clock::time_point end = Clock::now() + timeout;
        while (Clock::now() < end) {
            xcb_generic_event_t* event = xcb_poll_for_event(m_connection);
            if (event == nullptr) {
                std::this_thread::sleep_for(200us);
                continue;
            }
            const bool map = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
            free(event);
            if (map) {
                return true;
            }
        }
        return false;
    }

    pid_t m_xvfb = -1;
    pid_t m_bus = -1;
    std::string m_display;
    xcb_connection_t* m_connection = nullptr;
};

Bench& TheBench()
{
    static Bench bench;
    return bench;
}

void StartWindow(benchmark::State& state, const char* program)
{
    double rss = 0;
    for (auto _ : state) {
        const Bench::Start start = TheBench().Run(program);
        state.SetIterationTime(start.seconds);
        rss = start.peakRssMb;
    }
    state.counters["peak_rss_MB"] = rss;
}

// Alternating the two keeps a drift of the machine from favouring either.
BENCHMARK_CAPTURE(StartWindow, BareWindow, MMP_BARE_WINDOW)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(StartWindow, Program, MMP_PROGRAM)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true);

} // namespace

BENCHMARK_MAIN();
