#ifndef NERLIN_SETUP_SIGNALS_HPP
#define NERLIN_SETUP_SIGNALS_HPP

#include <string>

namespace Nerlin
{
/// SIGINT, SIGTERM and SIGHUP while a run is being set up (a long filter
/// compiling, a device or FIFO opening): the run ends at once with status 1
/// and writes nothing. Until the run has begun to create its outputs the
/// process ends on the spot, from the handler; from then on the signal is
/// noted, and the run fails at its next step like any failed step of the
/// set-up (what a failure must undo is undone). Once the worker threads
/// are about to start, the run's signal set has the signals back (release).
/// One at a time, on the main thread.
class SetUpSignals
{
public:
    /// Takes the three signals over, keeping the actions in place (those of
    /// the run's signal set).
    SetUpSignals();
    /// Puts the kept actions back, if release() has not.
    ~SetUpSignals();
    SetUpSignals(const SetUpSignals&) = delete;
    SetUpSignals& operator=(const SetUpSignals&) = delete;

    /// A file the process removes when a signal ends it on the spot: the
    /// pid file, held before any output is opened. Empty for none.
    void removeOnExit(const std::string& path);
    /// The run is about to create an output: a signal from now on is noted
    /// instead of ending the process, and interrupts the step it meets.
    void deferToNextStep();
    /// Throws Exception when a signal was noted.
    void checkInterrupted() const;
    /// Puts the kept actions back (where nothing else took a signal over
    /// meanwhile), then throws as checkInterrupted does: a signal after
    /// this goes to the run's signal set.
    void release();

private:
    bool m_Released = false;
};
} // namespace Nerlin

#endif
