#ifndef NERLIN_FILE_ROTATION_PRIVATE_HPP
#define NERLIN_FILE_ROTATION_PRIVATE_HPP

// The rotation policy of the capture-file sink: which file a record goes to,
// the names of the files, and the command run on each closed one. Private to
// the library; FileRotation and RotationNames are in nerlin/file-rotation.hpp.

#include <nerlin/file-descriptor.hpp>
#include <nerlin/file-rotation.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <sys/types.h>

namespace Nerlin
{
/// Refuses `path` (throws Exception) when a rotation that another nerlin
/// writes can name it.
void refuseOthersRotation(const std::string& path);

/// Throws: `path` is a file of the rotation of `pattern`, which the nerlin
/// of id `other` writes (-1: unknown).
[[noreturn]] void refuseRotation(const std::string& path, const std::string& pattern,
                                 pid_t other);

/// The state of a rotating file sink: which file is open and when the next
/// one is due. The head holder only, like the output.
class Rotator
{
public:
    Rotator(const std::string& pattern, FileRotation rotation);

    /// The name of the file to open next as the pattern gives it (see
    /// RotationNames::name).
    std::string patternName() const { return m_Names.name(m_IntervalStart, m_Number); }

    /// The name the next file is written under: patternName, unless this
    /// run has written a file of that name already; then the first of
    /// repeatedFileName's names that the run has not used. The ring of
    /// -C/-W alone overwrites its oldest file by design. With `claim` the name
    /// counts as used from now on, and the first repeat is warned about.
    std::string nextName(bool claim);

    /// The ring of -C with -W alone, whose names come round again.
    bool ring() const
    {
        return m_Rotation.maxFileBytes != 0 && m_Rotation.fileCount != 0 &&
               m_Rotation.seconds == 0;
    }

    /// The file `path` has been closed: hands it to the post-rotation
    /// command, if there is one, without waiting for it. A ring remembers
    /// the command until it ends (awaitCommandOn).
    void closed(const std::string& path);

    /// Before the ring writes `path` again: the command on its last content
    /// must have ended, or it would read the new file as it is written.
    void awaitCommandOn(const std::string& path);

    const FileRotation& rotation() const { return m_Rotation; }

    /// Where the record goes, given its time and size, and the file's state.
    enum class Step { Open, Write, NextInterval, NextSize, Limit };
    Step step(uint32_t seconds, size_t size, bool open) const;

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
    /// A file of the rotation has been opened (its header counts).
    void opened();
    void added(size_t size) { m_FileBytes += size; }

    /// Once the file count has ended the run nothing more is written.
    bool ended() const { return m_Ended; }
    void end() { m_Ended = true; }

private:
    /// A ring's file `path` has been handed to the command, which holds
    /// `ended` until it ends.
    void commandStarted(const std::string& path, FileDescriptor ended);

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
} // namespace Nerlin

#endif
