// The run sequence: option parsing, plug-ins, assembly, capture in the
// chosen mode, wind-down and the end-of-run statistics.

#include "application.hpp"
#include "pid-file.hpp"
#include "option-names.hpp"
#include "privileges.hpp"
#include "progress.hpp"
#include "run-options.hpp"
#include "setup-signals.hpp"
#include "top-view.hpp"

#include <nerlin/binary-sink.hpp>
#include <nerlin/decapsulation-chain.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/file-descriptor.hpp>
#include <nerlin/output-set.hpp>
#include <nerlin/pcap-data-source.hpp>
#include <nerlin/sink.hpp>
#include <nerlin/text-sink.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <iostream>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

namespace po = boost::program_options;

namespace Nerlin
{
namespace
{
/// Whatever went to standard output since errno was last cleared has reached
/// it: a listing or the statistics that could not be written are a failure
/// of the run.
void checkStandardOutput()
{
    std::cout.flush();
    if (!std::cout) {
        const int error = errno;
        NERLIN_THROW("could not write to standard output: "
                     << (error != 0 ? std::strerror(error) : "write error"));
    }
}

/// Stops the service and joins the workers in creation order.
void stopAndJoin(boost::asio::io_service& service, ThreadGroup& threads)
{
    service.stop();
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
}
} // namespace

bool NerlinApplication::showsProgress(const RunOptions& options) const
{
    if (options.noProgress || options.top || !isatty(STDERR_FILENO))
        return false;
    const auto* capture = dynamic_cast<const PCAPDataSource*>(m_Source.get());
    PCAPDataSource::FileProgress progress;
    if (!capture || !capture->getFileProgress(progress))
        return false;
    // Summaries or a capture written to the same terminal would be drawn
    // over, and a capture is no place for the line at all.
    const bool toStandardOutput = writesTo<ConsoleSink>() || writesTo<BinaryConsoleSink>();
    return !(toStandardOutput && isatty(STDOUT_FILENO));
}

std::vector<SourceStatistics> NerlinApplication::readRingStatistics() const
{
    std::lock_guard<std::mutex> lock(m_SourceStatisticsLock);
    std::vector<SourceStatistics> rings;
    for (const Ring& ring : m_Rings)
        rings.push_back(ring.source->getStatistics());
    if (rings.empty())
        rings.push_back(m_Source->getStatistics());
    return rings;
}

SourceStatistics NerlinApplication::readSourceStatistics() const
{
    SourceStatistics counts;
    for (const SourceStatistics& ring : readRingStatistics())
        counts += ring;
    return counts;
}

void NerlinApplication::writeStatistics(std::ostream& out,
                                        std::chrono::steady_clock::duration elapsed) const
{
    // Every count here may be read while the capture and the sink count:
    // the sources' and sinks' counters are atomics with one writer, and the
    // kernel's counts are asked of libpcap or the socket. The lines are no
    // snapshot of one instant, but a later stage's count is read first, so
    // that it is never printed above the source's (a record is counted
    // captured before it is handed on); the fence keeps the later loads
    // behind the earlier ones.
    // With several rings every count is the sum of the rings' (each ring's
    // sink is its feed of the output set).
    const DataSink* sink = m_Sink.get();
    size_t processed = 0;
    uint64_t filteredOut = 0;
    for (const Ring& ring : m_Rings) {
        if (ring.sink) {
            processed += ring.sink->getProcessed();
            filteredOut += ring.sink->getPacketsFilteredOut();
        }
    }
    const uint64_t notWritten = sink ? sink->getPacketsNotWritten() : 0;
    // The receivers' records that did not decapsulate are released as
    // filtered out too; they have a line of their own. Counted before the
    // sink releases them, so read after it.
    std::atomic_thread_fence(std::memory_order_acquire);
    size_t notDecapsulated = 0;
    bool receiverChain = false;
    for (const Ring& ring : m_Rings) {
        if (ring.receiverChain) {
            receiverChain = true;
            notDecapsulated += ring.receiverChain->getRecordsNotPeeled();
        }
    }

    const std::vector<SourceStatistics> rings = readRingStatistics();
    SourceStatistics counts;
    for (const SourceStatistics& ring : rings)
        counts += ring;

    out << counts.captured << " packets were captured by the application\n";
    if (m_StatisticsLines.sockets) {
        // A receiver's sockets count only what the kernel could not queue
        // on them; what they received is what the application captured.
        out << counts.droppedKernel
            << " datagrams were dropped by the kernel on the receiving sockets\n";
    } else if (m_StatisticsLines.kernel) {
        out << counts.capturedKernel << " packets were captured by the kernel\n"
            << counts.droppedKernel << " packets were dropped by the kernel\n"
            << counts.droppedDriver << " packets were dropped by the driver\n";
    }
    out << counts.droppedBuffer << " packets were dropped due to buffer overflow\n";
    if (counts.reassembly) {
        out << counts.reassembly->reassembled << " datagrams were reassembled from fragments\n"
            << counts.reassembly->timedOut << " fragmented datagrams timed out\n"
            << counts.reassembly->dropped << " fragmented datagrams were dropped\n";
    }
    // Each ring's share, where there are several.
    for (size_t i = 0; rings.size() > 1 && i < rings.size(); ++i) {
        const SourceStatistics& ring = rings[i];
        out << (m_StatisticsLines.sockets ? "receive thread " : "capture thread ") << i + 1
            << ": " << ring.captured << " captured, " << ring.droppedKernel
            << " dropped by the kernel, " << ring.droppedBuffer
            << " dropped due to buffer overflow\n";
    }
    out << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()
        << " ms execution time" << std::endl;
    if (sink)
        out << processed << " packets were processed" << std::endl;
    if (sink && m_StatisticsLines.filteredOut)
        out << filteredOut - std::min<uint64_t>(notDecapsulated, filteredOut)
            << " packets were filtered out after decapsulation" << std::endl;
    if (receiverChain)
        out << notDecapsulated << " datagrams did not decapsulate" << std::endl;
    if (counts.tooShort)
        out << *counts.tooShort << " datagrams were too short for HP ERM" << std::endl;
    if (sink && notWritten > 0)
        out << notWritten << " packets could not be written to " << sink->getOutputName()
            << std::endl;
    // Several outputs: what each of them took, and what it could not.
    if (dynamic_cast<const OutputSet*>(sink)) {
        for (const DataSink* output : outputs()) {
            const uint64_t missed = output->getPacketsNotWritten();
            if (dynamic_cast<const DiscardSink*>(output))
                out << output->getProcessed() << " packets were discarded" << std::endl;
            else
                out << output->getProcessed() << " packets were written to "
                    << output->getOutputName() << std::endl;
            if (missed > 0)
                out << missed << " packets could not be written to " << output->getOutputName()
                    << std::endl;
        }
    }
    if (m_SessionTable && !m_Rings.empty() && m_Rings.front().sessionCounter) {
        out << '\n';
        writeSessionTable(out);
    }
}

void NerlinApplication::drainAfterCaptureFailure(bool mainThreadRunsService)
{
    // terminate() has stopped the source and cancelled the signal wait, so
    // the service runs out of work once the handlers already queued are
    // done. With worker threads, they run them; otherwise this thread does.
    // A handler that fails now is secondary to the capture's failure.
    if (!mainThreadRunsService)
        return;
    for (int attempt = 0; attempt < 1000 && !m_IOService.stopped(); ++attempt) {
        try {
            m_IOService.run();
            return;
        } catch (...) {
        }
    }
}

bool NerlinApplication::parseCommandLine(int argc, char** argv, po::variables_map& map)
{
    {
        // First pass: only what plug-in loading needs; options that plug-ins
        // add are not known yet.
        po::variables_map preliminary;
        po::store(
            po::command_line_parser(argc, argv).options(m_Description).allow_unregistered().run(),
            preliminary);
        po::notify(preliminary);
        initPlugins(preliminary);
    }

    po::positional_options_description positional;
    positional.add(Options::Expression, -1);
    po::store(
        po::command_line_parser(argc, argv).options(m_Description).positional(positional).run(),
        map);
    po::notify(map);

    // The stream keeps the first failure's errno only until the next call;
    // what follows is written with it cleared.
    errno = 0;
    if (map.count(Options::Help)) {
        showHelp();
        checkStandardOutput();
        return false;
    }
    if (map.count(Options::Version)) {
        showVersion();
        checkStandardOutput();
        return false;
    }
    return true;
}

void NerlinApplication::assemble(const RunOptions& options, po::variables_map& map,
                                 PidFile& pidFile, SetUpSignals& setUpSignals)
{
    // Held before anything else is opened: a second run with the same file
    // is refused before it touches an output. A daemon changes to / before
    // it writes its own id.
    if (options.pidFile) {
        const std::string pidPath = boost::filesystem::absolute(*options.pidFile).string();
        pidFile.take(pidPath);
        setUpSignals.removeOnExit(pidPath);
        if (options.user)
            pidFile.arrangeRemovalBy(checkUnprivilegedUser(*options.user));
    }

    if (options.receives()) {
        initDestinationHost(options, map);
    } else {
        initSource(options, map);
        if (!options.dummy) {
            std::vector<boost::shared_ptr<Source>> chainEnds(m_Rings.size());
            for (size_t i = 0; i < m_Rings.size(); ++i)
                initPipeline(options, map, m_Rings[i], chainEnds[i]);
            initSink(options, map, chainEnds);
        }
    }
    writeSourceLine(options);

    // Whatever was opened so far, a signal from here on fails the run at
    // its next step, so that what a failure undoes is undone.
    setUpSignals.deferToNextStep();
    setUpSignals.checkInterrupted();
    armSignalWait();
    m_StatisticsLines.kernel = !options.readBinary;
    m_StatisticsLines.sockets = options.receives();
    m_StatisticsLines.filteredOut = options.innerFilter.has_value();
}

void NerlinApplication::detach(const RunOptions& options, PidFile& pidFile)
{
    if (options.daemonize) {
        // Whatever was reported so far belongs to the invoking terminal, not
        // to the daemon's log. Only the daemon returns; the invoking process
        // ends once the daemon reports that it runs (reportRunning, in
        // capture) or why it failed (main).
        std::cout.flush();
        std::cerr.flush();
        daemonize();
        keepRunningOnHangUp();
        // The daemon's own id.
        pidFile.rewrite();
    }

    // -Z: every device, socket and output is open, the ring is locked in
    // memory, and a daemon has its log open (only root may create it in
    // /var/log); the descriptors stay usable after the drop. Dropped before
    // the workers exist, since credentials are per thread, and before
    // capture starts, so that whatever the run opens from here on (a rotated
    // file) is created as that user.
    if (options.user)
        dropPrivileges(checkUnprivilegedUser(*options.user));
    // Decided once detached: a daemon's standard error is its log.
    if (showsProgress(options))
        m_Progress = Nerlin::make_unique<ProgressDisplay>(
            m_IOService, dynamic_cast<const PCAPDataSource&>(*m_Source), m_TerminalLock);
    makeTopView(options);
}

namespace
{
/// With several rings, the capture loops of all but the first, each on a
/// thread of its own that does not take the stop signals (the main thread
/// does, as it runs the first loop). A loop that fails ends the run; the
/// first failure is rethrown by join. Whatever still runs when the object
/// goes is stopped and joined.
class RingThreads
{
public:
    explicit RingThreads(NerlinApplication& application) : m_Application(application)
    {
        const std::vector<NerlinApplication::Ring>& rings = application.getRings();
        if (rings.size() < 2)
            return;
        sigset_t terminating, previous;
        sigemptyset(&terminating);
        sigaddset(&terminating, SIGINT);
        sigaddset(&terminating, SIGTERM);
        sigaddset(&terminating, SIGHUP);
        pthread_sigmask(SIG_BLOCK, &terminating, &previous);
        m_Failures.resize(rings.size());
        try {
            for (size_t i = 1; i < rings.size(); ++i)
                m_Threads.emplace_back([this, i, source = rings[i].source] {
                    try {
                        source->start();
                    } catch (...) {
                        m_Failures[i] = std::current_exception();
                        m_Application.terminate();
                    }
                });
        } catch (const std::system_error& error) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            stopAndJoin();
            NERLIN_THROW("could not start the capture threads: " << error.code().message());
        }
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ~RingThreads() { stopAndJoin(); }
    RingThreads(const RingThreads&) = delete;
    RingThreads& operator=(const RingThreads&) = delete;

    /// Waits for the loops (the first ring's has ended) and rethrows the
    /// first failure among them.
    void join()
    {
        for (std::thread& thread : m_Threads)
            thread.join();
        m_Threads.clear();
        for (const std::exception_ptr& failure : m_Failures)
            if (failure)
                std::rethrow_exception(failure);
    }

private:
    void stopAndJoin()
    {
        if (m_Threads.empty())
            return;
        m_Application.terminate();
        for (std::thread& thread : m_Threads)
            thread.join();
        m_Threads.clear();
    }

    NerlinApplication& m_Application;
    std::vector<std::thread> m_Threads;
    std::vector<std::exception_ptr> m_Failures;
};
} // namespace

NerlinApplication::CaptureEnd NerlinApplication::capture(const RunOptions& options,
                                                         SetUpSignals& setUpSignals,
                                                         std::vector<cpu_set_t>& cpuSets,
                                                         ThreadGroup& threads)
{
    // Until the capture is started, a signal's handler that runs on a worker
    // can leave the service without work: it would stop, and the capture
    // posted after that would never run, nor anything it hands on.
    auto untilStarted = std::make_unique<boost::asio::io_service::work>(m_IOService);
    // From the report of the worker threads on a signal ends the run as it
    // ends a capture (terminate), and one that came during the set-up fails
    // the run now.
    setUpSignals.release();
    spawnWorkerThreads(options, cpuSets, threads);

    const std::string& captureMode = options.captureMode;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    m_Started = started;
    armControlSignals();
    if (m_Progress)
        m_Progress->start(started);
    if (m_Top) {
        // The workers wait for what only the capture brings them, and the
        // capture threads start below: nothing writes to std::cerr yet. The
        // report of the workers is out.
        m_Top->keepMessages();
        m_Top->start();
    }

    // Every step of the set-up that can fail is behind: only now is an
    // existing output truncated.
    if (m_Sink)
        m_Sink->commit();

    // A capture that fails (a broken input file, a device error) still lets
    // what it captured before the failure reach the output: the run is
    // wound down as at the end of the input, the work already queued runs
    // to completion, and then the failure is reported.
    CaptureEnd end;
    try {
        // checkOptions has refused any other mode, and sync on a single
        // thread: one thread alone can only run the service.
        if (threads.empty() || captureMode == "async") {
            for (const Ring& ring : m_Rings)
                ring.source->startAsync();
            untilStarted.reset();
            reportRunning();
            m_IOService.run();
        } else {
            // A signal ends the run on a worker while this loop may still
            // hold records it has not handed on (a stop that interrupts a
            // burst): the workers must not run out of work and leave before
            // the loop has handed on its last burst, nor before the loops
            // of the other rings, on threads of their own, have.
            const boost::asio::io_service::work captureLoop(m_IOService);
            RingThreads others(*this);
            untilStarted.reset();
            reportRunning();
            m_Source->start();
            others.join();
        }
    } catch (...) {
        end.failure = std::current_exception();
        untilStarted.reset();
        terminate();
        drainAfterCaptureFailure(threads.empty());
    }

    for (std::thread& thread : threads)
        thread.join();
    end.elapsed = std::chrono::steady_clock::now() - started;
    return end;
}

void NerlinApplication::windDown(const RunOptions& options, const CaptureEnd& end)
{
    // Off the terminal before anything else is written there: the
    // statistics or the failure.
    if (m_Progress)
        m_Progress->erase();
    if (m_Top) {
        m_Top->restore();
        m_Top->releaseMessages();
    }

    // However the capture ended, what was written is pushed out. A failure
    // that ended it early (on a worker first: it is what made the main
    // thread's work fail or end) is reported instead of the statistics; a
    // flush that fails then is secondary to it.
    const bool failed = end.failure || hasWorkerFailure();
    if (m_Sink) {
        try {
            m_Sink->flush();
        } catch (...) {
            if (!failed)
                throw;
        }
    }
    rethrowWorkerFailure();
    if (end.failure)
        std::rethrow_exception(end.failure);

    if (options.reportLinesOn()) {
        // A report line that failed earlier (standard output gone) fails
        // again here, with its reason.
        std::ostream& report = reportStream();
        std::cout.clear();
        errno = 0;
        report << "\n\n";
        writeStatistics(report, end.elapsed);
        report.flush();
        checkStandardOutput();
    }
}

void NerlinApplication::run(int argc, char** argv)
{
    ThreadGroup threads;
    std::vector<cpu_set_t> cpuSets;
    // Destroyed after the workers have been joined, whatever ends the run.
    PidFile pidFile;
    // Until the worker threads start, SIGINT, SIGTERM and SIGHUP end the run
    // as a failure.
    SetUpSignals setUpSignals;
    m_SetUpSignals = &setUpSignals;
    struct Forget
    {
        SetUpSignals*& pointer;
        ~Forget() { pointer = nullptr; }
    } forget{m_SetUpSignals};
    try {
        po::variables_map map;
        if (!parseCommandLine(argc, argv, map))
            return;
        // Every value read once, here: a value that does not parse fails the
        // run before anything is opened.
        const RunOptions options = parseRunOptions(map);
        checkOptions(options);
        assemble(options, map, pidFile, setUpSignals);
        detach(options, pidFile);
        windDown(options, capture(options, setUpSignals, cpuSets, threads));
    } catch (...) {
        stopAndJoin(m_IOService, threads);
        if (m_Progress)
            m_Progress->erase();
        if (m_Top) {
            m_Top->restore();
            m_Top->releaseMessages();
        }
        // A step that a set-up signal interrupted fails with its own reason
        // (an interrupted open); the signal is what ended the run.
        setUpSignals.checkInterrupted();
        // The first failure wins: one on a worker is what made the main
        // thread's work fail or end.
        rethrowWorkerFailure();
        throw;
    }
}
} // namespace Nerlin
