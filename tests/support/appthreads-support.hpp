#ifndef NERLIN_APPTHREADS_SUPPORT_HPP
#define NERLIN_APPTHREADS_SUPPORT_HPP

// Helpers of the thread, interrupt-steering and daemon tests: child processes
// that work in a private mount namespace (so that /proc/irq and /var/log can
// be replaced by temporary trees without touching the machine's own), a
// key/value report handed back through a pipe, a stand-in data source, and
// access to the application's private shutdown machinery.

#include "application.hpp"

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

namespace Nerlin
{
/// Reaches the private parts of the application that the failure hand-off and
/// shutdown tests drive directly.
class ApplicationTestPeer
{
public:
    static void setSource(NerlinApplication& app, const boost::shared_ptr<DataSource>& source)
    {
        app.m_Source = source;
    }
    static void workerMain(NerlinApplication& app) { app.workerMain(); }
    static void failRun(NerlinApplication& app, std::exception_ptr error)
    {
        app.failRun(std::move(error));
    }
    static void rethrowWorkerFailure(NerlinApplication& app) { app.rethrowWorkerFailure(); }
    static boost::asio::signal_set* getSignals(NerlinApplication& app)
    {
        return app.m_Signals.get();
    }
    /// terminate() has ended the wait for the stop signals.
    static bool signalWaitEnded(NerlinApplication& app) { return app.m_SignalWaitEnded; }
    static NerlinApplication::SMPAffinityRAII* getSMPAffinity(NerlinApplication& app)
    {
        return app.m_SMPAffinity.get();
    }
};
} // namespace Nerlin

namespace NerlinTest
{
/// The threads of this process, from /proc/self/task.
size_t threadsOfProcess();
/// The number of threads once it is down to `expected`: a joined thread can
/// linger in /proc for a moment while the kernel finishes its exit, so look
/// again for a while (a safety bound, not a timing).
size_t settledThreads(size_t expected);

/// A data source that captures nothing and counts how often it was stopped.
/// With `callbackFromStop` its first stop() calls the termination callback at
/// once, on the calling thread, as a source whose capture ends inside stop().
class CountingSource : public Nerlin::DataSource
{
public:
    CountingSource(boost::asio::io_service& service, std::function<void()> terminationCallback,
                   bool callbackFromStop = false);

    void startAsync() override {}
    void start() override {}
    void stop() override;
    void setFilterExpression(const std::string&) override {}
    std::string getName() const override { return "counting"; }
    bool isFile() const override { return false; }
    int getLinkType() const override { return 1; }
    int getSnapshot() const override { return 1518; }
    std::string getLinkTypeName() const override { return "EN10MB"; }

    size_t getStops() const { return m_Stops.load(); }

private:
    std::atomic<size_t> m_Stops;
    bool m_CallbackFromStop;
    std::atomic<bool> m_Ended;
};

/// Key/value lines a child process hands back to the test.
class ChildReport
{
public:
    explicit ChildReport(int fd) : m_Fd(fd) {}
    void set(const std::string& key, const std::string& value);
    int fd() const { return m_Fd; }

private:
    int m_Fd;
};

struct ChildOutcome
{
    int status = -1; // exit status, or 128 + signal number; -1 if it had to be killed
    std::map<std::string, std::string> report;
};

/// Decodes what ChildReport::set wrote.
std::map<std::string, std::string> parseReport(const std::string& data);
/// Reads `fd` until end of file, at most `timeoutSeconds` (a safety bound).
std::string readUntilEnd(int fd, int timeoutSeconds);
/// Waits for a child, killing it after `timeoutSeconds` (a safety bound).
int waitChild(pid_t pid, int timeoutSeconds);

/// Gives the calling process its own mount namespace whose changes do not
/// propagate back. Throws std::runtime_error on failure.
void enterPrivateMountNamespace();
/// Bind-mounts `source` over `target` (inside a private mount namespace).
void bindMount(const std::string& source, const std::string& target);
/// Mounts an empty tmpfs over `target`.
void mountTmpfs(const std::string& target);

/// Forks a child that runs `body`; the child reports through the ChildReport
/// and exits without running the test program's own exit code. An exception
/// leaving `body` is reported under the key "exception". Waits for the child,
/// then returns its status and report.
ChildOutcome runInChild(const std::function<void(ChildReport&)>& body, int timeoutSeconds = 60);
/// The same in a private mount namespace; a failed set-up is reported under
/// "setup" with exit status 2.
ChildOutcome runInPrivateMountChild(const std::function<void(ChildReport&)>& body,
                                    int timeoutSeconds = 60);

/// Writes a file inside a tree, creating the directories above it.
void writeTreeFile(const std::string& path, const std::string& content);
} // namespace NerlinTest

#endif
