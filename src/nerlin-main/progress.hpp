#ifndef NERLIN_PROGRESS_HPP
#define NERLIN_PROGRESS_HPP

// The one-line display of how far a capture file has been read, redrawn on
// a terminal while the run goes on.

#include <nerlin/pcap-data-source.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace Nerlin
{
/// Redraws "PERCENT% of the file, packets/s, MB/s, time left" on standard
/// error from a timer of the service, at most four times a second; the
/// capture thread pays nothing for it (the packet count it keeps anyway and
/// the file's offset are read here). Every write to the terminal goes under
/// the terminal lock that the application's other writers of standard
/// error take too, so that they can erase the line first.
class ProgressDisplay
{
public:
    static constexpr std::chrono::milliseconds INTERVAL{250};

    ProgressDisplay(boost::asio::io_service& service, const PCAPDataSource& source,
                    std::mutex& terminalLock);
    ProgressDisplay(const ProgressDisplay&) = delete;
    ProgressDisplay& operator=(const ProgressDisplay&) = delete;

    /// Arms the timer; the first line comes one interval after `started`.
    void start(std::chrono::steady_clock::time_point started);
    /// Any thread, any number of times: no line is drawn afterwards, and
    /// the timer's wait is cancelled, so it keeps the service busy no more.
    void stop();
    /// Clears the line if one is shown; the caller holds the terminal lock.
    void eraseLocked();
    /// The same, taking the lock.
    void erase();

    /// The text of one line (no control sequences): `read` of `size` bytes
    /// and `packets` after `elapsed`.
    static std::string describe(uint64_t read, uint64_t size, uint64_t packets,
                                std::chrono::steady_clock::duration elapsed);

private:
    void arm();
    void draw();

    const PCAPDataSource& m_Source;
    std::mutex& m_TerminalLock;
    std::chrono::steady_clock::time_point m_Started;
    // Guards the timer (a wait and its cancel may come from two threads)
    // and the stop flag. Taken before the terminal lock, never after it.
    std::mutex m_TimerLock;
    boost::asio::steady_timer m_Timer;
    bool m_Stopped = false;
    // A line is on the terminal; under the terminal lock.
    bool m_Shown = false;
};
} // namespace Nerlin

#endif
