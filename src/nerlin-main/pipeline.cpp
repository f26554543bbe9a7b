// Pipeline assembly: one capture source, the decapsulating processors and
// one terminal sink, chosen and configured from the parsed options.

#include "application.hpp"
#include "decap-list.hpp"
#include "run-options.hpp"
#include "setup-signals.hpp"

#include <nerlin/binary-sink.hpp>
#include <nerlin/decapsulation-chain.hpp>
#include <nerlin/erspan-processor.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/filter-processor.hpp>
#include <nerlin/hp-erm-processor.hpp>
#include <nerlin/hp-erm-udp-data-source.hpp>
#include <nerlin/injection-sink.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/mirror-receiver-data-source.hpp>
#include <nerlin/output-set.hpp>
#include <nerlin/pcap-data-source.hpp>
#include <nerlin/port-sharing.hpp>
#include <nerlin/session-counter.hpp>
#include <nerlin/sink.hpp>
#include <nerlin/tap-device-sink.hpp>
#include <nerlin/text-sink.hpp>

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdint>
#include <functional>
#include <iostream>
#include <optional>

#include <sys/stat.h>
#include <unistd.h>

namespace po = boost::program_options;

namespace Nerlin
{
namespace
{
/// How the processors run their bursts. Their bursts are posted to the
/// service and run one at a time, in order, by one handler that works
/// through the waiting ones. The rest depends on what the capture can
/// afford; where the capture runs as a handler of the service (asynchronous
/// mode, a single thread) neither the spin nor the wait applies.
/// - A file can wait: a capture loop that is more than 4096 bursts ahead
///   (some 35 MB at the default burst size) sleeps until half of them have
///   run, so that the records are still in the caches when they are
///   processed and written; the handler does not spin when the queue is
///   empty, the loop gives it a burst soon enough.
/// - A live capture must not wait, and a sleeping worker to be woken for
///   each burst would cost its loop more than the worker's spin of 200 µs.
/// - A conversion (convertsCaptureFile) runs them on the capture loop, in
///   turn (its one loop notifies them in capture order): the records are
///   decapsulated while the loop still has them in its cache, and only the
///   writer's thread reads them again.
BurstPolicy processorPolicy(const DataSource& source, bool conversion)
{
    if (conversion)
        return BurstPolicy::inTurnOnNotifier();
    if (source.isFile())
        return BurstPolicy::queued(0, 4096);
    return BurstPolicy::queued(200, 0);
}

/// The regular file that -r reads (standard input for "-"), if any: a
/// file of a rotation must not be created over it.
std::optional<FileIdentity> inputFile(const RunOptions& options)
{
    if (!options.readBinary)
        return std::nullopt;
    const std::string& path = *options.readBinary;
    struct stat status;
    const int result = path == "-" ? fstat(STDIN_FILENO, &status) : stat(path.c_str(), &status);
    if (result != 0 || !S_ISREG(status.st_mode))
        return std::nullopt;
    return FileIdentity{status.st_dev, status.st_ino};
}

/// The largest record a capture file can hand the ring: libpcap's largest
/// snapshot length, which also bounds a reassembled datagram.
constexpr size_t LARGEST_RECORD = sizeof(PacketInfo) + MaximumSnaplen;

/// A regular capture file decapsulated into one regular capture file (not
/// rotated): a conversion. Nothing waits for its records but the output,
/// which is the slower side: the capture loop decapsulates and releases
/// them itself, and one handler of the service writes them
/// (SinkScheduling::Capture). A pipe keeps the stages apart, so that what
/// came in is written while the loop waits for more.
bool convertsCaptureFile(const RunOptions& options, const DataSource& source)
{
    // A pcapng file's blocks are made as they are written, behind the
    // session counter: its sink copies them and writes the copies on the
    // service (see BinaryFileSink), and the stages run as behind any
    // processor.
    if (!source.isFile() || !inputFile(options) || !options.writeBinary || options.rotates() ||
        options.outputCount() != 1 || options.pcapng)
        return false;
    const std::string& path = *options.writeBinary;
    struct stat status;
    if (path == "-" || (stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode)))
        return false;
    // The batches that the sink holds back must never take the room of the
    // next record (see BinaryFileSink::sendsWhenIdle).
    return source.getBuffer().capacity() >= 8 * LARGEST_RECORD;
}

/// The stage of --inner-filter, behind every other processor (the plug-ins'
/// too), so that it sees the frames as they are written. It does not drop
/// records itself: it marks those it does not keep, and the sink's release
/// helper releases them without a write (see FilterProcessor). It costs a
/// stage only when asked for. Behind a processor it runs on the thread that
/// processor notifies from, with no lock of its own (it keeps no state), so
/// that a burst is not queued a second time; straight behind the source it
/// runs as a processor does.
void attachInnerFilter(const std::shared_ptr<const FilterProcessor::Program>& program,
                       boost::asio::io_service& service, DataSource& source, bool conversion,
                       boost::shared_ptr<Source>& chainEnd)
{
    if (!program)
        return;
    const BurstPolicy policy = chainEnd.get() == &source ? processorPolicy(source, conversion)
                                                         : BurstPolicy::onNotifier();
    boost::shared_ptr<Processor> filter =
        boost::make_shared<FilterProcessor>(service, source.getBuffer(), program, policy);
    chainEnd->attach(filter);
    chainEnd = filter;
}

/// The encapsulations that the run takes off, for the session counts: the
/// ERSPAN and HP ERM processors, every entry of --decap and --listen with
/// its port, and the port of the HP ERM destination host.
EncapsulationTable sessionEncapsulations(const RunOptions& options)
{
    // The counter reads no tag choice.
    EncapsulationTable table;
    if (options.erspan)
        table.add(ERSPANEncapsulation, false);
    if (options.hpERM)
        table.add(HPERMEncapsulation, *options.hpERM, false);
    if (options.hpERMServer)
        table.add(HPERMEncapsulation, *options.hpERMServer, false);
    addDecapRows(table, options.decap, false);
    addDecapRows(table, options.listen, false);
    return table;
}

/// The most of the ring a capture file uses. Its reader waits for no
/// packet, so a larger ring only lets it run further ahead of the writer,
/// which is the slower one: then every byte goes to memory and comes back
/// for the write instead of staying in the cache, and the ring's pages are
/// faulted in for nothing.
constexpr size_t FILE_RING_SIZE = 16 << 20;
} // namespace

const std::shared_ptr<const FilterProcessor::Program>&
NerlinApplication::innerFilter(const RunOptions& options)
{
    // checkOptions has compiled it, unless the pipeline is assembled
    // without the checks.
    if (!m_InnerFilter && options.innerFilter)
        m_InnerFilter = FilterProcessor::compile(*options.innerFilter,
                                                 static_cast<int>(m_Source->getSnapshot()));
    return m_InnerFilter;
}

void NerlinApplication::initSource(const RunOptions& options, po::variables_map& map)
{
    const bool fromDevice = options.interface.has_value();
    const bool fromFile = options.readBinary.has_value();
    size_t inputs = (fromDevice ? 1 : 0) + (fromFile ? 1 : 0);
    std::string prefix;

    for (const boost::shared_ptr<Plugin>& plugin : m_Plugins) {
        if (inputs > 1)
            NERLIN_THROW("capturing from more than one device or file is currently unsupported");
        boost::shared_ptr<DataSource> source = plugin->createDataSource(map);
        if (source) {
            m_Source = source;
            ++inputs;
        }
    }
    if (inputs > 1)
        NERLIN_THROW("capturing from more than one device or file is currently unsupported");

    const std::function<void()> terminationCallback = [this] { terminate(); };
    const size_t snapshot = options.snapshot;
    // A device captured with several handles: each is opened alike, then
    // they join one fanout group, which spreads the flows over them.
    const size_t handles = fromDevice ? options.captureThreads : 1;
    std::vector<boost::shared_ptr<DataSource>> sources;
    if (fromDevice || fromFile || !m_Source) {
        const size_t ring =
            fromFile ? std::min(options.bufferSize, FILE_RING_SIZE) : options.bufferSize;
        for (size_t handle = 0; handle < handles; ++handle) {
            boost::shared_ptr<PCAPDataSource> source = boost::make_shared<PCAPDataSource>(
                m_IOService, terminationCallback, ring, options.lockMemory, options.burstSize,
                options.timeout);
            sources.push_back(source);
            if (options.timestampPrecision)
                source->setTimestampPrecision(*options.timestampPrecision);
            if (fromDevice) {
                prefix = "listening on ";
                source->openDevice(*options.interface, snapshot);
            } else if (fromFile) {
                prefix = "reading from ";
                source->openFile(*options.readBinary);
                // Nothing of a file is lost by paging: the run goes on unlocked.
                if (const int error = source->getBuffer().getLockError())
                    std::cerr << "nerlin: note: could not lock the buffer in memory: "
                              << std::strerror(error) << "; reading without the lock"
                              << std::endl;
            } else {
                prefix = "listening on ";
                source->openDefaultDevice(snapshot);
            }
            if (options.decapsulates())
                source->storeEthernetFrames();
            if (options.reassemblesFragments())
                source->enableReassembly();
        }
        m_Source = sources.front();
    } else {
        sources.push_back(m_Source);
    }

    if (handles > 1) {
        // Until every handle is in the group, each one would take every
        // packet of the device, and the first ones would be written
        // several times: the handles take nothing until the group is
        // whole (setting a filter also empties the handle), then each
        // takes its share from the moment it has its filter.
        for (const boost::shared_ptr<DataSource>& source : sources)
            static_cast<PCAPDataSource&>(*source).rejectEveryPacket();
        const uint32_t group = static_cast<PCAPDataSource&>(*sources.front()).makeFanoutGroup();
        for (size_t handle = 1; handle < handles; ++handle)
            static_cast<PCAPDataSource&>(*sources[handle]).joinFanout(group);
    }
    for (const boost::shared_ptr<DataSource>& source : sources) {
        if (options.expression)
            source->setFilterExpression(*options.expression);
        else if (handles > 1)
            static_cast<PCAPDataSource&>(*source).acceptEveryPacket();
        m_Rings.push_back(Ring{source, nullptr, nullptr, nullptr});
    }

    // Written once the output is known: standard error or standard output.
    m_SourceLine = prefix + m_Source->getName() + " (" + m_Source->getLinkTypeName() +
                   "), capture size " + std::to_string(m_Source->getSnapshot()) + " bytes";
    if (handles > 1)
        m_SourceLine += ", " + std::to_string(handles) + " capture threads";
}

void NerlinApplication::initPipeline(const RunOptions& options, po::variables_map& map,
                                     Ring& ring, boost::shared_ptr<Source>& chainEnd)
{
    DataSource& source = *ring.source;
    m_Conversion = m_Rings.size() == 1 && convertsCaptureFile(options, source);
    // The built-in processors in the order they run: HP ERM first, the
    // chain of --decap last.
    struct ProcessorKind
    {
        bool asked;
        std::function<boost::shared_ptr<Processor>()> make;
    };
    // Straight behind the session counter, the first processor runs where
    // the counter's handler hands it the burst: no second hand-over.
    const auto policy = [&] {
        if (ring.sessionCounter && chainEnd == ring.sessionCounter)
            return BurstPolicy::onNotifier();
        return processorPolicy(source, m_Conversion);
    };
    const ProcessorKind processors[] = {
        {options.hpERM.has_value(),
         [&] {
             const size_t port = *options.hpERM;
             return boost::make_shared<HPERMProcessor>(m_IOService, source.getBuffer(), port,
                                                       options.insertVLANTag, policy());
         }},
        {options.erspan,
         [&] {
             return boost::make_shared<ERSPANProcessor>(m_IOService, source.getBuffer(),
                                                        options.insertVLANTag, policy());
         }},
        {!options.decap.empty(),
         [&] { return makeDecapsulationChain(options, source, policy()); }},
    };

    chainEnd = ring.source;
    attachSessionCounter(options, ring, chainEnd);
    for (const ProcessorKind& kind : processors) {
        if (!kind.asked)
            continue;
        boost::shared_ptr<Processor> processor = kind.make();
        chainEnd->attach(processor);
        chainEnd = processor;
    }
    attachPluginProcessors(map, source, chainEnd);
    attachInnerFilter(innerFilter(options), m_IOService, source, m_Conversion, chainEnd);
}

boost::shared_ptr<Processor> NerlinApplication::makeDecapsulationChain(const RunOptions& options,
                                                                       DataSource& source,
                                                                       const BurstPolicy& policy)
{
    EncapsulationTable table;
    addDecapRows(table, options.decap, options.insertVLANTag);
    return boost::make_shared<DecapsulationChain>(m_IOService, source.getBuffer(), table, policy);
}

void NerlinApplication::attachSessionCounter(const RunOptions& options, Ring& ring,
                                             boost::shared_ptr<Source>& chainEnd)
{
    if (!options.countsSessions())
        return;
    m_SessionTable = options.sessions;
    // In front of every processor, so that it sees the outer headers; its
    // bursts one at a time in the order the source notified them (the
    // processors' own policy is serialised), so that the sequence numbers
    // are counted in capture order. A session's packets come through one
    // ring: the kernel keeps a flow on one handle or socket.
    ring.sessionCounter = boost::make_shared<SessionCounter>(
        m_IOService, ring.source->getBuffer(), sessionEncapsulations(options),
        processorPolicy(*ring.source, m_Conversion));
    chainEnd->attach(ring.sessionCounter);
    chainEnd = ring.sessionCounter;
}

void NerlinApplication::writeSessionTable(std::ostream& out) const
{
    if (!m_SessionTable)
        return;
    std::vector<const SessionCounter*> counters;
    for (const Ring& ring : m_Rings)
        if (ring.sessionCounter)
            counters.push_back(ring.sessionCounter.get());
    if (!counters.empty())
        SessionCounter::writeTable(out, counters);
}

void NerlinApplication::attachPluginProcessors(po::variables_map& map, DataSource& source,
                                               boost::shared_ptr<Source>& chainEnd)
{
    for (const boost::shared_ptr<Plugin>& plugin : m_Plugins) {
        boost::shared_ptr<Processor> processor = plugin->createProcessor(source, map);
        if (processor) {
            chainEnd->attach(processor);
            chainEnd = processor;
        }
    }
}

boost::shared_ptr<DataSink> NerlinApplication::makeCaptureFileSink(const RunOptions& options,
                                                                   SinkScheduling writing)
{
    const std::string& path = *options.writeBinary;
    if (path == "-" && !options.pcapng)
        return boost::make_shared<BinaryConsoleSink>(m_IOService, *m_Source, writing);
    FileRotation rotation = options.fileRotation();
    PcapngOutput pcapng;
    if (options.pcapng) {
        pcapng.captureInterface = m_Source->getName();
        // Each ring's counter numbers the sessions of its records, which
        // reach the file in its order (through its feed of the output set
        // with several rings).
        for (const Ring& ring : m_Rings) {
            if (const boost::shared_ptr<SessionCounter>& counter = ring.sessionCounter) {
                counter->noteRecordSessions();
                pcapng.sessions.push_back(counter.get());
            }
        }
        // Every ring's, summed.
        pcapng.statistics = [this] { return readSourceStatistics(); };
    }
    if (!rotation.rotates()) {
        if (options.pcapng)
            return boost::make_shared<BinaryFileSink>(m_IOService, *m_Source, path, FileRotation(),
                                                      std::move(pcapng), writing);
        return boost::make_shared<BinaryFileSink>(m_IOService, *m_Source, path, writing);
    }
    if (options.postRotate)
        rotation.postRotate = findPostRotateProgram(*options.postRotate);
    // The user of -Z may create the later files; the first is opened while
    // the run is root, as tcpdump does.
    rotation.openAtStart = options.user.has_value();
    rotation.onLimit = [this] { terminate(); };
    rotation.input = inputFile(options);
    // A daemon changes to / before the later files are created.
    const std::string pattern =
        options.daemonize ? boost::filesystem::absolute(path).string() : path;
    if (options.pcapng)
        return boost::make_shared<BinaryFileSink>(m_IOService, *m_Source, pattern,
                                                  std::move(rotation), std::move(pcapng), writing);
    return boost::make_shared<BinaryFileSink>(m_IOService, *m_Source, pattern, std::move(rotation),
                                              writing);
}

boost::shared_ptr<DataSink> NerlinApplication::makeSink(const RunOptions& options,
                                                        po::variables_map& map,
                                                        SinkScheduling scheduling)
{
    // The built-in outputs, in the order a set of them writes each run (the
    // capture file first, so that a record that some output fails on for
    // good is not in the others only): any of them together, or one of the
    // plug-ins' sinks alone, and text summaries on standard output when
    // none is asked for. Several are written by an output set, each as its
    // member; so is the one output of several rings.
    const bool several = options.outputCount() > 1 || m_Rings.size() > 1;
    const SinkScheduling writing = several ? SinkScheduling::Member : scheduling;
    struct OutputKind
    {
        bool asked;
        std::function<boost::shared_ptr<DataSink>()> make;
    };
    const OutputKind outputs[] = {
        {options.writeBinary.has_value(),
         [&]() -> boost::shared_ptr<DataSink> { return makeCaptureFileSink(options, writing); }},
        {options.tapDevice.has_value(),
         [&]() -> boost::shared_ptr<DataSink> {
             // checkOptions has refused --tap-persist without a TAP device.
             // Alone it writes asynchronously; it is Inline then.
             return boost::make_shared<TAPDeviceSink>(
                 m_IOService, *m_Source, options.tapAddress, *options.tapDevice,
                 options.tapPersist, several ? writing : SinkScheduling::Inline);
         }},
        {options.inject.has_value(),
         [&]() -> boost::shared_ptr<DataSink> {
             return boost::make_shared<InjectionSink>(m_IOService, *m_Source, *options.inject,
                                                      several ? writing : SinkScheduling::Inline);
         }},
        {options.writeText.has_value(),
         [&]() -> boost::shared_ptr<DataSink> {
             const std::string& path = *options.writeText;
             if (path == "-")
                 return boost::make_shared<ConsoleSink>(m_IOService, *m_Source, writing);
             return boost::make_shared<TextFileSink>(m_IOService, *m_Source, path, writing);
         }},
        {options.discardPackets,
         [&]() -> boost::shared_ptr<DataSink> {
             return boost::make_shared<DiscardSink>(m_IOService, *m_Source,
                                                    several ? writing : SinkScheduling::Inline);
         }},
    };

    size_t count = options.outputCount();
    boost::shared_ptr<DataSink> sink;
    for (const boost::shared_ptr<Plugin>& plugin : m_Plugins) {
        if (count > 1)
            NERLIN_THROW("writing to more than one sink is currently unsupported");
        if (boost::shared_ptr<DataSink> offered = plugin->createDataSink(*m_Source, map)) {
            sink = offered;
            ++count;
        }
    }
    // A plug-in's sink is written as it schedules itself: it joins no set.
    if (count > 1 && sink)
        NERLIN_THROW("writing to more than one sink is currently unsupported");
    if (sink && m_Rings.size() > 1)
        NERLIN_THROW("a plug-in's output takes the records of one capture thread only");
    if (sink)
        return sink;
    if (!several) {
        for (const OutputKind& kind : outputs)
            if (kind.asked)
                return kind.make();
        return boost::make_shared<ConsoleSink>(m_IOService, *m_Source, scheduling);
    }

    boost::shared_ptr<OutputSet> set =
        boost::make_shared<OutputSet>(m_IOService, *m_Source, scheduling);
    for (const OutputKind& kind : outputs)
        if (kind.asked)
            set->add(kind.make());
    if (count == 0)
        set->add(boost::make_shared<ConsoleSink>(m_IOService, *m_Source, writing));
    return set;
}

void NerlinApplication::initSink(const RunOptions& options, po::variables_map& map,
                                 const std::vector<boost::shared_ptr<Source>>& chainEnds)
{
    checkOutputs(options);
    // The outputs are created from here on: a signal must not end the
    // process before a failure could undo them.
    if (m_SetUpSignals)
        m_SetUpSignals->deferToNextStep();

    // The writing sinks straight behind the source write Deferred: the
    // source may capture on the notifying thread. Behind a processor, whose
    // handler of the service notifies them, they write on that thread. A
    // conversion releases on its capture loop.
    const auto scheduling = [this](const Ring& ring, const boost::shared_ptr<Source>& chainEnd) {
        return m_Conversion              ? SinkScheduling::Capture
               : chainEnd == ring.source ? SinkScheduling::Defer
                                         : SinkScheduling::Dispatch;
    };
    m_Sink = makeSink(options, map, scheduling(m_Rings.front(), chainEnds.front()));
    // Text summaries are flushed run by run anyway.
    if (options.packetBuffered)
        for (DataSink* output : outputs())
            if (auto* capture = dynamic_cast<BinarySink*>(output))
                capture->setPacketBuffered();

    for (size_t i = 0; i < m_Rings.size(); ++i) {
        Ring& ring = m_Rings[i];
        // Several rings write to the outputs through the set's feeds, each
        // feed a sink of its ring.
        ring.sink = m_Rings.size() == 1
                        ? m_Sink
                        : static_cast<OutputSet&>(*m_Sink).makeFeed(
                              *ring.source, scheduling(ring, chainEnds[i]));
        // The session counts take what reaches the sink: what was
        // decapsulated and not filtered out; the live view shows them so.
        if (ring.sessionCounter && (options.sessions || options.top)) {
            const boost::shared_ptr<Processor> outlet = ring.sessionCounter->makeOutlet();
            chainEnds[i]->attach(outlet);
            outlet->attach(ring.sink);
        } else {
            chainEnds[i]->attach(ring.sink);
        }
    }
}

void NerlinApplication::initDestinationHost(const RunOptions& options, po::variables_map& map)
{
    bool pluginSource = false;
    for (const boost::shared_ptr<Plugin>& plugin : m_Plugins)
        pluginSource = pluginSource || plugin->offersDataSource(map);
    if (options.interface || options.readBinary || pluginSource)
        NERLIN_THROW("capturing from more than one device or file is currently unsupported");

    const std::vector<DecapEntry> entries = options.receivedEntries();
    const std::function<void()> terminationCallback = [this] { terminate(); };
    // Behind the session counter, the decapsulation runs where the
    // counter's handler hands it the burst.
    const bool counted = options.countsSessions();
    // Each receive thread has its sockets, which share the ports with the
    // other threads' (the kernel spreads the senders over them), and its
    // own ring and pipeline.
    const size_t threads = options.receiveThreads;
    const bool hpERMAlone = entries.size() == 1 && entries[0].is(HPERMEncapsulation);

    std::vector<MirrorReceiverDataSource::Listener> listeners;
    const char* rawKind = nullptr;
    for (const DecapEntry& entry : entries) {
        const bool udp = entry.isCarriedInUDP();
        listeners.push_back({udp ? MirrorReceiverDataSource::Transport::UDP
                                 : MirrorReceiverDataSource::Transport::GRE,
                             entry.port, entry.name});
        if (!udp && !rawKind)
            rawKind = entry.name;
    }
    for (size_t thread = 0; thread < threads; ++thread) {
        PortSharing sharing;
        sharing.index = thread;
        sharing.count = threads;
        boost::shared_ptr<DataSource> source;
        if (hpERMAlone) {
            // HP ERM alone: its own receiver, which stores the bare payloads
            // and counts those too short to hold a frame.
            source = boost::make_shared<HPERMUDPDataSource>(
                m_IOService, terminationCallback, options.bufferSize, options.lockMemory,
                options.burstSize, options.timeout, entries[0].port, sharing);
        } else {
            try {
                source = boost::make_shared<MirrorReceiverDataSource>(
                    m_IOService, terminationCallback, options.bufferSize, options.lockMemory,
                    options.burstSize, options.timeout, listeners, sharing);
            } catch (const boost::system::system_error& error) {
                // Only a raw socket needs a privilege to be opened.
                if (rawKind && error.code().value() == EPERM)
                    NERLIN_THROW("--listen " << rawKind
                                             << " needs CAP_NET_RAW to open a raw socket");
                throw;
            }
        }
        m_Rings.push_back(Ring{source, nullptr, nullptr, nullptr});
    }
    m_Source = m_Rings.front().source;
    m_SourceLine = "listening on " + m_Source->getName();
    if (threads > 1)
        m_SourceLine += ", " + std::to_string(threads) + " receive threads";
    if (options.dummy)
        return;

    std::vector<boost::shared_ptr<Source>> chainEnds;
    for (Ring& ring : m_Rings) {
        DataSource& source = *ring.source;
        boost::shared_ptr<Source> chainEnd = ring.source;
        attachSessionCounter(options, ring, chainEnd);
        boost::shared_ptr<Processor> decapsulator;
        if (hpERMAlone) {
            decapsulator = boost::make_shared<HPERMProcessor>(
                m_IOService, source.getBuffer(), entries[0].port, options.insertVLANTag,
                counted ? BurstPolicy::onNotifier() : BurstPolicy());
        } else {
            // Every record is a datagram of one of the listened kinds: one
            // that does not decapsulate holds no mirrored frame and is not
            // written.
            EncapsulationTable table;
            addDecapRows(table, entries, options.insertVLANTag);
            ring.receiverChain = boost::make_shared<DecapsulationChain>(
                m_IOService, source.getBuffer(), table,
                counted ? BurstPolicy::onNotifier() : processorPolicy(source, false),
                DecapsulationChain::Unpeeled::FilterOut);
            decapsulator = ring.receiverChain;
        }
        chainEnd->attach(decapsulator);
        chainEnd = decapsulator;
        initBehindReceiver(options, map, source, chainEnd);
        chainEnds.push_back(chainEnd);
    }
    initSink(options, map, chainEnds);
}

void NerlinApplication::initBehindReceiver(const RunOptions& options, po::variables_map& map,
                                           DataSource& source,
                                           boost::shared_ptr<Source>& chainEnd)
{
    if (options.erspan)
        NERLIN_THROW("CISCO ERSPAN decapsulation is not supported in this mode: use --listen "
                     "erspan to receive ERSPAN, or --decap erspan to take it off the frames "
                     "received");
    if (!options.decap.empty()) {
        // Where the decapsulation in front of it runs the burst: no second
        // hand-over between threads.
        boost::shared_ptr<Processor> chain =
            makeDecapsulationChain(options, source, BurstPolicy::onNotifier());
        chainEnd->attach(chain);
        chainEnd = chain;
    }
    attachPluginProcessors(map, source, chainEnd);
    attachInnerFilter(innerFilter(options), m_IOService, source, false, chainEnd);
}

void NerlinApplication::stopRings()
{
    for (const Ring& ring : m_Rings)
        ring.source->stop();
    // A plug-in's source that the rings do not hold yet (a failure while
    // the pipeline was being set up).
    if (m_Rings.empty() && m_Source)
        m_Source->stop();
}
} // namespace Nerlin
