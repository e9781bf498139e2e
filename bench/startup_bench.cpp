// How long the program takes to show its window and how much memory it takes by then, side by
// side with a bare Qt Widgets window of the same size, on a private Xvfb display, and with that
// window showing one line of text: the least that any window with text pays for its fonts.
//
// Each round starts the bare window, the text window and the program afresh, one after another,
// and waits, as an X client of its own, for the first window each maps; the time runs from the
// fork to that MapNotify. Taking them in turn keeps a drift of the machine (other work on it)
// from favouring any; the medians and their ratios to the bare window's are reported side by
// side. The CPU time the process (all its threads) had by
// the MapNotify separates its own work from waiting on a busy machine, the X server or the bus.
// The peak resident set (VmHWM) is read once the window has had a moment to paint. The program
// runs against the fake BlueZ (mmp-fakebluez, the demo's) so that its binding on the bus is part of
// the start, as it is with bluetoothd, and keeps its service history and settings in folders of
// the benchmark's own (OwnHistory).
#include "bench/ownhistory.h"
#include "bench/runbenchmarks.h"

#include <algorithm>
#include <benchmark/benchmark.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <xcb/xcb.h>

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
        m_display.assign(1, ':');
        m_display += ReadLine(fds[0]); // not ":" + ...: GCC 12 warns of it (-Wrestrict)
        close(fds[0]);
        setenv("DISPLAY", m_display.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);

        // A session bus, as every desktop has: without one, the first text a window shows has
        // Qt's accessibility bridge start a bus of its own (dbus-launch), a tenth of a second
        // that the operator's desktop never pays.
        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        m_sessionBus = Spawn({"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                              "--print-address=" + std::to_string(fds[1])});
        close(fds[1]);
        const std::string session = ReadLine(fds[0]);
        close(fds[0]);
        if (session.empty()) {
            throw std::runtime_error("the session bus did not start");
        }
        setenv("DBUS_SESSION_BUS_ADDRESS", session.c_str(), 1);

        if (pipe(fds) != 0) {
            throw std::runtime_error("pipe");
        }
        m_bus = Spawn({MMP_FAKEBLUEZ}, fds[1]);
        close(fds[1]);
        // "export DBUS_SYSTEM_BUS_ADDRESS='unix:path=...'"
        const std::string line = ReadLine(fds[0]);
        close(fds[0]);
        const auto open = line.find('\'');
        const auto close = line.rfind('\'');
        if (open == std::string::npos || close <= open) {
            throw std::runtime_error("mmp-fakebluez did not start: " + line);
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
        Stop(m_sessionBus);
        Stop(m_xvfb);
    }

    struct Start
    {
        double seconds;
        double cpuSeconds; // of all the process's threads, by the MapNotify
        double peakRssMb;
    };

    Start Run(const char* program)
    {
        Drain();
        const Clock::time_point begin = Clock::now();
        const pid_t pid = Spawn({program});
        const bool mapped = WaitForMap(10s);
        const double seconds = std::chrono::duration<double>(Clock::now() - begin).count();
        const double cpu = CpuSeconds(pid);
        std::this_thread::sleep_for(300ms); // the first paint
        const double rss = PeakRssMb(pid);
        Stop(pid);
        if (!mapped) {
            throw std::runtime_error(std::string(program) + " showed no window");
        }
        return {seconds, cpu, rss};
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

    // The first field of each thread's schedstat: nanoseconds on a CPU.
    static double CpuSeconds(pid_t pid)
    {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR* dir = opendir(tasks.c_str());
        if (dir == nullptr) {
            return 0;
        }
        double nanoseconds = 0;
        while (const dirent* entry = readdir(dir)) {
            if (entry->d_name[0] == '.') {
                continue;
            }
            std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
            double onCpu = 0;
            if (schedstat >> onCpu) {
                nanoseconds += onCpu;
            }
        }
        closedir(dir);
        return nanoseconds / 1e9;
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
    pid_t m_sessionBus = -1;
    std::string m_display;
    xcb_connection_t* m_connection = nullptr;
};

Bench& TheBench()
{
    static Bench bench;
    return bench;
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// Each iteration is one round: the bare window, the text window, (an earlier build,) the
// program. The iteration time is the program's; the counters are the medians of each and their
// ratios to the bare window's.
void StartSideBySide(benchmark::State& state)
{
    struct Contender
    {
        const char* name;
        const char* path;
        std::vector<Bench::Start> starts;
    };
    std::vector<Contender> contenders = {
        {"bare", MMP_BARE_WINDOW, {}},
        {"text", MMP_TEXT_WINDOW, {}},
        {"program", MMP_PROGRAM, {}},
    };
    // Another build of the program in the same rounds (MMP_EARLIER_PROGRAM=its path), to show
    // what a change did to the start.
    if (const char* earlier = std::getenv("MMP_EARLIER_PROGRAM")) {
        contenders.insert(contenders.end() - 1, {"earlier", earlier, {}});
    }
    for (auto _ : state) {
        for (Contender& contender : contenders) {
            contender.starts.push_back(TheBench().Run(contender.path));
        }
        state.SetIterationTime(contenders.back().starts.back().seconds);
    }
    const auto median = [](const Contender& contender, double Bench::Start::*field) {
        std::vector<double> values;
        for (const Bench::Start& start : contender.starts) {
            values.push_back(start.*field);
        }
        return Median(values);
    };
    const double bareMs = median(contenders.front(), &Bench::Start::seconds) * 1e3;
    const double bareRss = median(contenders.front(), &Bench::Start::peakRssMb);
    for (const Contender& contender : contenders) {
        const std::string name = contender.name;
        const double ms = median(contender, &Bench::Start::seconds) * 1e3;
        const double rss = median(contender, &Bench::Start::peakRssMb);
        state.counters[name + "_ms"] = ms;
        state.counters[name + "_cpu_ms"] = median(contender, &Bench::Start::cpuSeconds) * 1e3;
        state.counters[name + "_rss_MB"] = rss;
        if (&contender != &contenders.front()) {
            state.counters[name + "_time_ratio"] = ms / bareMs;
            state.counters[name + "_rss_ratio"] = rss / bareRss;
        }
    }
}

BENCHMARK(StartSideBySide)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(15);

} // namespace

int main(int argc, char** argv)
{
    const mmp::bench::OwnHistory history;
    return RunBenchmarks(argc, argv);
}
