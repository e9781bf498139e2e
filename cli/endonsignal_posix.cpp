#include "endonsignal.h"

#include <csignal>
#include <pthread.h>
#include <thread>

namespace mmp {

// Ctrl-C (SIGINT), SIGTERM and SIGHUP end dlmx by the signal, once no event is being written.
void EndOnSignalOnlyBetweenEvents()
{
    static std::once_flag once;
    std::call_once(once, [] {
        sigset_t ending;
        sigemptyset(&ending);
        for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
            sigaddset(&ending, signal);
        }
        // Every thread started from here on inherits the mask: the signals come to this
        // thread alone.
        pthread_sigmask(SIG_BLOCK, &ending, nullptr);
        std::thread([ending] {
            int signal = 0;
            while (sigwait(&ending, &signal) != 0) {
            }
            EventWriting().lock(); // never released: the program ends here
            std::signal(signal, SIG_DFL);
            sigset_t one;
            sigemptyset(&one);
            sigaddset(&one, signal);
            pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
            std::raise(signal);
        }).detach();
    });
}

} // namespace mmp
