// Worker threads, CPU pinning, interrupt steering and the hand-off of a
// worker's failure to the main thread.

#include "application.hpp"

#include <nerlin/exception.hpp>

#include <boost/filesystem.hpp>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <sstream>

namespace Nerlin
{
namespace
{
const char IRQDirectory[] = "/proc/irq";

/// Reads the kernel's CPU mask text ("ff", or "00000000,000000ff" on
/// machines with more than 32 CPUs) and keeps its low 64 bits. Returns false
/// when the text is not such a mask.
bool parseAffinityMask(const std::string& text, uint64_t& mask)
{
    mask = 0;
    size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string::npos)
        return false;
    bool digitInGroup = false;
    for (size_t i = 0; i <= end; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == ',') {
            if (!digitInGroup)
                return false;
            digitInGroup = false;
            continue;
        }
        if (!std::isxdigit(c))
            return false;
        const unsigned digit = std::isdigit(c) ? c - '0' : std::tolower(c) - 'a' + 10;
        // Shifting out of the top drops the CPUs beyond 63; the text keeps them.
        mask = (mask << 4) | digit;
        digitInGroup = true;
    }
    return digitInGroup;
}

/// Pins a thread to one CPU set.
void pinThread(pthread_t thread, const cpu_set_t& set)
{
    if (pthread_setaffinity_np(thread, sizeof(cpu_set_t), &set) != 0)
        NERLIN_THROW("failed to schedule the thread on the specified CPU");
}
} // namespace

NerlinApplication::SMPAffinityRAII::SMPAffinityRAII(const std::string& interface,
                                                    unsigned long mask)
    : m_SavedMask(0)
{
    namespace fs = boost::filesystem;
    const fs::path root(IRQDirectory);
    boost::system::error_code error;
    if (!fs::is_directory(root, error))
        NERLIN_THROW("could not access the IRQ kernel interface at /proc/irq");

    // One directory per interrupt number; each lists the handlers of the
    // interrupt under their device names.
    for (fs::directory_iterator irq(root), end; irq != end; ++irq) {
        if (!fs::is_directory(irq->status()))
            continue;
        bool found = false;
        for (fs::directory_iterator entry(irq->path()); entry != end; ++entry) {
            if (entry->path().filename().string() == interface) {
                found = true;
                break;
            }
        }
        if (!found)
            continue;

        const fs::path affinity = irq->path() / "smp_affinity";
        if (!fs::exists(affinity, error))
            NERLIN_THROW("SMP affinity is not available");
        m_AffinityFile = affinity.string();

        // Failures to read or write the file (no privilege, say) are not
        // reported; but a mask that could not be read is never overwritten,
        // since it could not be put back.
        std::string text;
        {
            std::ifstream in(m_AffinityFile);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad())
                text.clear();
        }
        uint64_t saved = 0;
        if (!parseAffinityMask(text, saved))
            return;
        m_SavedMask = saved;
        m_SavedText = text;

        // Truncating like a shell redirection: the kernel takes each write
        // as a whole mask, and a plain file must not keep the old tail.
        std::ofstream out(m_AffinityFile);
        out << std::hex << mask << '\n';
        return;
    }
    NERLIN_THROW("could not found the IRQ for the specified device");
}

NerlinApplication::SMPAffinityRAII::~SMPAffinityRAII()
{
    if (m_SavedText.empty())
        return;
    try {
        std::ofstream out(m_AffinityFile);
        out << m_SavedText;
    } catch (...) {
        // Restoring is best effort; a destructor reports nothing.
    }
}

void NerlinApplication::spawnWorkerThreads(boost::program_options::variables_map& map,
                                           std::vector<cpu_set_t>& cpuSets, ThreadGroup& threads)
{
    const std::string pinning =
        map.count("thread-pinning") ? map["thread-pinning"].as<std::string>() : "disable";
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    const size_t cpus = online > 0 ? static_cast<size_t>(online) : 1;
    const bool report = reportLinesOn(map);

    size_t count;
    if (map.count("worker-threads")) {
        count = map["worker-threads"].as<size_t>();
        if (count == 0)
            NERLIN_THROW("you must specify at least one worker thread");
    } else {
        count = std::max<size_t>(2, std::thread::hardware_concurrency());
    }
    if (report)
        std::cout << "worker threads: " << count << " on " << cpus << " CPUs" << std::endl;

    enum class Pinning { None, Same, Different };
    Pinning mode = Pinning::None;
    size_t mainCPU = 0;
    size_t offset = 0;
    if (pinning == "different") {
        mode = Pinning::Different;
    } else if (pinning == "irq-different") {
        if (cpus == 1)
            NERLIN_THROW("this option is not support on single CPU");
        if (!map.count("interface"))
            NERLIN_THROW("you must specify a regular network interface");
        mode = Pinning::Different;
        mainCPU = 1;
        offset = 1;
        m_SMPAffinity = Nerlin::make_unique<SMPAffinityRAII>(map["interface"].as<std::string>(), 1UL);
    } else if (pinning != "disable") {
        std::istringstream in(pinning);
        unsigned long cpu = 0;
        if (!(in >> cpu)) {
            // A number too large for the type still names a CPU that is not there.
            const size_t first = pinning.find_first_not_of(" \t\n\v\f\r+");
            if (cpu == std::numeric_limits<unsigned long>::max() && first != std::string::npos &&
                std::isdigit(static_cast<unsigned char>(pinning[first])))
                NERLIN_THROW("there is no such CPU available on this system");
            NERLIN_THROW("unknown type of thread pinning");
        }
        if (cpu >= cpus)
            NERLIN_THROW("there is no such CPU available on this system");
        mode = Pinning::Same;
        mainCPU = cpu;
    }

    // Set i holds CPU i only; numbers beyond a cpu_set_t's capacity stay empty.
    cpuSets.clear();
    for (size_t i = 0; i < cpus; ++i) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (i < CPU_SETSIZE)
            CPU_SET(i, &set);
        cpuSets.push_back(set);
    }

    if (mode != Pinning::None)
        pinThread(pthread_self(), cpuSets[mainCPU]);

    // The workers start with SIGINT, SIGTERM and SIGHUP blocked, so the
    // kernel hands them to the main thread. There a signal interrupts a
    // capture loop blocked in a read (standard input that stalls, a FIFO),
    // which then ends like the end of its input; the signal wait on the
    // service is completed whichever thread receives the signal.
    sigset_t terminating, previous;
    sigemptyset(&terminating);
    sigaddset(&terminating, SIGINT);
    sigaddset(&terminating, SIGTERM);
    sigaddset(&terminating, SIGHUP);
    struct MaskRestore
    {
        const sigset_t& mask;
        ~MaskRestore() { pthread_sigmask(SIG_SETMASK, &mask, nullptr); }
    };
    pthread_sigmask(SIG_BLOCK, &terminating, &previous);
    const MaskRestore restore{previous};

    for (size_t k = 1; k < count; ++k) {
        threads.emplace_back(&NerlinApplication::workerMain, this);
        switch (mode) {
        case Pinning::Same:
            pinThread(threads.back().native_handle(), cpuSets[mainCPU]);
            break;
        case Pinning::Different:
            pinThread(threads.back().native_handle(), cpuSets[offset + k % (cpus - offset)]);
            break;
        case Pinning::None:
            break;
        }
    }
}

void NerlinApplication::workerMain()
{
    try {
        m_IOService.run();
    } catch (...) {
        failRun(std::current_exception());
    }
}

void NerlinApplication::failRun(std::exception_ptr error)
{
    {
        std::lock_guard<std::mutex> lock(m_FailureLock);
        if (!m_WorkerFailure)
            m_WorkerFailure = error;
    }
    try {
        terminate();
    } catch (...) {
        // The first failure is the one reported; the service stops anyway.
    }
    m_IOService.stop();
}

void NerlinApplication::rethrowWorkerFailure()
{
    std::exception_ptr error;
    {
        std::lock_guard<std::mutex> lock(m_FailureLock);
        error = m_WorkerFailure;
    }
    if (error)
        std::rethrow_exception(error);
}
} // namespace Nerlin
