// Shutdown and failure hand-off between real threads: terminate entered from
// several threads at once and again and again, the signals' default action
// after it, and an exception of a worker's handler reaching the main thread.

#include "appthreads-support.hpp"
#include "test-support.hpp"

#include "application.hpp"
#include "run-options.hpp"

#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace po = boost::program_options;
using Nerlin::ApplicationTestPeer;
using Nerlin::NerlinApplication;
using NerlinTest::ChildReport;
using NerlinTest::CountingSource;

namespace
{
po::variables_map parse(const NerlinApplication& app, std::vector<const char*> argv)
{
    argv.insert(argv.begin(), "nerlin");
    po::variables_map map;
    po::store(po::parse_command_line(static_cast<int>(argv.size()), argv.data(),
                                     app.getDescription()),
              map);
    po::notify(map);
    return map;
}

/// Arms the signal wait as the run sequence does.
void armSignalWait(NerlinApplication& app)
{
    app.armSignalWait();
}

/// Gives `app` a source that counts its stops and ends the run when its
/// input ends, as a file does, and arms the signal wait.
boost::shared_ptr<CountingSource> withCountingSource(NerlinApplication& app)
{
    auto source =
        boost::make_shared<CountingSource>(app.getService(), [&app] { app.terminate(); });
    ApplicationTestPeer::setSource(app, source);
    armSignalWait(app);
    return source;
}

void joinAll(Nerlin::ThreadGroup& threads)
{
    for (std::thread& thread : threads)
        if (thread.joinable())
            thread.join();
}
} // namespace

TEST(TerminateTest, EnteredFromSeveralThreadsAtOnceAndRepeatedly)
{
    for (const bool callbackFromStop : {false, true}) {
        SCOPED_TRACE(callbackFromStop ? "stop calls back into terminate" : "plain stop");
        NerlinApplication app;
        auto source = boost::make_shared<CountingSource>(
            app.getService(), [&app] { app.terminate(); }, callbackFromStop);
        ApplicationTestPeer::setSource(app, source);
        armSignalWait(app);

        // Workers run the service, so the cancelled wait's handler enters
        // terminate on one of them while the callers below are still at it.
        po::variables_map map = parse(app, {"--worker-threads", "3", "--write-binary", "-"});
        std::vector<cpu_set_t> cpuSets;
        Nerlin::ThreadGroup workers;
        app.spawnWorkerThreads(Nerlin::parseRunOptions(map), cpuSets, workers);
        ASSERT_EQ(workers.size(), 2u);

        constexpr size_t Callers = 4, Calls = 300;
        std::atomic<bool> go(false);
        std::vector<std::thread> callers;
        for (size_t i = 0; i < Callers; ++i) {
            callers.emplace_back([&] {
                while (!go.load())
                    std::this_thread::yield();
                for (size_t call = 0; call < Calls; ++call)
                    app.terminate();
            });
        }
        go = true;
        joinAll(callers);
        // Nothing is left to do for the service once the wait is cancelled
        // and its handler has run: the workers end by themselves.
        joinAll(workers);

        EXPECT_TRUE(ApplicationTestPeer::signalWaitEnded(app));
        // One stop per terminate: the callers', the cancelled wait's, and the
        // source's own callback if it calls back.
        EXPECT_EQ(source->getStops(), Callers * Calls + 1 + (callbackFromStop ? 1 : 0));
    }
}

TEST(TerminateTest, ToleratesAnApplicationWithoutSource)
{
    NerlinApplication app;
    armSignalWait(app);
    app.terminate();
    app.terminate();
    EXPECT_TRUE(ApplicationTestPeer::signalWaitEnded(app));
    // The cancelled wait comes back once more and finds nothing to do.
    EXPECT_NO_THROW(app.getService().run());
}

TEST(TerminateTest, ASignalAfterTerminateHasItsDefaultAction)
{
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        NerlinTest::ChildOutcome outcome = NerlinTest::runInChild([signal](ChildReport& report) {
            NerlinApplication app;
            auto source = withCountingSource(app);
            // While the wait is armed the signal only completes it...
            raise(signal);
            app.getService().run();
            report.set("stops", std::to_string(source->getStops()));
            report.set("signals", ApplicationTestPeer::signalWaitEnded(app) ? "ended" : "armed");
            // ...after terminate it ends the process.
            raise(signal);
            report.set("survived", "yes");
        });
        EXPECT_EQ(outcome.status, 128 + signal);
        EXPECT_EQ(outcome.report["stops"], "1");
        EXPECT_EQ(outcome.report["signals"], "ended");
        EXPECT_EQ(outcome.report.count("survived"), 0u);
        EXPECT_EQ(outcome.report["exception"], "");
    }
}

TEST(TerminateTest, AfterTheEndOfTheInputTheFirstSignalIsAbsorbed)
{
    // The input ended by itself: the output is still being written, so the
    // first signal must not cut it short; the second one ends the process.
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal));
        NerlinTest::ChildOutcome outcome = NerlinTest::runInChild([signal](ChildReport& report) {
            NerlinApplication app;
            auto source = withCountingSource(app);
            app.terminate(); // the end of the input
            app.getService().run();
            raise(signal);
            report.set("survived", "first");
            raise(signal);
            report.set("survived", "second");
        });
        EXPECT_EQ(outcome.status, 128 + signal);
        EXPECT_EQ(outcome.report["survived"], "first");
        EXPECT_EQ(outcome.report["exception"], "");
    }
}

TEST(TerminateTest, TheAbsorberOfAnEndedInputOutlivesTheApplication)
{
    // The program destroys the application as its last step, still able to
    // meet a signal: after the end of the input the first one stays absorbed
    // then too, and the one after it ends the process.
    NerlinTest::ChildOutcome outcome = NerlinTest::runInChild([](ChildReport& report) {
        {
            NerlinApplication app;
            auto source = withCountingSource(app);
            app.terminate(); // the end of the input
            app.getService().run();
        }
        raise(SIGTERM);
        report.set("survived", "first");
        raise(SIGTERM);
        report.set("survived", "second");
    });
    EXPECT_EQ(outcome.status, 128 + SIGTERM);
    EXPECT_EQ(outcome.report["survived"], "first");
    EXPECT_EQ(outcome.report["exception"], "");
}

TEST(TerminateTest, AtTheEndOfTheInputTheStopSignalsNeverHaveTheirDefaultAction)
{
    // While terminate() hands the stop signals from the wait to the one-shot
    // absorber, another thread watches their action: a signal that arrived
    // at a moment it was the default would kill a run still writing its
    // output. Repeated, since the watcher samples.
    NerlinTest::ChildOutcome outcome = NerlinTest::runInChild([](ChildReport& report) {
        size_t defaultSeen = 0;
        for (int round = 0; round < 300; ++round) {
            NerlinApplication app;
            auto source = withCountingSource(app);
            std::atomic<bool> watching(true);
            std::atomic<bool> started(false);
            std::thread watcher([&] {
                started = true;
                while (watching.load())
                    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
                        struct sigaction action;
                        sigaction(signal, nullptr, &action);
                        if (action.sa_handler == SIG_DFL)
                            ++defaultSeen;
                    }
            });
            while (!started.load())
                std::this_thread::yield();
            app.terminate(); // the end of the input
            watching = false;
            watcher.join();
            app.getService().run();
        }
        report.set("default", std::to_string(defaultSeen));
    });
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.report["default"], "0");
    EXPECT_EQ(outcome.report["exception"], "");
}

TEST(WorkerFailureTest, AHandlerExceptionReachesTheMainThreadAndStopsTheRun)
{
    const size_t before = NerlinTest::threadsOfProcess();
    NerlinApplication app;
    auto source =
        boost::make_shared<CountingSource>(app.getService(), [&app] { app.terminate(); });
    ApplicationTestPeer::setSource(app, source);
    armSignalWait(app);

    po::variables_map map = parse(app, {"--worker-threads", "5", "--write-binary", "-"});
    std::vector<cpu_set_t> cpuSets;
    Nerlin::ThreadGroup workers;
    app.spawnWorkerThreads(Nerlin::parseRunOptions(map), cpuSets, workers);
    ASSERT_EQ(workers.size(), 4u);

    // Several handlers fail at about the same time; ordinary work goes on
    // around them.
    std::atomic<size_t> ordinary(0);
    for (int i = 0; i < 8; ++i) {
        boost::asio::post(app.getService(), [i] {
            throw Nerlin::Exception("handler " + std::to_string(i) + " failed");
        });
        boost::asio::post(app.getService(), [&ordinary] { ++ordinary; });
    }
    // The main thread takes part as in asynchronous capture; the failure
    // stops the service, so this returns although the wait was armed. A
    // failing handler may also come to the main thread itself (that is its
    // own failure, for the run's guard), but it takes at most one of them.
    try {
        app.getService().run();
    } catch (const Nerlin::Exception&) {
    }
    joinAll(workers);

    EXPECT_TRUE(app.getService().stopped());
    EXPECT_GE(source->getStops(), 1u);
    EXPECT_TRUE(ApplicationTestPeer::signalWaitEnded(app));
    EXPECT_EQ(NerlinTest::settledThreads(before), before);
    try {
        ApplicationTestPeer::rethrowWorkerFailure(app);
        ADD_FAILURE() << "the workers' failure was lost";
    } catch (const Nerlin::Exception& error) {
        const std::string message = error.what();
        EXPECT_EQ(message.rfind("handler ", 0), 0u) << message;
        EXPECT_NE(message.find(" failed"), std::string::npos) << message;
        // The failure stays recorded: a later look finds the same one.
        try {
            ApplicationTestPeer::rethrowWorkerFailure(app);
            ADD_FAILURE() << "the failure was lost";
        } catch (const Nerlin::Exception& again) {
            EXPECT_EQ(std::string(again.what()), message);
        }
    }
}

TEST(WorkerFailureTest, OnlyTheFirstOfConcurrentFailuresIsKept)
{
    NerlinApplication app;
    auto source =
        boost::make_shared<CountingSource>(app.getService(), [&app] { app.terminate(); });
    ApplicationTestPeer::setSource(app, source);

    constexpr int Failing = 6;
    std::atomic<bool> go(false);
    std::vector<std::thread> threads;
    for (int i = 0; i < Failing; ++i) {
        threads.emplace_back([&app, &go, i] {
            while (!go.load())
                std::this_thread::yield();
            try {
                throw std::runtime_error("failure " + std::to_string(i));
            } catch (...) {
                ApplicationTestPeer::failRun(app, std::current_exception());
            }
        });
    }
    go = true;
    joinAll(threads);

    EXPECT_TRUE(app.getService().stopped());
    EXPECT_EQ(source->getStops(), static_cast<size_t>(Failing));
    std::set<std::string> possible;
    for (int i = 0; i < Failing; ++i)
        possible.insert("failure " + std::to_string(i));
    try {
        ApplicationTestPeer::rethrowWorkerFailure(app);
        ADD_FAILURE() << "no failure recorded";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(possible.count(error.what()), 1u) << error.what();
    }
}

TEST(WorkerFailureTest, NothingToRethrowAfterACleanRun)
{
    NerlinApplication app;
    po::variables_map map = parse(app, {"--worker-threads", "3", "--write-binary", "-"});
    std::vector<cpu_set_t> cpuSets;
    Nerlin::ThreadGroup workers;
    std::atomic<int> ran(0);
    armSignalWait(app);
    app.spawnWorkerThreads(Nerlin::parseRunOptions(map), cpuSets, workers);
    for (int i = 0; i < 50; ++i)
        boost::asio::post(app.getService(), [&ran] { ++ran; });
    app.terminate();
    app.getService().run();
    joinAll(workers);
    EXPECT_EQ(ran.load(), 50);
    EXPECT_NO_THROW(ApplicationTestPeer::rethrowWorkerFailure(app));
}

TEST(WorkerFailureTest, AFailingTerminateDoesNotEscapeTheWorker)
{
    // A source whose stop itself fails: the worker's failure is still the
    // one reported, and the worker ends normally.
    class FailingStop : public CountingSource
    {
    public:
        using CountingSource::CountingSource;
        void stop() override
        {
            CountingSource::stop();
            throw Nerlin::Exception("stop failed");
        }
    };
    NerlinApplication app;
    auto source = boost::make_shared<FailingStop>(app.getService(), [] {});
    ApplicationTestPeer::setSource(app, source);
    armSignalWait(app);
    boost::asio::post(app.getService(), [] { throw Nerlin::Exception("handler failed"); });
    std::thread worker([&app] { ApplicationTestPeer::workerMain(app); });
    worker.join();
    EXPECT_TRUE(app.getService().stopped());
    EXPECT_EQ(source->getStops(), 1u);
    try {
        ApplicationTestPeer::rethrowWorkerFailure(app);
        ADD_FAILURE() << "no failure recorded";
    } catch (const Nerlin::Exception& error) {
        EXPECT_EQ(std::string(error.what()), "handler failed");
    }
}
