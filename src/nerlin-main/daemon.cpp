// Detaching from the terminal, and the single point through which a run is
// asked to end.

#include "application.hpp"

#include <cstring>
#include <signal.h>

#include <nerlin/exception.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

namespace Nerlin
{
namespace
{
const char NullDevice[] = "/dev/null";
const char LogFile[] = "/var/log/nerlin";

/// Pushes out whatever the standard streams hold, so that a fork does not
/// leave a copy of it to be written again by the other process.
void flushStandardStreams()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}
} // namespace

void NerlinApplication::daemonize()
{
    // Report lines printed so far belong to the terminal, and only there.
    flushStandardStreams();
    m_IOService.notify_fork(boost::asio::io_service::fork_prepare);

    pid_t pid = fork();
    if (pid < 0) {
        m_IOService.notify_fork(boost::asio::io_service::fork_parent);
        NERLIN_THROW("First fork failed");
    }
    if (pid > 0)
        _exit(0);

    // A failure of these three is deliberately ignored.
    if (setsid() < 0) {
    }
    if (chdir("/") != 0) {
    }
    umask(0);

    pid = fork();
    if (pid < 0)
        NERLIN_THROW("Second fork failed");
    if (pid > 0)
        _exit(0);

    // Both files are opened before the standard descriptors are replaced,
    // so that a failure can still be told on the original standard error.
    const int input = open(NullDevice, O_RDONLY);
    if (input < 0)
        NERLIN_THROW("Unable to open /dev/null");
    const int output = open(LogFile, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (output < 0) {
        close(input);
        NERLIN_THROW("Unable to open output file");
    }
    // Closes whichever of the two is not one of the standard descriptors.
    auto release = [input, output]() {
        if (input > STDERR_FILENO)
            close(input);
        if (output > STDERR_FILENO)
            close(output);
    };
    if (dup2(input, STDIN_FILENO) < 0) {
        release();
        NERLIN_THROW("Unable to open /dev/null");
    }
    if (dup2(output, STDOUT_FILENO) < 0) {
        release();
        NERLIN_THROW("Unable to open output file");
    }
    if (dup2(STDOUT_FILENO, STDERR_FILENO) < 0) {
        release();
        NERLIN_THROW("Unable to dup output descriptor");
    }
    release();

    m_IOService.notify_fork(boost::asio::io_service::fork_child);
}

void NerlinApplication::armSignalWait()
{
    m_Signals->async_wait([this](const boost::system::error_code& error, int) {
        // The cancelled wait ends here too; only a real signal counts as the
        // user's request to stop (see terminate).
        if (!error)
            m_SignalReceived = true;
        terminate();
    });
}

void NerlinApplication::terminate()
{
    // Entered from the signal handler, from the source's termination callback
    // (possibly from inside stop() on this very thread) and from a failing
    // worker, maybe at the same time: one at a time, re-entry allowed.
    std::lock_guard<std::recursive_mutex> lock(m_TerminateLock);
    if (m_Source)
        m_Source->stop();
    // Cancels the pending wait (its handler comes back here once more) and
    // gives SIGINT and SIGTERM their default action again.
    const bool hadSignals = static_cast<bool>(m_Signals);
    m_Signals.reset();
    if (hadSignals && !m_SignalReceived.load())
        absorbNextSignal();
}

namespace
{
extern "C" void absorbSignal(int) {}
} // namespace

void NerlinApplication::absorbNextSignal()
{
    // The run winds down because its input ended, not because the user
    // asked: the output is still being written. A first SIGINT or SIGTERM
    // now must not cut the output short (a capture file broken in the
    // middle of a record); it is absorbed, and the one after it has the
    // default action, as after a signal that started the wind-down.
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = absorbSignal;
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}
} // namespace Nerlin
