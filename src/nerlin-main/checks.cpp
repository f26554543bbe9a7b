// The checks of a run's options that can be made before anything is
// written: a run that cannot go on must fail before it has created or
// truncated an output.

#include "application.hpp"
#include "privileges.hpp"
#include "run-options.hpp"

#include <nerlin/common-buffer.hpp>
#include <nerlin/exception.hpp>
#include <nerlin/filter-processor.hpp>
#include <nerlin/link-types.hpp>
#include <nerlin/pcap-data-source.hpp>

#include <boost/filesystem/operations.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include <sys/stat.h>
#include <unistd.h>

namespace Nerlin
{
namespace
{
/// The regular file behind a path, or behind the descriptor `standard` for
/// "-"; false for anything else (a terminal, a pipe, a path not there yet).
bool regularFile(const std::string& path, int standard, struct stat& status)
{
    const int result = path == "-" ? fstat(standard, &status) : stat(path.c_str(), &status);
    return result == 0 && S_ISREG(status.st_mode);
}

/// Refuses an output that is the very file being read: opening it for
/// writing would truncate the input before a record of it was read.
void refuseOutputOntoInput(const RunOptions& options, const std::optional<std::string>& output)
{
    if (!options.readBinary || !output)
        return;
    struct stat inputStatus;
    struct stat outputStatus;
    const std::string& path = *output;
    if (!regularFile(*options.readBinary, STDIN_FILENO, inputStatus) ||
        !regularFile(path, STDOUT_FILENO, outputStatus))
        return;
    if (inputStatus.st_dev == outputStatus.st_dev && inputStatus.st_ino == outputStatus.st_ino)
        NERLIN_THROW("could not write to " << (path == "-" ? "standard output" : path)
                                           << ": it is the input file");
}

/// Refuses a capture file and text summaries into the same file or both
/// onto standard output: their bytes would be mixed into neither.
void refuseSharedOutput(const RunOptions& options)
{
    if (!options.writeBinary || !options.writeText)
        return;
    const std::string& capture = *options.writeBinary;
    const std::string& text = *options.writeText;
    if (capture == "-" || text == "-") {
        if (capture == text)
            NERLIN_THROW("-w - and -o - cannot both write to standard output");
        return;
    }
    struct stat captureStatus;
    struct stat textStatus;
    const bool same =
        stat(capture.c_str(), &captureStatus) == 0 && stat(text.c_str(), &textStatus) == 0
            ? captureStatus.st_dev == textStatus.st_dev && captureStatus.st_ino == textStatus.st_ino
            : boost::filesystem::absolute(capture).lexically_normal() ==
                  boost::filesystem::absolute(text).lexically_normal();
    if (same)
        NERLIN_THROW("could not write to " << text << ": -w writes the capture file there");
}

/// A regular file that someone may execute; false with `error` set
/// otherwise.
bool executableFile(const std::string& path, int& error)
{
    struct stat status;
    if (stat(path.c_str(), &status) != 0) {
        error = errno;
        return false;
    }
    if (!S_ISREG(status.st_mode)) {
        error = S_ISDIR(status.st_mode) ? EISDIR : EACCES;
        return false;
    }
    if (access(path.c_str(), X_OK) != 0) {
        error = errno;
        return false;
    }
    return true;
}

/// `path` made absolute against the working directory.
std::string absolutePath(const std::string& path)
{
    return boost::filesystem::absolute(path).string();
}

/// The directory in which the rotation of -w `path` creates its files, as
/// an absolute path; empty when the pattern's conversions choose it.
std::string rotationDirectory(const std::string& path, bool expanded)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return boost::filesystem::current_path().string();
    const std::string directory = slash == 0 ? "/" : path.substr(0, slash);
    if (expanded && directory.find('%') != std::string::npos)
        return std::string();
    return absolutePath(directory);
}

/// Whether `path` and `other` (the descriptor `standard` for "-") name one
/// file: the same file on disk, or, where `path` is not there yet, the
/// same name in the same directory.
bool sameFile(const std::string& path, const std::string& other, int standard)
{
    struct stat first;
    struct stat second;
    const bool otherThere =
        other == "-" ? fstat(standard, &second) == 0 : stat(other.c_str(), &second) == 0;
    if (stat(path.c_str(), &first) == 0)
        return otherThere && first.st_dev == second.st_dev && first.st_ino == second.st_ino;
    if (other == "-")
        return false;
    // Neither is there (the one is not): compared as a name in a directory.
    const boost::filesystem::path a = boost::filesystem::absolute(path);
    const boost::filesystem::path b = boost::filesystem::absolute(other);
    if (a.filename() != b.filename())
        return false;
    struct stat directoryA;
    struct stat directoryB;
    if (stat(a.parent_path().c_str(), &directoryA) == 0 &&
        stat(b.parent_path().c_str(), &directoryB) == 0)
        return directoryA.st_dev == directoryB.st_dev && directoryA.st_ino == directoryB.st_ino;
    return a.lexically_normal() == b.lexically_normal();
}

constexpr size_t HighestFileCount = 1000000;
/// A file header and one record header.
constexpr size_t LowestFileSize = 40;

/// -C, -G, -W, --post-rotate and --pid-file alone: they cut a capture file
/// on disk, so they need one.
void checkRotationOptions(const RunOptions& options)
{
    const bool toFile = options.writeBinary && *options.writeBinary != "-";
    const std::pair<bool, const char*> cutting[] = {
        {options.fileSize.has_value(), "-C"},
        {options.rotateSeconds.has_value(), "-G"},
        {options.fileCount.has_value(), "-W"},
        {options.postRotate.has_value(), "--post-rotate"},
    };
    for (const auto& option : cutting)
        if (option.first && !toFile)
            NERLIN_THROW(option.second << " needs -w with a file name");
    if (options.fileFormat && !options.writeBinary)
        NERLIN_THROW("-F needs -w");
    const bool rotates = options.rotates();
    if (options.fileCount && !rotates)
        NERLIN_THROW("-W needs -C or -G");
    if (options.postRotate && !rotates)
        NERLIN_THROW("--post-rotate needs -C or -G");
    if (options.postRotate && options.postRotate->empty())
        NERLIN_THROW("--post-rotate needs a command");
    // Found now, not at the first closed file, hours into the capture.
    if (options.postRotate)
        NerlinApplication::findPostRotateProgram(*options.postRotate);

    if (options.fileSize) {
        const size_t size = *options.fileSize;
        if (size < LowestFileSize)
            NERLIN_THROW("-C must be at least " << LowestFileSize
                                                << "B (a file header and a packet header), not "
                                                << size << "B");
    }
    if (options.rotateSeconds) {
        const size_t seconds = *options.rotateSeconds;
        if (seconds < 1 || seconds > std::numeric_limits<uint32_t>::max())
            NERLIN_THROW("-G must be between 1 and " << std::numeric_limits<uint32_t>::max()
                                                     << " seconds, not " << seconds);
    }
    if (options.fileCount) {
        const size_t count = *options.fileCount;
        if (count < 1 || count > HighestFileCount)
            NERLIN_THROW("-W must be between 1 and " << HighestFileCount << ", not " << count);
    }
    if (options.pidFile && options.pidFile->empty())
        NERLIN_THROW("--pid-file needs a path");
}
} // namespace

std::string NerlinApplication::findPostRotateProgram(const std::string& command)
{
    int error = 0;
    if (command.find('/') != std::string::npos) {
        if (!executableFile(command, error))
            NERLIN_THROW("--post-rotate " << command << " is not an executable file: "
                                          << std::strerror(error));
        return absolutePath(command);
    }
    // As execvp: an unset PATH is the system's default, an empty entry the
    // working directory.
    const char* variable = std::getenv("PATH");
    const std::string path = variable ? variable : "/bin:/usr/bin";
    for (size_t start = 0;;) {
        const size_t end = std::min(path.find(':', start), path.size());
        const std::string directory = path.substr(start, end - start);
        const std::string candidate = (directory.empty() ? "." : directory) + "/" + command;
        if (executableFile(candidate, error))
            return absolutePath(candidate);
        if (end == path.size())
            break;
        start = end + 1;
    }
    NERLIN_THROW("--post-rotate " << command << ": no executable of that name in PATH");
}

void NerlinApplication::checkOptions(const RunOptions& options)
{
    if (options.user) {
        checkUnprivilegedUser(*options.user);
        // The interrupt's CPU mask is written back at the end of the run,
        // which takes the privileges given up by then (checked before the
        // thread options look the interrupt up).
        if (options.threadPinning == "irq-different")
            NERLIN_THROW("--thread-pinning irq-different cannot be combined with -Z: the "
                         << "interrupt's CPUs could not be restored without privileges");
    }

    checkThreadOptions(options);
    checkDaemonOptions(options);
    checkTopOptions(options);

    // The receivers stamp each datagram themselves, in microseconds.
    if (options.timestampPrecision && options.receives())
        NERLIN_THROW("--time-stamp-precision needs a capture through libpcap (-i or -r)");

    // Compiled here, before anything is opened, and only here: the program
    // serves the filter's stage once the source is open (a long expression
    // takes long to compile).
    if (options.innerFilter)
        m_InnerFilter =
            FilterProcessor::compile(*options.innerFilter, static_cast<int>(options.snapshot));

    checkRotationOptions(options);
    checkPidFile(options);

    // -Z: the files after the first of a rotation are created, and the
    // command run, by the user, after the drop. A directory that the
    // pattern's conversions choose is met only with its first file.
    if (options.user && options.rotates()) {
        std::vector<AccessAfterDrop> needs;
        const std::string directory =
            rotationDirectory(*options.writeBinary, options.rotateSeconds.has_value());
        if (!directory.empty())
            needs.push_back({directory, true});
        if (options.postRotate)
            needs.push_back({findPostRotateProgram(*options.postRotate), false});
        checkAccessAfterDrop(checkUnprivilegedUser(*options.user), needs);
    }

    if (options.tapPersist && !options.tapDevice)
        NERLIN_THROW("you must specify that you want to initialize a TAP device");
}

void NerlinApplication::checkPidFile(const RunOptions& options)
{
    if (!options.pidFile)
        return;
    const std::string& path = *options.pidFile;
    const auto refuse = [&path](const std::string& what) {
        NERLIN_THROW("could not write the pid file " << path << ": it is " << what);
    };
    if (options.readBinary && sameFile(path, *options.readBinary, STDIN_FILENO))
        refuse("the input file");
    for (const std::optional<std::string>* option : {&options.writeBinary, &options.writeText}) {
        if (!*option)
            continue;
        const std::string& output = **option;
        const FileRotation rotation = options.fileRotation();
        if (option == &options.writeBinary && rotation.rotates()) {
            if (RotationNames(output, rotation).canProduce(path))
                refuse("a name of the files of " + output);
        } else if (sameFile(path, output, STDOUT_FILENO)) {
            refuse("the output file");
        }
    }
    if (sameFile(path, DaemonLog, -1))
        refuse("the daemon log");
}

void NerlinApplication::checkOutputs(const RunOptions& options)
{
    refuseOutputOntoInput(options, options.writeBinary);
    refuseOutputOntoInput(options, options.writeText);
    refuseSharedOutput(options);

    // Records are cut to the snapshot length, and a file input waits for
    // room instead of dropping: a ring that cannot hold one record of that
    // length would lose records while reporting none lost. A file's header
    // may claim any length; no record is ever longer than libpcap's limit
    // for the link type.
    const size_t capacity = m_Source->getBuffer().capacity();
    const size_t snapshot =
        std::min<size_t>(static_cast<size_t>(std::max(m_Source->getSnapshot(), 0)),
                         MaximumSnapshotLength(m_Source->getLinkType()));
    // A packet stored behind a synthetic Ethernet header grows by it.
    const auto* capture = dynamic_cast<const PCAPDataSource*>(m_Source.get());
    const size_t record =
        sizeof(PacketInfo) + snapshot + (capture ? capture->getRecordGrowth() : 0);
    if (capacity < record)
        NERLIN_THROW("a buffer of " << capacity << " bytes cannot hold a packet of the snapshot "
                                    << "length of " << snapshot
                                    << " bytes: the buffer must be at least " << record
                                    << " bytes");

    // The HP ERM receiver's payloads become Ethernet frames in its processor.
    const int linkType = m_Source->getLinkType();
    const bool ethernet = linkType == LinkTypeEthernet || linkType == LinkTypeHPERMRaw;
    if (!ethernet && options.tapDevice)
        NERLIN_THROW("a TAP device takes Ethernet frames, but the input's link type is "
                     << m_Source->getLinkTypeName());
    if (!ethernet && options.inject)
        NERLIN_THROW("injection takes Ethernet frames, but the input's link type is "
                     << m_Source->getLinkTypeName());
}
} // namespace Nerlin
