// Detaching from the terminal, and the single point through which a run is
// asked to end.

#include "application.hpp"
#include "daemon-log.hpp"
#include "run-options.hpp"
#include "progress.hpp"
#include "top-view.hpp"

#include <cstring>
#include <signal.h>

#include <nerlin/exception.hpp>
#include <nerlin/file-descriptor.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>

#include <cerrno>
#include <cstdio>
#include <iostream>
#include <sstream>
#include <sys/signalfd.h>

namespace Nerlin
{
namespace
{
const char NullDevice[] = "/dev/null";
const char* const LogFile = NerlinApplication::DaemonLog;

// What the daemon tells the invoking process on the start-up pipe: one
// byte, followed by the message of a failure.
const char Running = 'R';
const char Failed = 'E';

/// Pushes out whatever the standard streams hold, so that a fork does not
/// leave a copy of it to be written again by the other process.
void flushStandardStreams()
{
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
}

/// The message main() prints for an Exception raised here.
std::string located(const char* file, int line, const std::string& text)
{
    return "nerlin:" + detail::locate(file, line, text) + "\n";
}

/// The invoking process after the first fork: waits until the daemon says
/// that it runs or why it failed, and ends with the run's verdict. It must
/// not return: the pipeline it holds is the daemon's now, and destroying
/// it here would flush, close or remove what the daemon uses.
[[noreturn]] void awaitDaemon(int reading, pid_t sessionLeader)
{
    // The terminal can still interrupt the wait; the daemon is in a session
    // of its own and goes on.
    std::signal(SIGINT, SIG_DFL);
    std::signal(SIGTERM, SIG_DFL);
    std::signal(SIGHUP, SIG_DFL);

    std::string said;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(reading, buffer, sizeof(buffer));
        if (n > 0)
            said.append(buffer, static_cast<size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    // The end of the pipe: the daemon reported and closed it, or every
    // process that held it has ended. The session leader exits right after
    // the second fork.
    while (waitpid(sessionLeader, nullptr, 0) < 0 && errno == EINTR) {
    }

    if (said.size() == 1 && said[0] == Running)
        _exit(0);
    const std::string message =
        !said.empty() && said[0] == Failed
            ? said.substr(1)
            : located(__FILE__, __LINE__, "the daemon ended before its set-up was complete");
    writeAll(STDERR_FILENO, message);
    _exit(1);
}
} // namespace

const char* const NerlinApplication::DaemonLog = "/var/log/nerlin";

void NerlinApplication::checkDaemonOptions(const RunOptions& options)
{
    // The daemon's standard output is its log: the file header would go to
    // the terminal and the records into the log.
    if (options.daemonize && options.writeBinary && *options.writeBinary == "-")
        NERLIN_THROW("a daemon cannot write the capture file to standard output");
}

void NerlinApplication::daemonize()
{
    // Report lines printed so far belong to the terminal, and only there.
    flushStandardStreams();

    // The invoking process waits on this pipe. Only the daemon keeps the
    // writing end, so the end of the pipe also tells of a daemon that died.
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0)
        NERLIN_THROW("Unable to create the daemon's start-up pipe: " << std::strerror(errno));
    FileDescriptor reading(ends[0]);
    FileDescriptor writing(ends[1]);

    m_IOService.notify_fork(boost::asio::io_service::fork_prepare);

    pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        m_IOService.notify_fork(boost::asio::io_service::fork_parent);
        NERLIN_THROW("First fork failed: " << std::strerror(error));
    }
    if (pid > 0) {
        writing.reset();
        awaitDaemon(reading.get(), pid);
    }
    reading.reset();

    // A failure of these two is deliberately ignored. The file-creation
    // mask stays the one nerlin was started with: the capture files hold
    // mirrored traffic, and 0 would make them writable by every local user.
    if (setsid() < 0) {
    }
    if (chdir("/") != 0) {
    }

    pid = fork();
    if (pid < 0) {
        // Like the invoking process, this one holds a copy of the pipeline
        // that is not its own: it reports and leaves without destroying it.
        const std::string message =
            located(__FILE__, __LINE__, std::string("Second fork failed: ") + std::strerror(errno));
        writeAll(writing.get(), Failed + message);
        _exit(1);
    }
    if (pid > 0)
        _exit(0);
    m_StartReport = std::move(writing);

    // Both files are opened before the standard descriptors are replaced,
    // so that a failure can still be told on the original standard error.
    const int input = open(NullDevice, O_RDONLY);
    if (input < 0)
        NERLIN_THROW("Unable to open " << NullDevice << ": " << std::strerror(errno));
    // Owned unless it is one of the standard descriptors, which it replaces.
    const FileDescriptor inputOwner(input > STDERR_FILENO ? input : -1);
    const int output = open(LogFile, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (output < 0)
        NERLIN_THROW("Unable to open output file " << LogFile << ": " << std::strerror(errno));
    const FileDescriptor outputOwner(output > STDERR_FILENO ? output : -1);
    if (dup2(input, STDIN_FILENO) < 0)
        NERLIN_THROW("Unable to open " << NullDevice << ": " << std::strerror(errno));
    if (dup2(output, STDOUT_FILENO) < 0)
        NERLIN_THROW("Unable to open output file " << LogFile << ": " << std::strerror(errno));
    if (dup2(STDOUT_FILENO, STDERR_FILENO) < 0)
        NERLIN_THROW("Unable to dup output descriptor: " << std::strerror(errno));
    m_Detached = true;
    // Every daemon writes into the one log: its lines say when and which.
    prefixStandardStreams();

    m_IOService.notify_fork(boost::asio::io_service::fork_child);
}

void NerlinApplication::reportRunning()
{
    if (m_StartReport.get() < 0)
        return;
    // Whatever the invoking process does with it, the daemon runs on.
    writeAll(m_StartReport.get(), std::string(1, Running));
    m_StartReport.reset();
}

bool NerlinApplication::handOverStartFailure(const std::string& message)
{
    if (m_StartReport.get() < 0)
        return true;
    writeAll(m_StartReport.get(), Failed + message);
    m_StartReport.reset();
    // Once detached, standard error is the log, which keeps the message too.
    return m_Detached;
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

void NerlinApplication::keepRunningOnHangUp()
{
    // Blocked first, so that no SIGHUP in between meets its default action;
    // the workers, started after this, inherit the mask. armControlSignals
    // reads it from then on.
    sigset_t hangUp;
    sigemptyset(&hangUp);
    sigaddset(&hangUp, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &hangUp, nullptr);
    m_ReopensLog = true;
    if (m_Signals)
        m_Signals->remove(SIGHUP);
}

void NerlinApplication::armControlSignals()
{
    // SIGUSR1 is blocked in every thread since main() (and SIGHUP in a
    // daemon since keepRunningOnHangUp): the kernel keeps it pending until
    // the signalfd reads it on the service. A handler would instead
    // interrupt whatever the thread it lands on waits for, and the capture
    // takes an interrupted read as the end of its input.
    sigset_t control;
    sigemptyset(&control);
    sigaddset(&control, SIGUSR1);
    if (m_ReopensLog)
        sigaddset(&control, SIGHUP);
    const int fd = signalfd(-1, &control, SFD_NONBLOCK | SFD_CLOEXEC);
    if (fd < 0)
        NERLIN_THROW("could not watch SIGUSR1: " << std::strerror(errno));
    FileDescriptor owner(fd);

    std::lock_guard<std::recursive_mutex> lock(m_TerminateLock);
    // A signal or the end of a short input may have ended the run already.
    if (!m_Signals || m_SignalWaitEnded)
        return;
    m_ControlSignals =
        Nerlin::make_unique<boost::asio::posix::stream_descriptor>(m_IOService, owner.release());
    awaitControlSignal();
}

void NerlinApplication::awaitControlSignal()
{
    // Under m_TerminateLock: terminate() may reset the descriptor meanwhile.
    m_ControlSignals->async_read_some(
        boost::asio::buffer(&m_ControlSignal, sizeof(m_ControlSignal)),
        [this](const boost::system::error_code& error, size_t bytes) {
            // Cancelled by terminate(): the run ends, nothing more is read.
            if (error == boost::asio::error::operation_aborted)
                return;
            // The read completed before the next one is started: the
            // signal's number is this handler's to read.
            if (!error && bytes == sizeof(m_ControlSignal)) {
                if (m_ControlSignal.ssi_signo == SIGUSR1)
                    reportStatistics();
                else if (m_ControlSignal.ssi_signo == SIGHUP)
                    reopenLog();
            }
            std::lock_guard<std::recursive_mutex> lock(m_TerminateLock);
            if (m_ControlSignals && !error)
                awaitControlSignal();
        });
}

void NerlinApplication::reportStatistics()
{
    std::ostringstream text;
    writeStatistics(text, std::chrono::steady_clock::now() - m_Started);
    // Standard error only, as one write: standard output may carry the
    // capture, and the sinks write it on other threads.
    std::lock_guard<std::mutex> lock(m_TerminalLock);
    if (m_Progress)
        m_Progress->eraseLocked();
    writeAll(STDERR_FILENO, m_Detached ? prefixLogLines(text.str()) : text.str());
}

void NerlinApplication::reopenLog()
{
    // What the streams hold still goes out when they are next flushed, to
    // the new file then; they are not flushed here, since the sinks write
    // them on other threads.
    const int output = open(LogFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (output < 0) {
        const std::string reason = std::strerror(errno);
        writeAll(STDERR_FILENO,
                 prefixLogLines(std::string("nerlin: warning: could not reopen the log file ") +
                                LogFile + ": " + reason + "\n"));
        return;
    }
    const FileDescriptor owner(output);
    // dup2 replaces each descriptor at once: a write of another thread goes
    // wholly to the old file or wholly to the new one.
    if (dup2(output, STDOUT_FILENO) < 0 || dup2(output, STDERR_FILENO) < 0) {
        const std::string reason = std::strerror(errno);
        writeAll(STDERR_FILENO,
                 prefixLogLines(std::string("nerlin: warning: could not reopen the log file ") +
                                LogFile + ": " + reason + "\n"));
    }
}

void NerlinApplication::terminate()
{
    // Entered from the signal handler, from the source's termination callback
    // (possibly from inside stop() on this very thread) and from a failing
    // worker, maybe at the same time: one at a time, re-entry allowed.
    std::lock_guard<std::recursive_mutex> lock(m_TerminateLock);
    stopRings();
    // The first call ends the wait for SIGINT, SIGTERM and SIGHUP (the
    // cancelled wait's handler comes back here once more). The signal set
    // stays registered until the application is destroyed, after the output
    // is flushed: destroying it gives the signals their default action on
    // the spot, and one arriving before the action below was in place would
    // kill the run in the middle of its output. The action set here takes
    // the place of the set's handler; nothing puts that one back.
    if (m_Signals && !m_SignalWaitEnded) {
        m_SignalWaitEnded = true;
        if (m_SignalReceived.load())
            restoreStopSignals();
        else
            absorbNextSignal();
        m_Signals->cancel();
    }
    // Neither the signalfd's read nor the progress timer may keep the
    // service from running out of work.
    m_ControlSignals.reset();
    if (m_Progress)
        m_Progress->stop();
    // The terminal is given back at once: the run may take a while to wind
    // down, and a second Ctrl-C ends the process.
    if (m_Top)
        m_Top->restore();
}

namespace
{
extern "C" void absorbSignal(int) {}
} // namespace

void NerlinApplication::absorbNextSignal()
{
    // The run winds down because its input ended, not because the user
    // asked: the output is still being written. A first SIGINT, SIGTERM or
    // SIGHUP now must not cut the output short (a capture file broken in
    // the middle of a record); it is absorbed, and the one after it has the
    // default action, as after a signal that started the wind-down.
    setStopSignalAction(absorbSignal, SA_RESETHAND | SA_RESTART);
}

void NerlinApplication::restoreStopSignals()
{
    // The user asked the run to stop: a second request is not waited for.
    setStopSignalAction(SIG_DFL, 0);
}

void NerlinApplication::setStopSignalAction(void (*handler)(int), int flags)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGHUP, &action, nullptr);
}
} // namespace Nerlin
