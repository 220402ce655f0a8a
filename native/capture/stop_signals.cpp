/*
 * Turns stop signals into an ordinary function call: a detached thread loops in sigwait and, under
 * handler_mutex, either ends the process or copies the handler that on_stop stored, then calls it.
 * The first signal that finds a handler sets stopping for good.
 */
#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

namespace quorvelle::capture {
namespace {

std::mutex handler_mutex;
std::function<void()> stop_handler;
bool stopping = false;

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

[[noreturn]] void end_by(int signal_number) {
    ::signal(signal_number, SIG_DFL);
    // This thread inherited the block, so without unblocking, raise would only leave the signal
    // pending and _exit would end the process with a plain status, 143 for SIGTERM (15).
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(signal_number);
    ::_exit(128 + signal_number);
}

}  // namespace

void StopSignals::install() {
    sigset_t set = stop_set();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        for (;;) {
            int signal_number = 0;
            if (sigwait(&set, &signal_number) != 0) continue;
            std::function<void()> handler;
            {
                std::lock_guard lock(handler_mutex);
                // A take that is already finishing is left to finish (its waits are
                // bounded): a second signal would cut its last second and cursor file.
                if (stopping) continue;
                if (!stop_handler) end_by(signal_number);
                stopping = true;
                // The copy lets the handler run after the lock is released, so it may call on_stop
                // itself without deadlock.
                handler = stop_handler;
            }
            handler();
        }
    }).detach();
}

void StopSignals::on_stop(std::function<void()> handler) {
    std::lock_guard lock(handler_mutex);
    stop_handler = std::move(handler);
}

}  // namespace quorvelle::capture
