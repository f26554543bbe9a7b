#include <nerlin/binary-sink.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/link-types.hpp>

#include "sink-warning.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <map>
#include <set>
#include <regex>

#include <pcap/pcap.h>

#include <boost/asio/post.hpp>

#include <csignal>
#include <ctime>
#include <utility>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

namespace Nerlin
{
namespace
{
const char* reason(int error)
{
    return error != 0 ? std::strerror(error) : "unknown error";
}

void writeStreamRecord(std::ostream& out, const PacketInfo* record, const std::string& outputName)
{
    // The record header and the captured bytes are adjacent in the ring:
    // one capture-file record, written as it is.
    const PCAPPacketHeader* header = record->getPCAPHeader();
    errno = 0;
    out.write(reinterpret_cast<const char*>(header),
              static_cast<std::streamsize>(sizeof(PCAPPacketHeader) +
                                           header->getCapturedLength()));
    if (!out) {
        // The claimed records stay unreleased: nothing else of this sink is
        // written after its output has failed.
        const int error = errno;
        NERLIN_THROW("could not write to " << outputName << ": " << reason(error));
    }
}
} // namespace

BinarySink::BinarySink(boost::asio::io_service& service, DataSource& source,
                       const std::string& outputName, SinkScheduling scheduling)
    : DataSink(service, source, scheduling), m_OutputName(outputName)
{
}

BinarySink::~BinarySink() = default;

std::string BinarySink::getOutputName() const
{
    std::lock_guard<std::mutex> guard(m_NameLock);
    return m_RefusedName.empty() ? m_OutputName : m_RefusedName;
}

void BinarySink::setOutputName(const std::string& name)
{
    std::lock_guard<std::mutex> guard(m_NameLock);
    m_OutputName = name;
}

std::string repeatedFileName(const std::string& name, size_t repeat)
{
    return name + "." + std::to_string(repeat);
}

std::optional<std::pair<std::string, size_t>> splitRepeatedFileName(const std::string& name)
{
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot + 1 == name.size() || name[dot + 1] == '0' ||
        name.find_first_not_of("0123456789", dot + 1) != std::string::npos ||
        name.size() - dot - 1 > 18)
        return std::nullopt;
    return std::make_pair(name.substr(0, dot), static_cast<size_t>(std::stoull(name.substr(dot + 1))));
}

uint32_t BinarySink::fileLinkType(int linkType)
{
    // Raw HP ERM payloads are the mirrored Ethernet frames.
    if (linkType == LinkTypeHPERMRaw)
        return static_cast<uint32_t>(LinkTypeEthernet);

    // libpcap keeps its table of data-link types and the link types of
    // files to itself: a file header is written for the type into memory
    // and its link-type field read back.
    uint32_t declared = static_cast<uint32_t>(linkType);
    pcap_t* dead = pcap_open_dead(linkType, 65535);
    if (!dead)
        return declared;
    char* bytes = nullptr;
    size_t size = 0;
    if (FILE* memory = open_memstream(&bytes, &size)) {
        // Refused for a type that files cannot carry; the stream is then
        // still ours.
        if (pcap_dumper_t* dumper = pcap_dump_fopen(dead, memory)) {
            pcap_dump_close(dumper);
            if (size >= sizeof(PCAPFileHeader)) {
                PCAPFileHeader header;
                std::memcpy(&header, bytes, sizeof header);
                declared = header.getNetwork();
            }
        } else {
            std::fclose(memory);
        }
    }
    std::free(bytes);
    pcap_close(dead);
    return declared;
}

PCAPFileHeader BinarySink::fileHeader() const
{
    // The records keep the source's timestamps as they are: the magic
    // number says which unit their second field holds.
    return PCAPFileHeader(static_cast<uint32_t>(m_Source.getSnapshot()),
                          fileLinkType(m_Source.getLinkType()),
                          m_Source.getTimestampPrecision());
}

void BinarySink::writeHeader(std::ostream& out)
{
    const PCAPFileHeader header = fileHeader();
    errno = 0;
    out.write(reinterpret_cast<const char*>(&header), sizeof(header));
    if (!out) {
        const int error = errno;
        NERLIN_THROW("could not write to " << m_OutputName << ": " << reason(error));
    }
}

DataSink::RunWriter BinarySink::streamWriter(std::ostream& out)
{
    return [this, &out](PacketInfo* first, size_t count) {
        forEachRecord(first, count, [this, &out](const PacketInfo* record) {
            writeStreamRecord(out, record, m_OutputName);
        });
        if (m_PacketBuffered)
            flushStream(out);
        return count;
    };
}

void BinarySink::writePacket(std::ostream& out, PacketInfo* first, size_t count)
{
    releaseBurst(first, count, streamWriter(out));
}

void BinarySink::writePacketImpl(std::ostream& out, PacketInfo* first, size_t count)
{
    releaseRuns(first, count, streamWriter(out));
}

void BinarySink::flushStream(std::ostream& out)
{
    errno = 0;
    out.flush();
    if (!out) {
        const int error = errno;
        NERLIN_THROW("could not write to " << m_OutputName << ": " << reason(error));
    }
}

BinaryConsoleSink::BinaryConsoleSink(boost::asio::io_service& service, DataSource& source,
                                     SinkScheduling scheduling)
    : BinarySink(service, source, "standard output", scheduling)
{
    // At once, as into a file: a reader (tcpdump -r -) can start, and an
    // output that takes nothing fails before the capture does.
    writeHeader(std::cout);
    flushStream(std::cout);
}

BinaryConsoleSink::~BinaryConsoleSink() = default;

void BinaryConsoleSink::notify(PacketInfo* first, size_t count)
{
    writePacket(std::cout, first, count);
}

void BinaryConsoleSink::flush()
{
    flushStream(std::cout);
}

void BinaryConsoleSink::writeIdle()
{
    flushStream(std::cout);
}

namespace
{
/// Moves `pending` (`left` vectors) past the first `done` bytes, which a
/// write has taken.
void skipWritten(iovec*& pending, size_t& left, size_t done)
{
    while (left != 0 && done >= pending->iov_len) {
        done -= pending->iov_len;
        ++pending;
        --left;
    }
    if (left != 0) {
        pending->iov_base = static_cast<char*>(pending->iov_base) + done;
        pending->iov_len -= done;
    }
}
} // namespace

/// The records of a run as one vector of the bytes in the ring. At the end
/// of the run (or when the vector is full) a long run is handed to the
/// kernel as it is; a short one is copied behind the runs collected before
/// it, which are written once the staging buffer is full. Everything is
/// written in the order it was added. Used by the holder of the buffer's
/// head only, like the sink's output.
class BinaryFileSink::GatheringWriter
{
public:
    GatheringWriter(int file, const std::string& outputName)
        : m_File(file), m_OutputName(outputName), m_Vector(new iovec[WRITE_VECTOR_SIZE]),
          m_Size(0), m_Bytes(0), m_Staging(new char[STAGING_SIZE]), m_Staged(0),
          m_Written(sizeof(PCAPFileHeader))
    {
    }

    /// The next file, its header written; nothing may be added or staged.
    void setFile(int file)
    {
        m_File = file;
        m_Written = sizeof(PCAPFileHeader);
    }

    void add(const PacketInfo* record)
    {
        // The record header and the captured bytes are adjacent in the
        // ring: one capture-file record.
        const PCAPPacketHeader* header = record->getPCAPHeader();
        addBytes(header, sizeof(PCAPPacketHeader) + header->getCapturedLength());
    }

    /// The bytes must stay where they are until finish() has returned.
    void addBytes(const void* data, size_t size)
    {
        if (m_Size == WRITE_VECTOR_SIZE)
            finish();
        m_Vector[m_Size].iov_base = const_cast<void*>(data);
        m_Vector[m_Size].iov_len = size;
        ++m_Size;
        m_Bytes += size;
    }

    /// Writes or stages what add() has collected; afterwards the added
    /// bytes are no longer needed.
    void finish()
    {
        const size_t size = m_Size;
        const size_t bytes = m_Bytes;
        m_Size = 0;
        m_Bytes = 0;
        if (bytes < DIRECT_RUN_SIZE) {
            if (bytes > STAGING_SIZE - m_Staged)
                writeStaged();
            for (size_t i = 0; i < size; ++i) {
                std::memcpy(m_Staging.get() + m_Staged, m_Vector[i].iov_base, m_Vector[i].iov_len);
                m_Staged += m_Vector[i].iov_len;
            }
            return;
        }
        writeStaged();
        writeAll(m_Vector.get(), size);
    }

    /// Writes the staged runs.
    void writeStaged()
    {
        if (m_Staged == 0)
            return;
        iovec staged{m_Staging.get(), m_Staged};
        m_Staged = 0;
        writeAll(&staged, 1);
    }

private:
    void writeAll(iovec* pending, size_t left)
    {
        // Every call writes whole records: where it fails, the file is cut
        // back to the end of the last record written before it, so that it
        // ends in a whole record (a full disk leaves a readable capture).
        const off_t complete = static_cast<off_t>(m_Written);
        while (left != 0) {
            const ssize_t done = ::writev(m_File, pending, static_cast<int>(left));
            if (done < 0) {
                if (errno == EINTR)
                    continue;
                const int error = errno;
                // Fails harmlessly on what is not a regular file.
                if (::ftruncate(m_File, complete) != 0) {
                }
                NERLIN_THROW("could not write to " << m_OutputName << ": " << reason(error));
            }
            m_Written += static_cast<size_t>(done);
            // A short write (a pipe, a signal): go on behind its last byte.
            skipWritten(pending, left, static_cast<size_t>(done));
        }
    }

    int m_File;
    const std::string& m_OutputName;
    std::unique_ptr<iovec[]> m_Vector;
    size_t m_Size;
    size_t m_Bytes;
    std::unique_ptr<char[]> m_Staging;
    size_t m_Staged;
    /// Bytes in the file, its header included.
    size_t m_Written;
};


namespace
{
/// Opens `path` for writing without truncating it and takes its lock: a
/// file that another nerlin is writing is refused before a byte of it is
/// lost. Refuses `input` (when set) too. `created`: the file was not there.
FileDescriptor openOutput(const std::string& path, const std::optional<FileIdentity>& input,
                          bool& created)
{
    created = false;
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (!file.isOpen() && errno == ENOENT) {
        file.reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        created = file.isOpen();
        // Created by another process in between: opened as it is now.
        if (!file.isOpen() && errno == EEXIST)
            file.reset(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    }
    if (!file.isOpen()) {
        const int error = errno;
        NERLIN_THROW("could not open output file " << path << ": " << reason(error));
    }
    struct stat status;
    if (::fstat(file.get(), &status) != 0) {
        const int error = errno;
        NERLIN_THROW("could not open output file " << path << ": " << reason(error));
    }
    // A device or a FIFO (/dev/null, a pipe to a reader) is neither locked
    // nor truncated: two runs may share it.
    if (!S_ISREG(status.st_mode))
        return file;
    if (input && input->device == status.st_dev && input->inode == status.st_ino)
        NERLIN_THROW("could not write to " << path << ": it is the input file");
    // flock, not a record lock of fcntl: the lock belongs to the open file
    // description, so it goes with the descriptor through the forks of
    // daemon mode, while a record lock would stay with the process that
    // exits. Non-blocking: a second writer is refused, not made to wait.
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK)
            NERLIN_THROW("could not open output file "
                         << path << ": it is being written by another nerlin");
        NERLIN_THROW("could not lock output file " << path << ": " << reason(error));
    }
    return file;
}

/// Empties a regular file opened by openOutput.
void truncateOutput(int file, const std::string& path)
{
    // An empty file is left as it is (its size read under the lock): on
    // ext4 a truncation to 0 marks the file to have all its delayed blocks
    // allocated and its write-back started when it is closed, which the
    // close of a new file would pay for its whole size (a sixth of a
    // second per 800 MB).
    struct stat status;
    if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0)
        return;
    if (::ftruncate(file, 0) != 0) {
        const int error = errno;
        NERLIN_THROW("could not truncate output file " << path << ": " << reason(error));
    }
}

/// The conversions of strftime whose text is a number (padded with blanks
/// or zeros, maybe signed).
bool numericConversion(char conversion)
{
    return std::strchr("CdegGHIjklmMsSuUVwWyY", conversion) != nullptr;
}

/// `text` as a part of an ECMAScript regular expression that matches it
/// literally.
std::string literal(const std::string& text)
{
    std::string escaped;
    for (const char c : text) {
        if (std::strchr("\\^$.|?*+()[]{}/-", c) && c != '\0')
            escaped += '\\';
        escaped += c;
    }
    return escaped;
}

/// The directory part of `path` ("." for none) and its last component.
std::pair<std::string, std::string> splitPath(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return {".", path};
    return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

/// `path` made absolute (from the working directory) without "." and ".."
/// components and repeated slashes: a comparison of names, not of files.
std::string normalPath(const std::string& path)
{
    std::string whole = path;
    if (whole.empty() || whole[0] != '/') {
        char cwd[4096];
        if (::getcwd(cwd, sizeof cwd))
            whole = std::string(cwd) + "/" + whole;
    }
    std::vector<std::string> components;
    size_t at = 0;
    while (at <= whole.size()) {
        size_t next = whole.find('/', at);
        if (next == std::string::npos)
            next = whole.size();
        const std::string component = whole.substr(at, next - at);
        if (component == "..") {
            if (!components.empty())
                components.pop_back();
        } else if (!component.empty() && component != ".") {
            components.push_back(component);
        }
        at = next + 1;
    }
    std::string normal;
    for (const std::string& component : components)
        normal += "/" + component;
    return normal.empty() ? "/" : normal;
}

/// Whether two directory paths name one directory: the same one on disk,
/// or, where either is not there, the same path.
bool sameDirectory(const std::string& a, const std::string& b)
{
    struct stat first;
    struct stat second;
    if (::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0)
        return first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    return normalPath(a) == normalPath(b);
}

/// Digits of `value` in decimal; none for 0.
size_t digits(size_t value)
{
    size_t count = 0;
    for (; value != 0; value /= 10)
        ++count;
    return count;
}

/// Starts `command` with `path` as its only argument and does not wait for
/// it. A failure to start it is reported and the run goes on: the file is
/// complete, only its after-treatment is missing. With `track`, the result
/// is the reading end of a pipe whose writing end the command holds: it
/// reads the end of the file once the command (and whatever it left
/// running with the pipe) has ended.
FileDescriptor startPostRotate(const std::string& command, const std::string& path, bool track)
{
    // Everything the children need is made before the fork: after it, in a
    // process with several threads, only async-signal-safe calls are safe.
    std::string program = command;
    std::string argument = path;
    char* const arguments[] = {&program[0], &argument[0], nullptr};
    const std::string failed = "nerlin: warning: could not run " + command + " on " + path + ": ";
    // The command must not read the capture's input (-r -).
    const FileDescriptor nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    FileDescriptor ended;
    FileDescriptor running;
    int ends[2];
    if (track && ::pipe2(ends, O_CLOEXEC) == 0) {
        ended.reset(ends[0]);
        running.reset(ends[1]);
    }

    const pid_t child = ::fork();
    if (child < 0) {
        const int error = errno;
        // One write: the line is not split by what other threads print.
        std::cerr << (failed + reason(error) + "\n") << std::flush;
        return FileDescriptor();
    }
    if (child == 0) {
        // The intermediate child starts the command and exits at once: the
        // command becomes a child of init (or of a subreaper), which reaps
        // it, and this process is reaped below without a wait for the
        // command. No zombie is left, and no SIGCHLD handling is needed.
        const pid_t grandchild = ::fork();
        if (grandchild < 0) {
            const int error = errno;
            const std::string message = failed + reason(error) + "\n";
            if (::write(STDERR_FILENO, message.data(), message.size()) < 0) {
            }
            ::_exit(1);
        }
        if (grandchild > 0)
            ::_exit(0);
        // The command starts with ordinary dispositions and mask (nerlin
        // ignores SIGPIPE and blocks SIGUSR1, and a daemon SIGHUP; ignored
        // and blocked signals survive exec), and, as tcpdump's -z, at the
        // lowest priority, not to disturb the capture (best effort).
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::signal(SIGUSR1, SIG_DFL);
        ::setpriority(PRIO_PROCESS, 0, 19);
        if (nothing.isOpen())
            ::dup2(nothing.get(), STDIN_FILENO);
        // The one descriptor the command inherits.
        if (running.isOpen())
            ::fcntl(running.get(), F_SETFD, 0);
        ::execvp(arguments[0], arguments);
        const int error = errno;
        const std::string message = failed + reason(error) + "\n";
        if (::write(STDERR_FILENO, message.data(), message.size()) < 0) {
        }
        ::_exit(127);
    }
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    return ended;
}

/// Whether the command behind `ended` (startPostRotate's pipe) has ended;
/// waits for it when `wait` is set.
bool commandEnded(const FileDescriptor& ended, bool wait)
{
    pollfd entry{ended.get(), POLLIN, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, wait ? -1 : 0);
        if (ready < 0 && errno == EINTR)
            continue;
        // A poll that fails cannot tell: the command is taken as ended.
        return ready != 0;
    }
}
} // namespace

RotationNames::RotationNames(std::string pattern, const FileRotation& rotation)
    : m_Pattern(std::move(pattern)), m_Expanded(rotation.seconds != 0),
      m_Numbered(rotation.maxFileBytes != 0),
      m_Width(rotation.maxFileBytes != 0 && rotation.fileCount != 0 ? digits(rotation.fileCount - 1)
                                                                    : 0),
      // With an interval the number starts again in each one, and is not
      // bounded by the file count.
      m_WidthExact(rotation.seconds == 0)
{
}

std::string RotationNames::name(uint32_t intervalStart, size_t number) const
{
    std::string name = m_Pattern;
    if (m_Expanded) {
        const time_t start = static_cast<time_t>(intervalStart);
        struct tm local;
        if (!::localtime_r(&start, &local))
            NERLIN_THROW("could not make a file name of " << m_Pattern
                                                          << ": the time is out of range");
        char expanded[4096];
        const size_t length = std::strftime(expanded, sizeof expanded, m_Pattern.c_str(), &local);
        if (length == 0)
            NERLIN_THROW("could not make a file name of " << m_Pattern
                                                          << ": the name is empty or too long");
        name.assign(expanded, length);
    }
    if (m_Numbered && (number != 0 || m_Width != 0)) {
        const std::string text = std::to_string(number);
        if (text.size() < m_Width)
            name.append(m_Width - text.size(), '0');
        name += text;
    }
    return name;
}

bool RotationNames::canProduce(const std::string& path) const
{
    // The pattern as a regular expression: its text, each conversion as
    // the text it can expand to, the file's number behind.
    const auto expression = [this](const std::string& text) {
        std::string regex;
        for (size_t i = 0; i < text.size(); ++i) {
            if (!m_Expanded || text[i] != '%' || i + 1 == text.size()) {
                regex += literal(text.substr(i, 1));
                continue;
            }
            // Flags, a width and a modifier (glibc's) stand between.
            size_t at = i + 1;
            while (at < text.size() && std::strchr("_-0^#", text[at]) && text[at] != '\0')
                ++at;
            while (at < text.size() && text[at] >= '0' && text[at] <= '9')
                ++at;
            if (at < text.size() && (text[at] == 'E' || text[at] == 'O'))
                ++at;
            if (at == text.size()) {
                regex += literal(text.substr(i));
                break;
            }
            const char conversion = text[at];
            if (conversion == '%')
                regex += literal("%");
            else if (conversion == 'n')
                regex += "\n";
            else if (conversion == 't')
                regex += "\t";
            else if (numericConversion(conversion))
                regex += "[0-9 +\\-]+";
            else
                regex += "[^/]+";
            i = at;
        }
        if (m_Numbered) {
            if (m_Width == 0)
                regex += "(?:[0-9]+)?";
            else
                regex += "[0-9]{" + std::to_string(m_Width) + (m_WidthExact ? "}" : ",}");
        }
        // A name that repeats within an interval rotation gets the suffix
        // of repeatedFileName.
        if (m_Expanded)
            regex += "(?:\\.[1-9][0-9]*)?";
        return std::regex(regex);
    };

    const std::pair<std::string, std::string> pattern = splitPath(m_Pattern);
    if (m_Expanded && pattern.first.find('%') != std::string::npos)
        // Directories named after the time too: the whole paths compared.
        return std::regex_match(normalPath(path), expression(normalPath(m_Pattern)));
    const std::pair<std::string, std::string> named = splitPath(path);
    return sameDirectory(pattern.first, named.first) &&
           std::regex_match(named.second, expression(pattern.second));
}

std::string RotationNames::lockPath(const std::string& pattern)
{
    std::pair<std::string, std::string> split = splitPath(pattern);
    std::string name = split.second;
    // A directory that is itself made of the time is not there to hold it:
    // the lock goes up to the last one that is, its name made of the rest.
    while (split.first.find('%') != std::string::npos && split.first != "." &&
           split.first != "/") {
        const std::pair<std::string, std::string> up = splitPath(split.first);
        name = up.second + "%2F" + name;
        split = up;
    }
    const std::string file = "." + name + ".nerlin-lock";
    if (split.first == ".")
        return file;
    return split.first == "/" ? "/" + file : split.first + "/" + file;
}

std::vector<std::string> RotationNames::patternsNaming(const std::string& path)
{
    std::vector<std::string> patterns = {path};
    // A repeated name of an interval rotation whose pattern is a plain name.
    if (const auto repeated = splitRepeatedFileName(path))
        patterns.push_back(repeated->first);
    size_t end = path.size();
    while (end > 0 && path[end - 1] >= '0' && path[end - 1] <= '9')
        --end;
    if (end != path.size() && end > 0 && path[end - 1] != '/')
        patterns.push_back(path.substr(0, end));
    return patterns;
}

/// The state of a rotating file sink: which file is open and when the next
/// one is due. The head holder only, like the output.
class BinaryFileSink::Rotator
{
public:
    Rotator(const std::string& pattern, FileRotation rotation)
        : m_Rotation(std::move(rotation)), m_Names(pattern, m_Rotation)
    {
        // strftime's local time follows TZ as it is now.
        ::tzset();
    }

    /// The name of the file to open next as the pattern gives it (see
    /// RotationNames::name).
    std::string patternName() const { return m_Names.name(m_IntervalStart, m_Number); }

    /// The name the next file is written under: patternName, unless this
    /// run has written a file of that name already; then the first of
    /// repeatedFileName's names that the run has not used. The ring of
    /// -C/-W alone overwrites its oldest file by design. With `claim` the name
    /// counts as used from now on, and the first repeat is warned about.
    std::string nextName(bool claim)
    {
        const std::string base = patternName();
        // Numbers by size alone only grow (but in the ring): only the names
        // of an interval rotation need to be remembered.
        if (m_Rotation.seconds == 0)
            return base;
        std::string name = base;
        if (m_Used.count(name) != 0) {
            size_t& repeat = m_Repeats[base];
            size_t next = repeat;
            do
                name = repeatedFileName(base, ++next);
            while (m_Used.count(name) != 0);
            if (!claim)
                return name;
            repeat = next;
            warnOnce(m_RepeatWarned, "the file name " + base +
                                         " repeats within this run: writing " + name +
                                         " instead (later repeats get a suffix too)");
        }
        if (claim)
            m_Used.insert(name);
        return name;
    }

    /// The ring of -C with -W alone, whose names come round again.
    bool ring() const
    {
        return m_Rotation.maxFileBytes != 0 && m_Rotation.fileCount != 0 &&
               m_Rotation.seconds == 0;
    }

    /// A ring's file `path` has been closed and handed to the command, which
    /// holds `ended` until it ends.
    void commandStarted(const std::string& path, FileDescriptor ended)
    {
        for (auto entry = m_Commands.begin(); entry != m_Commands.end();)
            entry = commandEnded(entry->second, false) ? m_Commands.erase(entry) : ++entry;
        if (ended.isOpen())
            m_Commands[path] = std::move(ended);
    }

    /// Before the ring writes `path` again: the command on its last content
    /// must have ended, or it would read the new file as it is written.
    void awaitCommandOn(const std::string& path)
    {
        const auto entry = m_Commands.find(path);
        if (entry == m_Commands.end())
            return;
        if (!commandEnded(entry->second, false)) {
            warnOnce(m_WaitWarned, "the ring is back at " + path + " while " +
                                       m_Rotation.postRotate +
                                       " still runs on it: writing waits for it to end");
            commandEnded(entry->second, true);
        }
        m_Commands.erase(entry);
    }

    const FileRotation& rotation() const { return m_Rotation; }

    /// Where the record goes, given its time and size, and the file's state.
    enum class Step { Open, Write, NextInterval, NextSize, Limit };
    Step step(uint32_t seconds, size_t size, bool open) const
    {
        if (!open)
            return Step::Open;
        if (m_Rotation.seconds != 0 && seconds >= m_IntervalStart &&
            seconds - m_IntervalStart >= m_Rotation.seconds) {
            // -W with -G alone ends the run; with -C it numbers the files.
            if (m_Rotation.fileCount != 0 && m_Rotation.maxFileBytes == 0 &&
                m_Files >= m_Rotation.fileCount)
                return Step::Limit;
            return Step::NextInterval;
        }
        // A file holding no record takes the record whatever its size.
        if (m_Rotation.maxFileBytes != 0 && m_FileBytes > sizeof(PCAPFileHeader) &&
            m_FileBytes + size > m_Rotation.maxFileBytes)
            return Step::NextSize;
        return Step::Write;
    }

    /// The first file of an interval rotation opened before its first
    /// record, its interval started at `seconds`.
    void openedEarly(uint32_t seconds)
    {
        startInterval(seconds);
        m_OpenedEarly = true;
    }
    /// Called with every record's time: a file opened early takes the
    /// first record whatever its time, and its interval starts with that
    /// record when the record does not fall into it (a capture file's
    /// records from long ago, a first packet later than an interval).
    void placeRecord(uint32_t seconds)
    {
        if (!m_OpenedEarly)
            return;
        m_OpenedEarly = false;
        if (seconds < m_IntervalStart || seconds - m_IntervalStart >= m_Rotation.seconds)
            m_IntervalStart = seconds;
    }

    void startInterval(uint32_t seconds)
    {
        m_IntervalStart = seconds;
        m_Number = 0;
    }
    void nextNumber()
    {
        ++m_Number;
        if (m_Rotation.fileCount != 0 && m_Rotation.seconds == 0)
            m_Number %= m_Rotation.fileCount;
    }
    void opened()
    {
        ++m_Files;
        m_FileBytes = sizeof(PCAPFileHeader);
    }
    void added(size_t size) { m_FileBytes += size; }

    /// Once the file count has ended the run nothing more is written.
    bool ended() const { return m_Ended; }
    void end() { m_Ended = true; }

private:
    const FileRotation m_Rotation;
    const RotationNames m_Names;
    uint32_t m_IntervalStart = 0;
    size_t m_Number = 0;
    size_t m_Files = 0;
    size_t m_FileBytes = 0;
    bool m_Ended = false;
    bool m_OpenedEarly = false;
    /// The names of this run's files (with an interval), and for a name
    /// that repeated the number of its last suffix.
    std::set<std::string> m_Used;
    std::map<std::string, size_t> m_Repeats;
    bool m_RepeatWarned = false;
    /// A ring's commands that may still run, by the file they were given.
    std::map<std::string, FileDescriptor> m_Commands;
    bool m_WaitWarned = false;
};

BinaryFileSink::BinaryFileSink(boost::asio::io_service& service, DataSource& source,
                               const std::string& path, SinkScheduling scheduling)
    : BinaryFileSink(service, source, path, FileRotation(), scheduling)
{
}

BinaryFileSink::BinaryFileSink(boost::asio::io_service& service, DataSource& source,
                               const std::string& path, FileRotation rotation,
                               SinkScheduling scheduling)
    : BinarySink(service, source, path, scheduling),
      m_Writer(new GatheringWriter(-1, m_OutputName))
{
    if (!rotation.rotates()) {
        refuseOthersRotation(path);
        openFile(path, false, true);
        // A regular file is written at the places of its runs, several at
        // once; a device or a FIFO in order.
        struct stat status;
        if (::fstat(m_File.get(), &status) == 0 && S_ISREG(status.st_mode)) {
            m_PlacedEnd = sizeof(PCAPFileHeader);
            m_Batch.reset(new HeldBatch);
            // Held runs keep their bytes in the ring: most of it stays free
            // for the capture, whatever its size.
            m_BatchLimit = std::max<size_t>(1, std::min(HELD_BATCH_SIZE,
                                                        m_Source.getBuffer().capacity() / 8));
            setParallelRuns();
        }
        return;
    }
    // Refused before anything is created; then held before any file of the
    // rotation is touched, and until its last file is closed.
    refuseOthersRotation(path);
    const std::string lock = RotationNames::lockPath(path);
    const pid_t other =
        m_RotationLock.take(lock, "could not open output file " + path + ": could not lock " + lock);
    if (other != 0)
        refuseRotation(path, path, other);
    m_Rotator.reset(new Rotator(path, std::move(rotation)));
    // A file named after its first record's time waits for that record,
    // unless it must be open now.
    if (m_Rotator->rotation().seconds == 0) {
        openFile(m_Rotator->nextName(true), false, true);
        m_Rotator->opened();
    } else if (m_Rotator->rotation().openAtStart) {
        m_Rotator->openedEarly(static_cast<uint32_t>(::time(nullptr)));
        openFile(m_Rotator->nextName(true), false, true);
        m_Rotator->opened();
    }
}

void BinaryFileSink::refuseOthersRotation(const std::string& path)
{
    for (const std::string& pattern : RotationNames::patternsNaming(path)) {
        const pid_t other = HeldFile::holder(RotationNames::lockPath(pattern));
        if (other != 0 && other != ::getpid())
            refuseRotation(path, pattern, other);
    }
}

void BinaryFileSink::refuseRotation(const std::string& path, const std::string& pattern,
                                    pid_t other)
{
    if (other > 0)
        NERLIN_THROW("could not open output file " << path << ": the rotation of " << pattern
                                                   << " is being written by nerlin " << other);
    NERLIN_THROW("could not open output file " << path << ": the rotation of " << pattern
                                               << " is being written by another nerlin");
}

void BinaryFileSink::commitOutput()
{
    if (m_Pending) {
        startFile(m_Created);
        m_Pending = false;
    }
    // A daemon writes the files: its id, not the invoking process's.
    m_RotationLock.rewrite();
}

void BinaryFileSink::openFile(const std::string& path, bool removeOnFailure, bool deferred)
{
    setOutputName(path);
    bool created = false;
    m_File = openOutput(path, m_Rotator ? m_Rotator->rotation().input : std::nullopt, created);
    struct stat status;
    m_Streamed = ::fstat(m_File.get(), &status) == 0 && !S_ISREG(status.st_mode);
    m_Writer->setFile(m_File.get());
    if (deferred) {
        m_Created = created;
        m_Pending = true;
        return;
    }
    startFile(removeOnFailure);
}

void BinaryFileSink::startFile(bool removeOnFailure)
{
    const std::string path = m_OutputName;
    truncateOutput(m_File.get(), path);
    const PCAPFileHeader header = fileHeader();
    // Written at once: an output that takes nothing fails here (and the
    // file is closed by its owner as the constructor unwinds).
    ssize_t written;
    do {
        errno = 0;
        written = ::write(m_File.get(), &header, sizeof(header));
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(sizeof(header))) {
        const int error = errno;
        // A rotated file that could not take its header is not left behind
        // as a capture without one.
        if (removeOnFailure) {
            ::unlink(path.c_str());
            m_File.reset();
        }
        NERLIN_THROW("could not write to " << m_OutputName << ": " << reason(error));
    }
}

void BinaryFileSink::closeFile()
{
    m_Writer->writeStaged();
    if (m_File.close() != 0) {
        const int error = errno;
        NERLIN_THROW("could not write to " << m_OutputName << ": " << reason(error));
    }
    const std::string& command = m_Rotator->rotation().postRotate;
    if (!command.empty()) {
        const bool ring = m_Rotator->ring();
        FileDescriptor ended = startPostRotate(command, m_OutputName, ring);
        if (ring)
            m_Rotator->commandStarted(m_OutputName, std::move(ended));
    }
}

BinaryFileSink::~BinaryFileSink()
{
    if (!m_File.isOpen())
        return;
    if (m_Pending) {
        // The run never started: an existing file is left as it was, one
        // created for it is not left behind.
        if (m_Created)
            ::unlink(m_OutputName.c_str());
        return;
    }
    if (!m_Batch) {
        // Whatever is still staged goes into the file; a failure was
        // reported by flush() already, or the run is ending on another
        // error.
        try {
            m_Writer->writeStaged();
        } catch (const Exception&) {
        }
        return;
    }
    // Held runs that were never written (no flush: the run is ending on a
    // failure) are bytes of a ring that may be gone by now: the file ends
    // in front of the first of them instead, with no hole.
    uint64_t unwritten = m_Batch->runs.empty() ? m_PlacedEnd : m_Batch->offset;
    for (const std::unique_ptr<HeldBatch>& batch : m_WaitingBatches)
        unwritten = std::min(unwritten, batch->offset);
    if (unwritten < m_PlacedEnd) {
        std::lock_guard<std::mutex> guard(m_CutLock);
        if (!m_Failed.load() || unwritten < m_Cut)
            m_Cut = unwritten;
        m_Failed.store(true);
    }
    cutBack();
}

void BinaryFileSink::notify(PacketInfo* first, size_t count)
{
    commit();
    release(first, count);
}

void BinaryFileSink::flush()
{
    commit();
    if (!m_File.isOpen())
        return;
    if (m_Batch) {
        // Every write has ended. A failure during the run was reported by
        // the writer that met it; one here is reported by this flush.
        if (m_Failed.load()) {
            writeOnAfterFailure();
            return;
        }
        try {
            writeAllHeld();
        } catch (...) {
            writeOnAfterFailure();
            throw;
        }
        return;
    }
    m_Writer->writeStaged();
}

namespace
{
/// Writes the `count` vectors (one record each) at `offset` with as many
/// positional writes as it takes; returns the bytes of the records that
/// reached the file whole, all of them unless a write made no progress
/// (`stuck` is then set).
uint64_t writeWholeRecords(int file, iovec* vectors, size_t count, uint64_t offset, bool& stuck)
{
    size_t lengths[BinaryFileSink::WRITE_VECTOR_SIZE];
    for (size_t i = 0; i < count; ++i)
        lengths[i] = vectors[i].iov_len;
    uint64_t written = 0;
    iovec* pending = vectors;
    size_t left = count;
    while (left != 0) {
        const ssize_t done = ::pwritev(file, pending, static_cast<int>(left),
                                       static_cast<off_t>(offset + written));
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0) {
            stuck = true;
            break;
        }
        written += static_cast<uint64_t>(done);
        skipWritten(pending, left, static_cast<size_t>(done));
    }
    uint64_t whole = 0;
    for (size_t i = 0; i < count && whole + lengths[i] <= written; ++i)
        whole += lengths[i];
    return whole;
}
} // namespace

void BinaryFileSink::writeOnAfterFailure()
{
    // The batches that wait and the one being filled hold runs that are
    // among those written below.
    {
        std::lock_guard<std::mutex> guard(m_HeldLock);
        m_WaitingBatches.clear();
        m_HeldInFlight = 0;
    }
    m_Batch->clear();

    // Writes behind the failure may have taken the space that the failed
    // one needed (a full disk): cut away everything from the first run not
    // released, which frees their pages, and write on from there in order,
    // as a sequential writer would, until a write makes no progress.
    bool started = false;
    bool stuck = false;
    uint64_t end = 0; // of the whole records in the file
    iovec vectors[WRITE_VECTOR_SIZE];
    size_t size = 0;
    uint64_t bytes = 0;
    const auto writeVectors = [&] {
        if (size != 0 && !stuck)
            end += writeWholeRecords(m_File.get(), vectors, size, end, stuck);
        size = 0;
        bytes = 0;
    };
    forEachUnreleasedRun([&](PacketInfo* first, size_t records, uint64_t place) {
        if (!started) {
            started = true;
            end = place;
            if (::ftruncate(m_File.get(), static_cast<off_t>(end)) != 0) {
            }
        }
        // The runs follow each other in the file; the check only keeps the
        // file free of a hole, whatever happens.
        if (stuck || place != end + bytes) {
            stuck = true;
            return;
        }
        forEachRecord(first, records, [&](const PacketInfo* record) {
            if (stuck)
                return;
            if (size == WRITE_VECTOR_SIZE)
                writeVectors();
            const PCAPPacketHeader* header = record->getPCAPHeader();
            vectors[size].iov_base = const_cast<PCAPPacketHeader*>(header);
            vectors[size].iov_len = sizeof(PCAPPacketHeader) + header->getCapturedLength();
            bytes += vectors[size].iov_len;
            ++size;
        });
    });
    writeVectors();
    if (started) {
        std::lock_guard<std::mutex> guard(m_CutLock);
        m_Cut = end;
        m_Failed.store(true);
    }
    // Also cuts a partial record that the last write left.
    cutBack();
}

BinaryFileSink::Placement BinaryFileSink::placeRun(PacketInfo* first, size_t count,
                                                   uint64_t& place)
{
    // Held back in the ring behind the runs held before it, which end where
    // it starts in the file, unless it is long: nothing is copied. One walk
    // for both, which collects the vectors only while the run may still be
    // short.
    HeldBatch& batch = *m_Batch;
    // holdRun sends a batch that has reached WRITE_VECTOR_SIZE vectors.
    NERLIN_CHECK(batch.size < WRITE_VECTOR_SIZE);
    iovec* vector = batch.vectors.get() + batch.size;
    size_t bytes = 0;
    forEachRecord(first, count, [&vector, &bytes](const PacketInfo* record) {
        // The record header and the captured bytes are adjacent in the
        // ring: one capture-file record.
        const PCAPPacketHeader* header = record->getPCAPHeader();
        const size_t size = sizeof(PCAPPacketHeader) + header->getCapturedLength();
        if (bytes < DIRECT_RUN_SIZE)
            *vector++ = iovec{const_cast<PCAPPacketHeader*>(header), size};
        bytes += size;
    });
    if (bytes < DIRECT_RUN_SIZE) {
        const size_t added = static_cast<size_t>(vector - (batch.vectors.get() + batch.size));
        HeldBatch* target = &batch;
        if (batch.size + added > WRITE_VECTOR_SIZE && !batch.runs.empty()) {
            // A batch is one gathering write: it goes as it is, and the run
            // starts the next one, instead of a second call for the few
            // vectors beyond the limit.
            std::unique_ptr<HeldBatch> full = takeBatch();
            const iovec* moved = full->vectors.get() + full->size;
            std::copy(moved, moved + added, m_Batch->vectors.get());
            sendBatch(std::move(full));
            target = m_Batch.get();
        }
        if (target->runs.empty())
            target->offset = m_PlacedEnd;
        target->size += added;
        target->bytes += bytes;
        place = m_PlacedEnd;
        m_PlacedEnd += bytes;
        return Placement::Held;
    }
    // What is held goes first, so that little of the ring stays held.
    if (!batch.runs.empty())
        sendBatch(takeBatch());
    place = m_PlacedEnd;
    m_PlacedEnd += bytes;
    return Placement::Write;
}

void BinaryFileSink::holdRun(PlacedRun* run, size_t bytes, bool idle)
{
    std::vector<PlacedRun*>& runs = m_Batch->runs;
    if (runs.empty() || runs.back() != run)
        runs.push_back(run);
    std::unique_ptr<HeldBatch> full;
    if ((idle && sendsWhenIdle()) || isPacketBuffered() || m_Batch->bytes >= m_BatchLimit ||
        m_Batch->size >= WRITE_VECTOR_SIZE)
        full = takeBatch();
    // The batch state is the next holder's from here on; the run may be
    // completed as soon as it is sent.
    handOnHeld(bytes);
    if (full)
        sendBatch(std::move(full));
}

void BinaryFileSink::placementIdle()
{
    if (!m_Batch->runs.empty() && sendsWhenIdle())
        sendBatch(takeBatch());
}

void BinaryFileSink::writeIdle()
{
    if (m_Streamed)
        m_Writer->writeStaged();
}

bool BinaryFileSink::sendsWhenIdle() const
{
    if (getScheduling() != SinkScheduling::Capture)
        return true;
    // The capture loop that placed the run stores the next burst at once.
    // It may have to wait for room only once the ring is three quarters
    // full: the program gives this scheduling to a ring of eight of the
    // largest records at least, and a quarter of it free holds one of them
    // in one piece (the larger of its two free stretches).
    const CommonBuffer& buffer = m_Source.getBuffer();
    return buffer.size() > buffer.capacity() - buffer.capacity() / 4;
}

std::unique_ptr<BinaryFileSink::HeldBatch> BinaryFileSink::takeBatch()
{
    std::unique_ptr<HeldBatch> next;
    {
        std::lock_guard<std::mutex> guard(m_HeldLock);
        if (!m_FreeBatches.empty()) {
            next = std::move(m_FreeBatches.back());
            m_FreeBatches.pop_back();
        }
    }
    if (!next)
        next.reset(new HeldBatch);
    std::swap(next, m_Batch);
    // Its last handle is complete: runs held from now on go elsewhere.
    closeHeldRun();
    return next;
}

size_t BinaryFileSink::writePlacedRun(PacketInfo* first, size_t count, uint64_t place)
{
    iovec vector[WRITE_VECTOR_SIZE];
    size_t size = 0;
    uint64_t offset = place;
    uint64_t bytes = 0;
    forEachRecord(first, count, [&](const PacketInfo* record) {
        if (size == WRITE_VECTOR_SIZE) {
            writeAt(vector, size, offset, bytes);
            offset += bytes;
            size = 0;
            bytes = 0;
        }
        const PCAPPacketHeader* header = record->getPCAPHeader();
        vector[size].iov_base = const_cast<PCAPPacketHeader*>(header);
        vector[size].iov_len = sizeof(PCAPPacketHeader) + header->getCapturedLength();
        bytes += vector[size].iov_len;
        ++size;
    });
    if (size != 0)
        writeAt(vector, size, offset, bytes);
    return count;
}

void BinaryFileSink::sendBatch(std::unique_ptr<HeldBatch> batch)
{
    if (getScheduling() != SinkScheduling::Inline) {
        // A thread of the service writes the batch while the holders go
        // on. One handler writes the waiting batches in turn: writes to one
        // file take its inode lock, and on tmpfs several writers only spin
        // on it (a fifth slower than one, measured), while the copy
        // overlaps the holders' work with one as well. With every batch
        // busy the sender waits for the running handler to free one, which
        // keeps the holders from running further ahead of the kernel than a
        // few batches; a handler that is only posted may need this very
        // thread, so then the sender writes itself.
        std::unique_lock<std::mutex> guard(m_HeldLock);
        m_HeldFree.wait(guard, [this] {
            return m_HeldInFlight < MAX_HELD_WRITES || !m_HeldHandlerRunning;
        });
        if (m_HeldInFlight < MAX_HELD_WRITES || m_Failed.load()) {
            m_WaitingBatches.push_back(std::move(batch));
            ++m_HeldInFlight;
            // After a failure the batches wait for the end of the run,
            // whose flush writes on in order from the first run not
            // released.
            if (m_HeldWriting || m_Failed.load())
                return; // the running handler takes it
            m_HeldWriting = true;
            guard.unlock();
            boost::asio::post(m_Service, [this] { writeWaitingBatches(); });
            return;
        }
    }
    writeBatch(*batch);
    batch->clear();
    std::lock_guard<std::mutex> guard(m_HeldLock);
    m_FreeBatches.push_back(std::move(batch));
}

void BinaryFileSink::writeBatch(HeldBatch& batch)
{
    try {
        uint64_t offset = batch.offset;
        for (size_t first = 0; first < batch.size; first += WRITE_VECTOR_SIZE) {
            const size_t size = std::min(WRITE_VECTOR_SIZE, batch.size - first);
            // Mostly one call: the batch's own count, not a sum.
            uint64_t bytes = batch.bytes;
            if (size != batch.size) {
                bytes = 0;
                for (size_t i = first; i < first + size; ++i)
                    bytes += batch.vectors[i].iov_len;
            }
            writeAt(&batch.vectors[first], size, offset, bytes);
            offset += bytes;
        }
    } catch (...) {
        // Neither counted nor released, nor anything behind it.
        stopPlacing();
        throw;
    }
    for (PlacedRun* run : batch.runs)
        completeHeldRun(run);
}

void BinaryFileSink::writeWaitingBatches()
{
    {
        std::lock_guard<std::mutex> guard(m_HeldLock);
        m_HeldHandlerRunning = true;
    }
    for (;;) {
        std::unique_ptr<HeldBatch> batch;
        {
            std::lock_guard<std::mutex> guard(m_HeldLock);
            // Empty also when the writes after the run have taken them
            // (the service stopped before this handler ran).
            if (m_WaitingBatches.empty() || m_Failed.load()) {
                m_HeldWriting = false;
                m_HeldHandlerRunning = false;
                m_HeldFree.notify_all();
                return;
            }
            batch = std::move(m_WaitingBatches.front());
            m_WaitingBatches.pop_front();
        }
        auto done = [this, &batch](bool ending) {
            batch->clear();
            std::lock_guard<std::mutex> guard(m_HeldLock);
            m_FreeBatches.push_back(std::move(batch));
            --m_HeldInFlight;
            if (ending) {
                m_HeldWriting = false;
                m_HeldHandlerRunning = false;
            }
            m_HeldFree.notify_all();
        };
        try {
            writeBatch(*batch);
        } catch (...) {
            // The file is cut back in front of this batch and the failure
            // leaves the service's run, which ends the capture. No handler
            // is posted any more: what waits is written after the run, where
            // it is in front of the failure.
            done(true);
            throw;
        }
        done(false);
    }
}

void BinaryFileSink::writeAllHeld()
{
    std::deque<std::unique_ptr<HeldBatch>> waiting;
    {
        std::lock_guard<std::mutex> guard(m_HeldLock);
        waiting.swap(m_WaitingBatches);
        m_HeldInFlight = 0;
    }
    if (!m_Batch->runs.empty())
        waiting.push_back(takeBatch());
    // Senders may have queued them out of order; in file order a failure
    // leaves everything in front of it written.
    std::sort(waiting.begin(), waiting.end(),
              [](const std::unique_ptr<HeldBatch>& a, const std::unique_ptr<HeldBatch>& b) {
                  return a->offset < b->offset;
              });
    // A failure throws here: flush then writes on in order from the first
    // run not released.
    for (const std::unique_ptr<HeldBatch>& batch : waiting)
        writeBatch(*batch);
}

void BinaryFileSink::writeAt(iovec* pending, size_t left, uint64_t offset, uint64_t bytes)
{
    const uint64_t start = offset;
    const uint64_t end = offset + bytes;
    while (left != 0) {
        const ssize_t done =
            ::pwritev(m_File.get(), pending, static_cast<int>(left), static_cast<off_t>(offset));
        if (done < 0) {
            if (errno == EINTR)
                continue;
            const int error = errno;
            {
                std::lock_guard<std::mutex> guard(m_CutLock);
                if (!m_Failed.load() || start < m_Cut)
                    m_Cut = start;
                m_Failed.store(true);
            }
            cutBack();
            NERLIN_THROW("could not write to " << m_OutputName << ": " << reason(error));
        }
        offset += static_cast<uint64_t>(done);
        if (offset == end)
            break;
        // A short write (a signal): go on behind its last byte.
        skipWritten(pending, left, static_cast<size_t>(done));
    }
    // A write that ends after another one failed must not leave bytes
    // behind the hole.
    if (m_Failed.load())
        cutBack();
}

void BinaryFileSink::cutBack()
{
    if (!m_Failed.load())
        return;
    std::lock_guard<std::mutex> guard(m_CutLock);
    if (::ftruncate(m_File.get(), static_cast<off_t>(m_Cut)) != 0) {
    }
}

size_t BinaryFileSink::writeRun(PacketInfo* first, size_t count)
{
    if (m_Rotator)
        return writeRotating(first, count);
    forEachRecord(first, count, [this](const PacketInfo* record) { m_Writer->add(record); });
    m_Writer->finish();
    if (isPacketBuffered())
        m_Writer->writeStaged();
    return count;
}

size_t BinaryFileSink::writeRotating(PacketInfo* first, size_t count)
{
    Rotator& rotator = *m_Rotator;
    size_t written = 0;
    forEachRecord(first, count, [&](const PacketInfo* record) {
        if (rotator.ended())
            return;
        const PCAPPacketHeader* header = record->getPCAPHeader();
        const uint32_t seconds = header->getTimestamp().getSeconds();
        const size_t size = sizeof(PCAPPacketHeader) + header->getCapturedLength();
        rotator.placeRecord(seconds);
        switch (rotator.step(seconds, size, m_File.isOpen())) {
        case Rotator::Step::Open:
            rotator.startInterval(seconds);
            openFile(rotator.nextName(true), true);
            rotator.opened();
            break;
        case Rotator::Step::NextInterval:
            // What the writer holds goes into the file it belongs to.
            m_Writer->finish();
            closeFile();
            rotator.startInterval(seconds);
            openFile(rotator.nextName(true), true);
            rotator.opened();
            break;
        case Rotator::Step::NextSize: {
            m_Writer->finish();
            closeFile();
            rotator.nextNumber();
            const std::string name = rotator.nextName(true);
            rotator.awaitCommandOn(name);
            openFile(name, true);
            rotator.opened();
            break;
        }
        case Rotator::Step::Limit: {
            // As tcpdump, the last file is not handed to the command: it is
            // closed with the run. The records passed over are reported
            // against the file they were due to go to.
            rotator.startInterval(seconds);
            const std::string refused = rotator.nextName(false);
            {
                std::lock_guard<std::mutex> guard(m_NameLock);
                m_RefusedName = refused;
            }
            rotator.end();
            std::cerr << ("nerlin: maximum file limit reached: " +
                          std::to_string(rotator.rotation().fileCount) + "\n")
                      << std::flush;
            if (rotator.rotation().onLimit)
                rotator.rotation().onLimit();
            return;
        }
        case Rotator::Step::Write:
            break;
        }
        m_Writer->add(record);
        rotator.added(size);
        ++written;
    });
    m_Writer->finish();
    if (isPacketBuffered())
        m_Writer->writeStaged();
    return written;
}
} // namespace Nerlin
