// The live view of --top in the run: its checks, what it reads, and where
// it is drawn.

#include "application.hpp"
#include "run-options.hpp"
#include "top-view.hpp"

#include <nerlin/binary-sink.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/text-sink.hpp>

#include <atomic>
#include <unistd.h>

namespace Nerlin
{
void NerlinApplication::checkTopOptions(const RunOptions& options)
{
    if (!options.top)
        return;
    if (options.daemonize)
        NERLIN_THROW("--top cannot be combined with -d: a daemon has no terminal");
    const std::string refusal = TopView::refusal();
    if (!refusal.empty())
        NERLIN_THROW(refusal);
}

void NerlinApplication::makeTopView(const RunOptions& options)
{
    if (!options.top)
        return;
    // Summaries or a capture written to the same terminal would be drawn
    // over at every redraw.
    if ((writesTo<ConsoleSink>() || writesTo<BinaryConsoleSink>()) && isatty(STDOUT_FILENO))
        NERLIN_THROW("--top cannot share the terminal with the packets written to standard "
                     "output: choose -w FILE, -o FILE or -D");
    m_Top = Nerlin::make_unique<TopView>(m_IOService, [this] { return sampleTop(); },
                                         m_TerminalLock);
}

TopSample NerlinApplication::sampleTop() const
{
    TopSample sample;
    sample.elapsed = std::chrono::steady_clock::now() - m_Started;
    // As the statistics lines: the sinks' counts first, then the sources'.
    for (const Ring& ring : m_Rings)
        if (ring.sink)
            sample.totals.filteredOut += ring.sink->getPacketsFilteredOut();
    std::atomic_thread_fence(std::memory_order_acquire);
    const SourceStatistics counts = readSourceStatistics();
    sample.totals.captured = counts.captured;
    if (m_StatisticsLines.kernel || m_StatisticsLines.sockets)
        sample.totals.droppedKernel = counts.droppedKernel + counts.droppedDriver;
    sample.totals.droppedBuffer = counts.droppedBuffer;
    if (counts.reassembly)
        sample.totals.reassembled = counts.reassembly->reassembled;
    std::vector<const SessionCounter*> counters;
    for (const Ring& ring : m_Rings)
        if (ring.sessionCounter)
            counters.push_back(ring.sessionCounter.get());
    sample.sessions = SessionCounter::mergeSessions(counters, sample.other);
    return sample;
}
} // namespace Nerlin
