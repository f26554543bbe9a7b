/*
 * Keeps one status line on standard error current while a capture file is read. Each timer handler
 * draws the line and queues the next wait, so the chain runs until stop() sets the flag or a wait
 * ends in an error. Handlers capture this, so the display must outlive even a cancelled wait,
 * whose handler still runs.
 */
#include "progress.hpp"
#include "terminal.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace Nerlin
{
namespace
{
// Back to the start of the line, and the rest of it cleared.
const char Erase[] = "\r\033[K";

} // namespace

constexpr std::chrono::milliseconds ProgressDisplay::INTERVAL;

ProgressDisplay::ProgressDisplay(boost::asio::io_service& service, const PCAPDataSource& source,
                                 std::mutex& terminalLock)
    : m_Source(source), m_TerminalLock(terminalLock), m_Started(), m_TimerLock(),
      m_Timer(service)
{
}

std::string ProgressDisplay::describe(uint64_t read, uint64_t size, uint64_t packets,
                                      std::chrono::steady_clock::duration elapsed)
{
    // Also keeps the unsigned size - read below from wrapping.
    if (read > size)
        read = size; // the file shrank, or grew after its size was taken
    const double seconds = std::chrono::duration<double>(elapsed).count();
    const double percent = size > 0 ? 100.0 * static_cast<double>(read) / size : 100.0;
    const double packetRate = seconds > 0 ? packets / seconds : 0;
    const double byteRate = seconds > 0 ? read / seconds : 0;
    // MB as --buffer-size counts them.
    const double megabytes = byteRate / (1024.0 * 1024.0);
    // Uses the average rate since the start, rounded to the nearest second: 300 of 1000 bytes
    // after 2 s is 150 bytes/s, and 700 / 150 + 0.5 = 5.17 gives 5 s.
    const std::string left =
        byteRate > 0 ? clock(static_cast<uint64_t>((size - read) / byteRate + 0.5)) : "--:--";
    char text[160];
    std::snprintf(text, sizeof(text), "%5.1f%%, %.0f packets/s, %.1f MB/s, %s left", percent,
                  packetRate, megabytes, left.c_str());
    return text;
}

void ProgressDisplay::start(std::chrono::steady_clock::time_point started)
{
    std::lock_guard<std::mutex> lock(m_TimerLock);
    m_Started = started;
    arm();
}

void ProgressDisplay::arm()
{
    // The caller holds m_TimerLock. After stop(), a late start() arms nothing.
    if (m_Stopped)
        return;
    m_Timer.expires_after(INTERVAL);
    m_Timer.async_wait([this](const boost::system::error_code& error) {
        if (error)
            return; // cancelled by stop()
        std::lock_guard<std::mutex> lock(m_TimerLock);
        // A wait that expired just before cancel() arrives here without an error; only the flag
        // stops it.
        if (m_Stopped)
            return;
        draw();
        arm();
    });
}

void ProgressDisplay::stop()
{
    std::lock_guard<std::mutex> lock(m_TimerLock);
    m_Stopped = true;
    m_Timer.cancel();
}

void ProgressDisplay::draw()
{
    PCAPDataSource::FileProgress progress;
    if (!m_Source.getFileProgress(progress))
        return;
    std::string line = describe(progress.read, progress.size, progress.captured,
                                std::chrono::steady_clock::now() - m_Started);
    // A line longer than the terminal would wrap, and the next one would be
    // drawn below it instead of over it.
    winsize window{};
    // At 80 columns, a line of 80 or more characters is cut to 79.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &window) == 0 && window.ws_col > 1 &&
        line.size() >= window.ws_col)
        line.resize(window.ws_col - 1u);
    std::lock_guard<std::mutex> lock(m_TerminalLock);
    writeTerminal("\r" + line + "\033[K");
    m_Shown = true;
}

void ProgressDisplay::eraseLocked()
{
    if (!m_Shown)
        return;
    writeTerminal(Erase);
    m_Shown = false;
}

void ProgressDisplay::erase()
{
    // The mutex is not recursive: a caller already holding it must use eraseLocked().
    std::lock_guard<std::mutex> lock(m_TerminalLock);
    eraseLocked();
}
} // namespace Nerlin
