#ifndef NERLIN_FILE_ROTATION_HPP
#define NERLIN_FILE_ROTATION_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace Nerlin
{
/// A file on disk by its device and inode, whatever the path it is named by.
struct FileIdentity
{
    dev_t device;
    ino_t inode;
};

/// The name under which a rotation writes the `repeat`th file (1 on) whose
/// name repeats one that the same run has already written (the clock went
/// back, or the pattern has no field that changes from one interval to the
/// next): NAME.1, NAME.2, ... A run never overwrites a file it has closed,
/// except the oldest files of a -C/-W ring, which it overwrites by design.
std::string repeatedFileName(const std::string& name, size_t repeat);

/// The name in front of a suffix of repeatedFileName, and the suffix's
/// number; unset when `name` has no such suffix.
std::optional<std::pair<std::string, size_t>> splitRepeatedFileName(const std::string& name);

/// How a capture file on disk is cut into several, as tcpdump's -C, -G, -W
/// and -z do. With neither a size nor an interval there is one file.
struct FileRotation
{
    /// A file is closed before a record would make it larger than this
    /// (file header included); 0: no limit. A record that is larger alone
    /// still goes into a file of its own.
    size_t maxFileBytes = 0;
    /// A new file once a record's time is this many seconds past the time
    /// of the file's first record; 0: never. The path is then a strftime
    /// pattern, expanded in local time for the first record's time, and
    /// the first file is created with the first record (see openAtStart).
    uint32_t seconds = 0;
    /// With maxFileBytes: at most this many files, the oldest overwritten
    /// (names numbered from 0, zero-padded). With seconds alone: the run
    /// ends once this many files are written. 0: no limit.
    size_t fileCount = 0;
    /// Run with a closed file's path as its only argument, without a shell
    /// and without waiting for it; empty: nothing is run. A -C/-W ring
    /// waits for the command on a file to end before it writes that file
    /// again.
    std::string postRotate;
    /// Called, by the writing thread, when the file count of an interval
    /// rotation is reached; the records behind it are passed over.
    std::function<void()> onLimit;
    /// With seconds: the first file is opened at construction (before a
    /// drop of privileges, as tcpdump opens it), named after the time then,
    /// and its interval starts then, or with the first record when that
    /// record's time is not within it.
    bool openAtStart = false;
    /// The capture file being read, which no file of the rotation may
    /// overwrite: a series converted back into itself names it. Unset: none.
    std::optional<FileIdentity> input;

    bool rotates() const { return maxFileBytes != 0 || seconds != 0; }
};

/// The names of the files of a rotation, in one place: the name each file
/// gets, whether a path can be the name of one of them, and the lock that
/// keeps a second nerlin off them.
class RotationNames
{
public:
    /// `pattern` as -w gives it.
    RotationNames(std::string pattern, const FileRotation& rotation);

    /// The name of the file of the interval starting at `intervalStart` (a
    /// strftime expansion of the pattern in local time, with an interval),
    /// numbered `number` (with a size limit, as tcpdump numbers them: none
    /// for the first without -W, zero-padded to the digits of the highest
    /// number with it). Throws Exception when the time or the name is out of
    /// range.
    std::string name(uint32_t intervalStart, size_t number) const;

    /// Whether some file of the rotation, of any time and number, would be
    /// the file `path` names (compared in the same directory, whatever path
    /// names it). Errs on the side of yes where a conversion's text is not
    /// known (a locale's day names).
    bool canProduce(const std::string& path) const;

    /// The file whose lock a run holds while it writes the files of
    /// `pattern`: ".PATTERN.nerlin-lock" beside them (for a pattern whose
    /// directories are expanded too, in the last directory that is not).
    static std::string lockPath(const std::string& pattern);

    /// The patterns, `path` first, whose rotation can name a file `path`
    /// after the pattern itself: a number at its end can be the number of a
    /// file, a suffix of repeatedFileName that of a repeated name.
    static std::vector<std::string> patternsNaming(const std::string& path);

private:
    std::string m_Pattern;
    bool m_Expanded;
    bool m_Numbered;
    size_t m_Width;
    bool m_WidthExact;
};

} // namespace Nerlin

#endif
