// SIGINT, SIGTERM and SIGHUP before the capture starts.

#include "setup-signals.hpp"

#include <nerlin/exception.hpp>

#include <atomic>
#include <climits>
#include <csignal>
#include <cstring>
#include <signal.h>
#include <unistd.h>

namespace Nerlin
{
namespace
{
// The signals that end a run (the terminal that went away too).
const int Signals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t SignalCount = sizeof(Signals) / sizeof(Signals[0]);

// What the handler reads and writes: set before it is installed, or plain
// flags of one word.
struct sigaction g_Kept[SignalCount];
volatile sig_atomic_t g_Deferred = 0;
volatile sig_atomic_t g_Noted = 0;
// Written on the main thread while the handler would still end the process
// on the spot; the handler reads it only then. Empty for none.
char g_Remove[PATH_MAX] = "";

const char* signalName(int number)
{
    switch (number) {
    case SIGINT: return "SIGINT";
    case SIGTERM: return "SIGTERM";
    default: return "SIGHUP";
    }
}

extern "C" void onSetUpSignal(int number)
{
    if (g_Deferred) {
        g_Noted = number;
        return;
    }
    // Nothing is open that the end of the process would not close: no
    // output has been created yet, and the pid file, the one file held, is
    // removed. Only async-signal-safe calls from here.
    if (g_Remove[0] != '\0')
        ::unlink(g_Remove);
    const char* const parts[] = {"nerlin: interrupted by ", signalName(number),
                                 " before the capture started\n"};
    for (const char* part : parts) {
        const ssize_t written = ::write(STDERR_FILENO, part, std::strlen(part));
        static_cast<void>(written);
    }
    _exit(1);
}

void putBack()
{
    for (size_t i = 0; i < SignalCount; ++i) {
        // A daemon hands SIGHUP to its log meanwhile: an action that is no
        // longer this one's stays.
        struct sigaction current;
        if (sigaction(Signals[i], nullptr, &current) == 0 &&
            current.sa_handler == onSetUpSignal)
            sigaction(Signals[i], &g_Kept[i], nullptr);
    }
}
} // namespace

SetUpSignals::SetUpSignals()
{
    g_Deferred = 0;
    g_Noted = 0;
    g_Remove[0] = '\0';
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = onSetUpSignal;
    // Not restarted: once deferred, a step that waits (an output FIFO
    // without a reader) fails at once, and the run reports the signal.
    action.sa_flags = 0;
    sigemptyset(&action.sa_mask);
    for (const int number : Signals)
        sigaddset(&action.sa_mask, number);
    for (size_t i = 0; i < SignalCount; ++i)
        sigaction(Signals[i], &action, &g_Kept[i]);
}

SetUpSignals::~SetUpSignals()
{
    if (!m_Released)
        putBack();
}

void SetUpSignals::removeOnExit(const std::string& path)
{
    // The handler must never see half a name: emptied first, the name
    // copied behind its first byte, the first byte last.
    g_Remove[0] = '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    if (path.empty() || path.size() >= sizeof(g_Remove))
        return;
    std::memcpy(g_Remove + 1, path.data() + 1, path.size() - 1);
    g_Remove[path.size()] = '\0';
    std::atomic_signal_fence(std::memory_order_seq_cst);
    g_Remove[0] = path[0];
}

void SetUpSignals::deferToNextStep()
{
    g_Deferred = 1;
}

void SetUpSignals::checkInterrupted() const
{
    const int noted = g_Noted;
    if (noted != 0)
        NERLIN_THROW("interrupted by " << signalName(noted) << " before the capture started");
}

void SetUpSignals::release()
{
    if (!m_Released) {
        m_Released = true;
        putBack();
    }
    checkInterrupted();
}
} // namespace Nerlin
