#ifndef NERLIN_APPLICATION_HPP
#define NERLIN_APPLICATION_HPP

#include <nerlin/binary-sink.hpp>
#include <nerlin/burst-scheduler.hpp>
#include <nerlin/file-descriptor.hpp>
#include <nerlin/filter-processor.hpp>
#include <nerlin/library.hpp>
#include <nerlin/plugin>
#include <nerlin/session-counter.hpp>
#include <nerlin/source.hpp>

#include <boost/asio/io_service.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/program_options.hpp>
#include <boost/shared_ptr.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <sched.h>
#include <string>
#include <sys/signalfd.h>
#include <thread>
#include <utility>
#include <vector>

namespace Nerlin
{
class DecapsulationChain;
class PidFile;
class ProgressDisplay;
class SetUpSignals;
class TopView;
struct TopSample;
struct RunOptions;

/// Builds a std::unique_ptr<T> from constructor arguments.
template <typename T, typename... Args>
std::unique_ptr<T> make_unique(Args&&... args)
{
    return std::unique_ptr<T>(new T(std::forward<Args>(args)...));
}

typedef std::vector<std::thread> ThreadGroup;

/// The program's one application object: option table, plug-ins, pipeline,
/// threads and the run sequence.
class NerlinApplication
{
public:
    /// Steers a network interface's interrupt to a CPU mask and restores the
    /// previous mask when destroyed.
    class SMPAffinityRAII
    {
    public:
        /// Steers every interrupt of the interface to `mask`.
        SMPAffinityRAII(const std::string& interface, unsigned long mask);
        ~SMPAffinityRAII();
        SMPAffinityRAII(const SMPAffinityRAII&) = delete;
        SMPAffinityRAII& operator=(const SMPAffinityRAII&) = delete;

        /// The smp_affinity files of the interface's interrupts, lowest
        /// interrupt first: those with a handler named after the interface,
        /// or else those of the device's MSI vectors. Throws when there are
        /// none. Reads only.
        static std::vector<std::string> findAffinityFiles(const std::string& interface);

        /// The first interrupt's file and the mask it had.
        const std::string& getAffinityFile() const { return m_AffinityFile; }
        uint64_t getSavedMask() const { return m_SavedMask; }

    private:
        std::string m_AffinityFile;
        uint64_t m_SavedMask = 0;
        /// Each steered file with its text as read (kernels with more than
        /// 64 CPUs write the mask in comma-separated groups), written back
        /// verbatim. A file whose mask could not be read is not in here and
        /// was left untouched.
        std::vector<std::pair<std::string, std::string>> m_Saved;
    };

    NerlinApplication();
    ~NerlinApplication();
    NerlinApplication(const NerlinApplication&) = delete;
    NerlinApplication& operator=(const NerlinApplication&) = delete;

    /// The whole run; returns after help, version or a completed run, and
    /// leaves by exception on any failure.
    void run(int argc, char** argv);

    // Option table, help, version and plug-ins.
    void initPlugins(boost::program_options::variables_map& map);
    void showHelp();
    void showVersion();
    const boost::program_options::options_description& getDescription() const
    {
        return m_Description;
    }
    const std::vector<boost::shared_ptr<Plugin>>& getPlugins() const { return m_Plugins; }
    /// Where the report lines go when they are on, once the sink is made:
    /// standard error while the text summaries are on standard output (-o -,
    /// or no output chosen), so that a pipe gets the summaries alone, as
    /// tcpdump does; standard output otherwise.
    std::ostream& reportStream() const;
    /// Writes the source line that assembly made ("reading from ...",
    /// "listening on ..."), where the report lines go; once the sink is made.
    void writeSourceLine(const RunOptions& options);
    /// The progress display is drawn: a regular capture file is read, and
    /// standard error is a terminal that no output of the run shares
    /// (summaries or a capture on standard output to a terminal), unless
    /// --no-progress.
    bool showsProgress(const RunOptions& options) const;
    /// What the view of --top reads at a redraw: the totals of the run and
    /// the sessions of every ring. Any thread, while the capture runs.
    TopSample sampleTop() const;

    /// The statistics lines of the run (those of its end, without the two
    /// blank lines in front), `elapsed` after the capture started. Any
    /// thread, also while the capture runs: every counter read here may be
    /// read while it counts.
    void writeStatistics(std::ostream& out, std::chrono::steady_clock::duration elapsed) const;

    /// Every check of the options alone, made before anything is opened.
    void checkOptions(const RunOptions& options);
    /// The program that --post-rotate names, as execvp would find it (in
    /// PATH unless the name has a slash), as an absolute path: a daemon
    /// works in /. Throws when there is none or it is not an executable
    /// file.
    static std::string findPostRotateProgram(const std::string& command);
    /// Refuses a --pid-file that is the input, an output, a file the
    /// rotation can create, or the daemon log.
    static void checkPidFile(const RunOptions& options);
    /// Where a daemon writes its standard output and error.
    static const char* const DaemonLog;
    /// The thread count, pinning and capture mode (with the interrupt to
    /// steer, looked up only).
    static void checkThreadOptions(const RunOptions& options);
    /// --top: a terminal on standard error that moves its cursor, and no
    /// daemon.
    static void checkTopOptions(const RunOptions& options);
    /// The checks that need the opened source, made before any output is
    /// created: nothing stored may be truncated by a run that cannot go on.
    void checkOutputs(const RunOptions& options);

    // Pipeline assembly, from the options as parsed once; `map` is what the
    // plug-ins are handed (their own options are in it).
    /// One ring of the run with the stages that must be known of it: one for
    /// a file, a device captured with one handle or a receiver with one
    /// thread; one per capture or receive thread otherwise, each with its
    /// own pipeline up to the outputs, which all of them share.
    struct Ring
    {
        boost::shared_ptr<DataSource> source;
        /// The stage of --sessions; null without.
        boost::shared_ptr<SessionCounter> sessionCounter;
        /// A receiver's decapsulation, whose records that did not
        /// decapsulate are counted; null in every other mode.
        boost::shared_ptr<DecapsulationChain> receiverChain;
        /// The sink behind its pipeline: the run's sink, or with several
        /// rings its feed of the run's output set.
        boost::shared_ptr<DataSink> sink;
    };

    void initSource(const RunOptions& options, boost::program_options::variables_map& map);
    /// The processors of `ring`; `chainEnd` is where its sink goes.
    void initPipeline(const RunOptions& options, boost::program_options::variables_map& map,
                      Ring& ring, boost::shared_ptr<Source>& chainEnd);
    /// The output (checked, then made) and its attachment behind the chain
    /// end of each ring (`chainEnds`, in the order of m_Rings).
    void initSink(const RunOptions& options, boost::program_options::variables_map& map,
                  const std::vector<boost::shared_ptr<Source>>& chainEnds);
    /// The outputs that the options or a plug-in ask for, text summaries on
    /// standard output when none does; their writes scheduled as `writing`
    /// says. Several outputs, or one of several rings, are the members of
    /// an output set. Throws when a plug-in's sink would be one of several.
    boost::shared_ptr<DataSink> makeSink(const RunOptions& options,
                                         boost::program_options::variables_map& map,
                                         SinkScheduling writing);
    /// The sink of -w: standard output, one file, or the files of a rotation
    /// with its --post-rotate.
    boost::shared_ptr<DataSink> makeCaptureFileSink(const RunOptions& options,
                                                    SinkScheduling writing);
    /// -H and --listen: the HP ERM receiver for HP ERM alone, the mirror
    /// receiver otherwise.
    void initDestinationHost(const RunOptions& options,
                             boost::program_options::variables_map& map);
    /// The processors behind a receiver's decapsulation (`chainEnd`), which
    /// becomes the end of the ring's chain.
    void initBehindReceiver(const RunOptions& options, boost::program_options::variables_map& map,
                            DataSource& source, boost::shared_ptr<Source>& chainEnd);
    /// The processor of --decap over the ring of `source`, running its
    /// bursts as `policy` says.
    boost::shared_ptr<Processor> makeDecapsulationChain(const RunOptions& options,
                                                        DataSource& source,
                                                        const BurstPolicy& policy);
    /// With --sessions, puts the stage that counts the mirroring sessions
    /// behind `chainEnd` (the ring's source), for the encapsulations the run
    /// takes off, and makes it the chain's end.
    void attachSessionCounter(const RunOptions& options, Ring& ring,
                              boost::shared_ptr<Source>& chainEnd);
    /// Stops the capture of every ring; any thread.
    void stopRings();
    /// The table of the mirroring sessions counted so far (nothing without
    /// --sessions). Any thread, at any time: the counts are those between
    /// two bursts.
    void writeSessionTable(std::ostream& out) const;
    /// Each ring's source's counts so far, and their sum; any thread, one
    /// caller at a time.
    std::vector<SourceStatistics> readRingStatistics() const;
    SourceStatistics readSourceStatistics() const;
    /// The program of --inner-filter (null without), compiled once.
    const std::shared_ptr<const FilterProcessor::Program>&
    innerFilter(const RunOptions& options);
    /// Appends the plug-ins' processors over the ring of `source`, in load
    /// order, behind `chainEnd`.
    void attachPluginProcessors(boost::program_options::variables_map& map, DataSource& source,
                                boost::shared_ptr<Source>& chainEnd);

    // Threads, daemon mode and shutdown.
    void spawnWorkerThreads(const RunOptions& options, std::vector<cpu_set_t>& cpuSets,
                            ThreadGroup& threads);
    /// Refuses options that cannot work in a daemon, before anything is set
    /// up: a capture file on standard output (the daemon's is its log).
    static void checkDaemonOptions(const RunOptions& options);
    /// Detaches from the terminal. The invoking process does not return: it
    /// waits until the daemon reports that it runs (exit status 0) or why it
    /// failed (the message on standard error, exit status 1).
    void daemonize();
    /// In a daemon: its set-up is complete and capture has started, so the
    /// invoking process may exit with status 0. Does nothing otherwise.
    void reportRunning();
    /// Called with the text main() prints for a failure. In a daemon that
    /// has not reported that it runs, the text goes to the invoking process,
    /// which prints it and exits with status 1. Returns whether the caller
    /// must still print it itself: not while standard error is still the
    /// invoking terminal, where it would show twice.
    bool handOverStartFailure(const std::string& message);
    /// Waits for SIGINT, SIGTERM or SIGHUP on the service; the handler calls
    /// terminate().
    void armSignalWait();
    /// From here on SIGHUP reopens the daemon's log instead of ending the
    /// run. Main thread, after daemonize(), before the workers start.
    void keepRunningOnHangUp();
    /// Reads SIGUSR1 (the statistics so far, on standard error), and in a
    /// daemon SIGHUP, on the service until terminate(). Main thread, once
    /// the start time of the capture is set.
    void armControlSignals();
    /// Opens the daemon's log again, for standard output and standard error:
    /// after a rename by logrotate the lines go to a new file. A log that
    /// cannot be opened leaves the old one in use, and says so in it.
    void reopenLog();
    void terminate();

    boost::asio::io_service& getService() { return m_IOService; }
    const boost::shared_ptr<DataSource>& getSource() const { return m_Source; }
    const boost::shared_ptr<DataSink>& getSink() const { return m_Sink; }
    const std::vector<Ring>& getRings() const { return m_Rings; }

private:
    /// Lets the tests drive the failure hand-off and shutdown with a stand-in
    /// source.
    friend class ApplicationTestPeer;

    // The steps of run(), in their order (the options' own parse and checks
    // between the first two); its guard stops the service and joins the
    // workers whichever step fails.
    /// Loads the plug-ins, whose options it then knows, and parses the
    /// command line into `map`; false when it answered --help or --version
    /// instead.
    bool parseCommandLine(int argc, char** argv, boost::program_options::variables_map& map);
    /// Takes the pid file, builds the pipeline (every input and output
    /// open), writes the source line and arms the signal wait.
    void assemble(const RunOptions& options, boost::program_options::variables_map& map,
                  PidFile& pidFile, SetUpSignals& setUpSignals);
    /// Detaches as a daemon and drops the privileges where asked, and makes
    /// the progress display where it is drawn.
    void detach(const RunOptions& options, PidFile& pidFile);
    /// How the capture ended: how long it ran, and its own failure, if any.
    struct CaptureEnd
    {
        std::chrono::steady_clock::duration elapsed{};
        std::exception_ptr failure;
    };
    /// Starts the workers and the capture in its mode, and returns once it
    /// has ended and the workers are joined.
    CaptureEnd capture(const RunOptions& options, SetUpSignals& setUpSignals,
                       std::vector<cpu_set_t>& cpuSets, ThreadGroup& threads);
    /// The one end of a capture, however it ended: the sink flushed, then
    /// the failure that ended it (a worker's first) or the statistics.
    void windDown(const RunOptions& options, const CaptureEnd& end);
    /// The body of a worker thread: runs the service and hands any failure
    /// to the main thread.
    void workerMain();
    /// Records the first failure of a worker and makes the run wind down.
    void failRun(std::exception_ptr error);
    /// Whether a worker recorded a failure.
    bool hasWorkerFailure();
    /// Rethrows a failure recorded by a worker, if any.
    void rethrowWorkerFailure();
    /// The outputs of the run: the members of its output set, or its one
    /// sink; none with --dummy.
    std::vector<DataSink*> outputs() const;
    /// Whether one of the outputs is of type `Output`.
    template <typename Output>
    bool writesTo() const
    {
        for (DataSink* output : outputs())
            if (dynamic_cast<const Output*>(output))
                return true;
        return false;
    }
    /// Starts the next read of m_ControlSignals; under m_TerminateLock.
    void awaitControlSignal();
    /// SIGUSR1: the statistics lines of the run so far on standard error.
    void reportStatistics();
    /// After the capture itself failed: lets the handlers already queued
    /// write out what was captured before the failure.
    void drainAfterCaptureFailure(bool mainThreadRunsService);

    // Fields in this order; destroyed in the reverse order (affinity first,
    // plug-in libraries last).
    std::vector<boost::shared_ptr<Library>> m_Libraries;
    std::vector<boost::shared_ptr<Plugin>> m_Plugins;
    boost::program_options::options_description m_Description;
    boost::asio::io_service m_IOService;
    /// The source of the first ring (the only one, as a rule).
    boost::shared_ptr<DataSource> m_Source;
    /// Every ring, the first one's source being m_Source.
    std::vector<Ring> m_Rings;
    /// The terminal sink (with several rings, the output set that their
    /// feeds write to); null with --dummy.
    boost::shared_ptr<DataSink> m_Sink;
    /// --sessions: the table is printed (the rings may count sessions for a
    /// pcapng file's interfaces alone).
    bool m_SessionTable = false;
    /// The sources' counts are asked for by one caller at a time: the
    /// statistics lines and a pcapng file's statistics blocks.
    mutable std::mutex m_SourceStatisticsLock;
    /// The source line of the report, written once the sink is known.
    std::string m_SourceLine;
    /// A capture file decapsulated into a capture file, whose capture loop
    /// runs the processors and the release (set by initPipeline).
    bool m_Conversion = false;
    /// The program of --inner-filter, compiled by checkOptions.
    std::shared_ptr<const FilterProcessor::Program> m_InnerFilter;
    std::unique_ptr<boost::asio::signal_set> m_Signals;
    /// SIGINT and SIGTERM while run() sets up; null outside run().
    SetUpSignals* m_SetUpSignals = nullptr;
    /// Set by the first terminate(), which cancels the wait on m_Signals;
    /// under m_TerminateLock.
    bool m_SignalWaitEnded = false;
    /// Which lines writeStatistics writes; set once before the capture
    /// starts.
    struct StatisticsLines
    {
        bool kernel = true;
        /// A receiver: its sockets' drops instead of the three kernel lines.
        bool sockets = false;
        bool filteredOut = false;
    } m_StatisticsLines;
    std::chrono::steady_clock::time_point m_Started;
    /// Taken by every writer of standard error during the capture that must
    /// not cut into the progress line (the SIGUSR1 statistics, the display).
    std::mutex m_TerminalLock;
    std::unique_ptr<ProgressDisplay> m_Progress;
    /// The view of --top; under the terminal lock too.
    std::unique_ptr<TopView> m_Top;
    /// Makes the view of --top, refusing a terminal that the packets are
    /// written to as well; once detached.
    void makeTopView(const RunOptions& options);
    /// The signalfd of SIGUSR1 (and SIGHUP in a daemon), blocked in every
    /// thread, so that no handler ever interrupts a read of the capture;
    /// under m_TerminateLock, reset by terminate(). The signal it read last.
    std::unique_ptr<boost::asio::posix::stream_descriptor> m_ControlSignals;
    signalfd_siginfo m_ControlSignal{};
    bool m_ReopensLog = false;
    std::unique_ptr<SMPAffinityRAII> m_SMPAffinity;

    /// Installs a one-shot handler that swallows the next SIGINT, SIGTERM or
    /// SIGHUP.
    static void absorbNextSignal();
    /// Gives SIGINT, SIGTERM and SIGHUP their default action.
    static void restoreStopSignals();
    static void setStopSignalAction(void (*handler)(int), int flags);

    // Daemon start-up: the writing end of the pipe on which the invoking
    // process waits, open from the second fork until the daemon reports;
    // and whether standard output and error are the log file yet.
    FileDescriptor m_StartReport;
    bool m_Detached = false;

    // Run state shared between threads.
    std::atomic<bool> m_SignalReceived{false};
    std::recursive_mutex m_TerminateLock;
    std::mutex m_FailureLock;
    std::exception_ptr m_WorkerFailure;
};
} // namespace Nerlin

#endif
