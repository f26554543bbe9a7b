// Worker threads, CPU pinning, interrupt steering and the hand-off of a
// worker's failure to the main thread.

#include "application.hpp"
#include "run-options.hpp"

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
#include <system_error>

namespace Nerlin
{
namespace
{
const char IRQDirectory[] = "/proc/irq";
const char NetDeviceDirectory[] = "/sys/class/net";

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

std::vector<std::string> NerlinApplication::SMPAffinityRAII::findAffinityFiles(
    const std::string& interface)
{
    namespace fs = boost::filesystem;
    const fs::path root(IRQDirectory);
    boost::system::error_code error;
    if (!fs::is_directory(root, error))
        NERLIN_THROW("could not access the IRQ kernel interface at /proc/irq");

    std::vector<std::string> irqs;
    // One directory per interrupt number; each lists the handlers of the
    // interrupt under their device names.
    for (fs::directory_iterator irq(root), end; irq != end; ++irq) {
        if (!fs::is_directory(irq->status()))
            continue;
        for (fs::directory_iterator entry(irq->path()); entry != end; ++entry) {
            if (entry->path().filename().string() == interface) {
                irqs.push_back(irq->path().filename().string());
                break;
            }
        }
    }
    // Drivers that name their handlers after the PCI device or the queue
    // (virtio2-input.0, mlx5_comp0@pci:...) are found through the device's
    // MSI vectors, which the kernel lists by interrupt number. A name with a
    // slash is no interface and must not lead the walk elsewhere.
    if (irqs.empty() && !interface.empty() && interface.find('/') == std::string::npos &&
        interface != "." && interface != "..") {
        const fs::path vectors = fs::path(NetDeviceDirectory) / interface / "device" / "msi_irqs";
        if (fs::is_directory(vectors, error)) {
            for (fs::directory_iterator entry(vectors, error), end; !error && entry != end;
                 entry.increment(error)) {
                const std::string number = entry->path().filename().string();
                if (!number.empty() &&
                    std::all_of(number.begin(), number.end(),
                                [](unsigned char c) { return std::isdigit(c) != 0; }) &&
                    fs::is_directory(root / number))
                    irqs.push_back(number);
            }
        }
    }
    if (irqs.empty())
        NERLIN_THROW("could not found the IRQ for the specified device");
    std::sort(irqs.begin(), irqs.end(), [](const std::string& a, const std::string& b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });

    std::vector<std::string> files;
    for (const std::string& irq : irqs) {
        const fs::path affinity = root / irq / "smp_affinity";
        if (!fs::exists(affinity, error))
            NERLIN_THROW("SMP affinity is not available");
        files.push_back(affinity.string());
    }
    return files;
}

NerlinApplication::SMPAffinityRAII::SMPAffinityRAII(const std::string& interface,
                                                    unsigned long mask)
{
    const std::vector<std::string> files = findAffinityFiles(interface);
    m_AffinityFile = files.front();
    for (const std::string& file : files) {
        // Failures to read or write the file (no privilege, say) are not
        // reported; but a mask that could not be read is never overwritten,
        // since it could not be put back.
        std::string text;
        {
            std::ifstream in(file);
            text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
            if (in.bad())
                text.clear();
        }
        uint64_t saved = 0;
        if (!parseAffinityMask(text, saved))
            continue;
        if (m_Saved.empty())
            m_SavedMask = saved;
        m_Saved.emplace_back(file, text);

        // Truncating like a shell redirection: the kernel takes each write
        // as a whole mask, and a plain file must not keep the old tail.
        std::ofstream out(file);
        out << std::hex << mask << '\n';
    }
}

NerlinApplication::SMPAffinityRAII::~SMPAffinityRAII()
{
    for (const std::pair<std::string, std::string>& saved : m_Saved) {
        try {
            std::ofstream out(saved.first);
            out << saved.second;
        } catch (...) {
            // Restoring is best effort; a destructor reports nothing.
        }
    }
}

namespace
{
enum class Pinning { None, Same, Different };

/// The most capture or receive threads a run takes (each with a ring of the
/// size of -b).
constexpr size_t MAX_RING_THREADS = 64;

/// How many threads a run uses and where they go, as the options ask.
struct ThreadPlan
{
    size_t cpus = 1;
    size_t count = 0;
    Pinning mode = Pinning::None;
    size_t mainCPU = 0;
    size_t offset = 0;
    /// The interface whose interrupt goes to CPU 0 ("irq-different").
    std::string steeredInterface;
};

/// Reads the thread options; every error of them is raised here, before
/// anything is started.
ThreadPlan planThreads(const RunOptions& options)
{
    ThreadPlan plan;
    const std::string& pinning = options.threadPinning;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    plan.cpus = online > 0 ? static_cast<size_t>(online) : 1;

    if (options.workerThreads) {
        plan.count = *options.workerThreads;
        if (plan.count == 0)
            NERLIN_THROW("you must specify at least one worker thread");
    } else {
        plan.count = std::max<size_t>(2, std::thread::hardware_concurrency());
    }

    if (pinning == "different") {
        plan.mode = Pinning::Different;
    } else if (pinning == "irq-different") {
        if (plan.cpus == 1)
            NERLIN_THROW("this option is not support on single CPU");
        if (!options.interface)
            NERLIN_THROW("you must specify a regular network interface");
        plan.mode = Pinning::Different;
        plan.mainCPU = 1;
        plan.offset = 1;
        plan.steeredInterface = *options.interface;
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
        if (cpu >= plan.cpus)
            NERLIN_THROW("there is no such CPU available on this system");
        plan.mode = Pinning::Same;
        plan.mainCPU = cpu;
    }
    return plan;
}
} // namespace

void NerlinApplication::checkThreadOptions(const RunOptions& options)
{
    const ThreadPlan plan = planThreads(options);
    // The capture mode decides what the main thread does; one thread alone
    // can only run the service.
    const std::string& captureMode = options.captureMode;
    if (captureMode != "auto" && captureMode != "sync" && captureMode != "async")
        NERLIN_THROW("unknown capturing mode");
    if (plan.count == 1 && captureMode == "sync")
        NERLIN_THROW("synchronous capturing mode is not available on a single thread");
    // Each ring has its own capturing thread; more than one only where the
    // kernel can spread the traffic over several handles or sockets.
    const struct
    {
        const char* option;
        size_t threads;
        bool possible;
        const char* needs;
    } rings[] = {
        {"--capture-threads", options.captureThreads, options.interface.has_value(),
         "a live capture (-i)"},
        {"--receive-threads", options.receiveThreads, options.receives(),
         "a receiver (-H or --listen)"},
    };
    for (const auto& ring : rings) {
        if (ring.threads < 1 || ring.threads > MAX_RING_THREADS)
            NERLIN_THROW(ring.option << " must be between 1 and " << MAX_RING_THREADS);
        if (ring.threads > 1 && !ring.possible)
            NERLIN_THROW(ring.option << " needs " << ring.needs);
    }
    // Only looked up: the interrupt is steered once the threads start.
    if (!plan.steeredInterface.empty())
        SMPAffinityRAII::findAffinityFiles(plan.steeredInterface);
}

void NerlinApplication::spawnWorkerThreads(const RunOptions& options,
                                           std::vector<cpu_set_t>& cpuSets, ThreadGroup& threads)
{
    const ThreadPlan plan = planThreads(options);
    const size_t cpus = plan.cpus;
    if (options.reportLinesOn())
        reportStream() << "worker threads: " << plan.count << " on " << cpus << " CPUs"
                       << std::endl;
    if (!plan.steeredInterface.empty())
        m_SMPAffinity = Nerlin::make_unique<SMPAffinityRAII>(plan.steeredInterface, 1UL);

    // Set i holds CPU i only; numbers beyond a cpu_set_t's capacity stay empty.
    cpuSets.clear();
    for (size_t i = 0; i < cpus; ++i) {
        cpu_set_t set;
        CPU_ZERO(&set);
        if (i < CPU_SETSIZE)
            CPU_SET(i, &set);
        cpuSets.push_back(set);
    }

    if (plan.mode != Pinning::None)
        pinThread(pthread_self(), cpuSets[plan.mainCPU]);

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

    for (size_t k = 1; k < plan.count; ++k) {
        try {
            threads.emplace_back(&NerlinApplication::workerMain, this);
        } catch (const std::system_error& error) {
            // The ones started so far are joined by the run's guard.
            NERLIN_THROW("could not start " << plan.count
                                            << " worker threads: " << error.code().message());
        }
        switch (plan.mode) {
        case Pinning::Same:
            pinThread(threads.back().native_handle(), cpuSets[plan.mainCPU]);
            break;
        case Pinning::Different:
            pinThread(threads.back().native_handle(),
                      cpuSets[plan.offset + k % (cpus - plan.offset)]);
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

bool NerlinApplication::hasWorkerFailure()
{
    std::lock_guard<std::mutex> lock(m_FailureLock);
    return m_WorkerFailure != nullptr;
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
