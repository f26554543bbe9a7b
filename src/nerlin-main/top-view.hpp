#ifndef NERLIN_TOP_VIEW_HPP
#define NERLIN_TOP_VIEW_HPP

// The live view of --top: a table of the mirror sessions redrawn in place on
// the terminal while the run goes on, with the capture's totals above it.

#include <nerlin/session-counter.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <streambuf>
#include <string>
#include <vector>

namespace Nerlin
{
/// The run's totals as the view reads them, all of them counters that the
/// run keeps anyway.
struct TopTotals
{
    uint64_t captured = 0;
    /// The kernel's and the driver's drops (a receiver's sockets' drops);
    /// none for a file.
    std::optional<uint64_t> droppedKernel;
    /// Dropped for want of room in the rings.
    uint64_t droppedBuffer = 0;
    /// Present when the source reassembles outer fragments.
    std::optional<uint64_t> reassembled;
    /// Released without a write: left out by --inner-filter, or a
    /// receiver's datagrams that did not decapsulate.
    uint64_t filteredOut = 0;
};

/// What the view reads at one redraw.
struct TopSample
{
    /// Since the capture started.
    std::chrono::steady_clock::duration elapsed{};
    TopTotals totals;
    /// The sessions merged over the rings (SessionCounter::mergeSessions).
    std::vector<SessionLine> sessions;
    SessionCounts other;
};

/// The text of the view, from the samples it is given: rates are the
/// differences of the totals between two samples, divided by the time
/// between them. No terminal here: `render` makes the lines.
class TopTable
{
public:
    /// Takes the next sample (its `elapsed` not below the last one's).
    void update(const TopSample& sample);
    /// The lines of a screen of `width` columns and `height` lines: the
    /// totals, the column heads and a row per session, the fastest first;
    /// the sessions that do not fit, and the counter's "other", summed in a
    /// last row "other". No line is longer than width - 1 (none wraps), the
    /// least needed columns are left out where the width is short. No
    /// control sequences.
    std::vector<std::string> render(size_t width, size_t height) const;

    /// One row of the table.
    struct Row
    {
        /// Null for the row "other".
        std::optional<SessionKey> key;
        bool sequenced = false;
        SessionCounts total;
        double packetRate = 0;
        double bitRate = 0;
        double lostRate = 0;
        double lateRate = 0;
        double repeatedRate = 0;
        /// Since the session's counts last grew (at a sample's resolution).
        double idleSeconds = 0;
    };
    /// The rows of the sessions, sorted as drawn (fastest first, then the
    /// most packets, then by key); "other" not among them.
    const std::vector<Row>& getRows() const { return m_Rows; }

private:
    struct Seen
    {
        SessionCounts counts;
        std::chrono::steady_clock::duration lastGrowth{};
    };
    bool m_Started = false;
    std::chrono::steady_clock::duration m_Elapsed{};
    TopTotals m_Totals;
    double m_CaptureRate = 0;
    std::vector<Row> m_Rows;
    Row m_Other;
    SessionCounts m_OtherSeen;
    std::map<SessionKey, Seen> m_Seen;
};

/// The lines written to std::cerr while the view has the screen, kept
/// instead of being drawn over: any thread, one line at a time.
class KeptMessages : public std::streambuf
{
public:
    static constexpr size_t MAX_LINES = 1000;

    /// The whole lines kept so far, and a partial last one (without a
    /// newline) after them; a note of the lines beyond MAX_LINES left out.
    std::string take();
    /// The last whole line written (without its newline); "" before any.
    std::string last() const;

protected:
    int overflow(int c) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;

private:
    void addLocked(const char* text, size_t count);

    mutable std::mutex m_Lock;
    std::vector<std::string> m_Lines;
    std::string m_Partial;
    std::string m_Last;
    size_t m_Dropped = 0;
};

/// Draws a TopTable on standard error, a terminal: the alternate screen
/// with the cursor hidden while it runs, a redraw every INTERVAL from a
/// timer of the service, and the window's size looked at every TICK, so
/// that a resize is drawn at once. Every write goes under the terminal lock
/// that the other writers of standard error during the capture take.
/// `restore` puts the terminal back as it was; the destructor does too.
class TopView
{
public:
    using Sampler = std::function<TopSample()>;
    static constexpr std::chrono::milliseconds INTERVAL{1000};
    static constexpr std::chrono::milliseconds TICK{250};

    TopView(boost::asio::io_service& service, Sampler sampler, std::mutex& terminalLock);
    ~TopView();
    TopView(const TopView&) = delete;
    TopView& operator=(const TopView&) = delete;

    /// Takes the screen and draws the first sample; the main thread, once.
    void start();
    /// Any thread, any number of times: nothing is drawn afterwards and the
    /// timer no longer keeps the service busy.
    void stop();
    /// Leaves the alternate screen with the cursor shown; any thread, any
    /// number of times. Implies stop().
    void restore();
    /// From now on what is written to std::cerr is kept (its last line shown
    /// at the foot of the view) until releaseMessages. Main thread, while
    /// no other thread writes to std::cerr.
    void keepMessages();
    /// std::cerr writes to standard error again, and the lines kept are
    /// written there, below the screen given back. Main thread, once no
    /// other thread may write to std::cerr; any number of times.
    void releaseMessages();

    /// Why --top cannot be drawn on this standard error (empty: it can).
    static std::string refusal();

private:
    void arm();
    void tick();
    void drawLocked();

    Sampler m_Sampler;
    std::mutex& m_TerminalLock;
    // Guards the timer, the stop flag, the table and the sampling; taken
    // before the terminal lock, never after it.
    std::mutex m_TimerLock;
    boost::asio::steady_timer m_Timer;
    bool m_Stopped = false;
    TopTable m_Table;
    std::chrono::steady_clock::time_point m_Sampled;
    unsigned short m_Width = 0;
    unsigned short m_Height = 0;
    // The screen is taken; under the terminal lock.
    bool m_Shown = false;
    KeptMessages m_Messages;
    // std::cerr's own buffer while m_Messages takes its place; the main
    // thread's.
    std::streambuf* m_StandardError = nullptr;
};
} // namespace Nerlin

#endif
