#include <nerlin/exception.hpp>
#include <nerlin/held-file.hpp>

#include <cerrno>
#include <cstring>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Nerlin
{
namespace
{
/// A lock of the whole file on its open file description.
struct flock wholeFile(short type)
{
    struct flock lock;
    std::memset(&lock, 0, sizeof lock);
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return lock;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/// The id at the start of the file: digits ended by a newline; -1 when
/// there is none (yet).
pid_t readId(int fd)
{
    char text[32];
    const ssize_t size = ::pread(fd, text, sizeof text - 1, 0);
    if (size <= 0)
        return -1;
    pid_t id = 0;
    for (ssize_t i = 0; i < size; ++i) {
        if (text[i] == '\n')
            return i > 0 && id > 0 ? id : -1;
        if (text[i] < '0' || text[i] > '9' || id > 100000000)
            return -1;
        id = id * 10 + (text[i] - '0');
    }
    return -1;
}

/// The holder's id, read from a file whose lock another process holds. It
/// takes the lock before it writes its id: for a moment the file may not
/// say yet, and is read again for a little while.
pid_t readHolder(int fd)
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        const pid_t id = readId(fd);
        if (id > 0)
            return id;
        const struct timespec pause = {0, 5 * 1000 * 1000};
        ::nanosleep(&pause, nullptr);
    }
    return -1;
}

/// Whether another open file description locks `fd`'s file.
bool lockedElsewhere(int fd)
{
    struct flock lock = wholeFile(F_WRLCK);
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}
} // namespace

HeldFile::~HeldFile()
{
    release();
}

pid_t HeldFile::take(const std::string& path, const std::string& failure)
{
    NERLIN_CHECK(!m_File.isOpen());
    // A file taken over in the moment another process removes it is locked
    // but no longer there: open it again, a few times at most.
    for (int attempt = 0; attempt < 10; ++attempt) {
        FileDescriptor file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY, 0644));
        if (!file.isOpen()) {
            const int error = errno;
            NERLIN_THROW(failure << ": " << std::strerror(error));
        }
        struct stat opened;
        if (::fstat(file.get(), &opened) != 0) {
            const int error = errno;
            NERLIN_THROW(failure << ": " << std::strerror(error));
        }
        if (!S_ISREG(opened.st_mode))
            NERLIN_THROW(failure << ": it is not a regular file");
        struct flock lock = wholeFile(F_WRLCK);
        if (::fcntl(file.get(), F_OFD_SETLK, &lock) != 0) {
            const int error = errno;
            if (error == EAGAIN || error == EACCES)
                return readHolder(file.get());
            NERLIN_THROW(failure << ": " << std::strerror(error));
        }
        struct stat named;
        if (::stat(path.c_str(), &named) != 0 || !sameFile(named, opened))
            continue;
        m_File = std::move(file);
        m_Path = path;
        m_Failure = failure;
        try {
            writeId();
        } catch (...) {
            release();
            throw;
        }
        return 0;
    }
    NERLIN_THROW(failure << ": it is being replaced all the time");
}

pid_t HeldFile::holder(const std::string& path)
{
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file.isOpen())
        return 0;
    if (!lockedElsewhere(file.get()))
        return 0;
    return readHolder(file.get());
}

void HeldFile::rewrite()
{
    if (m_File.isOpen())
        writeId();
}

void HeldFile::writeId()
{
    // The new id over the old one, then the rest cut off: a reader sees the
    // one or the other, never an empty file (but the one just created).
    const std::string text = std::to_string(::getpid()) + "\n";
    ssize_t written;
    do {
        written = ::pwrite(m_File.get(), text.data(), text.size(), 0);
    } while (written < 0 && errno == EINTR);
    if (written != static_cast<ssize_t>(text.size())) {
        // A short write of a few bytes: the file system is full.
        const int error = written < 0 ? errno : ENOSPC;
        NERLIN_THROW(m_Failure << ": " << std::strerror(error));
    }
    if (::ftruncate(m_File.get(), static_cast<off_t>(text.size())) != 0) {
        const int error = errno;
        NERLIN_THROW(m_Failure << ": " << std::strerror(error));
    }
    m_Written = text;
}

bool HeldFile::release()
{
    if (!m_File.isOpen())
        return true;
    bool removed = true;
    int error = 0;
    // Still what was written into it: it names this holder. Removed before
    // the lock ends, so that no process takes it over in between; emptied
    // where it cannot be removed.
    char text[32];
    const ssize_t size = ::pread(m_File.get(), text, sizeof text, 0);
    if (!m_Written.empty() && size >= 0 &&
        std::string(text, static_cast<size_t>(size)) == m_Written) {
        struct stat named;
        struct stat held;
        const bool found = ::stat(m_Path.c_str(), &named) == 0;
        error = found ? 0 : errno;
        if (found && ::fstat(m_File.get(), &held) == 0 && sameFile(named, held)) {
            if (::unlink(m_Path.c_str()) != 0)
                error = errno;
        } else if (found || error == ENOENT) {
            // Another file by that name now, or none: not this holder's.
            error = 0;
        }
        if (error != 0) {
            removed = false;
            if (::ftruncate(m_File.get(), 0) != 0) {
            }
        }
    }
    m_File.reset();
    m_Written.clear();
    errno = error;
    return removed;
}
} // namespace Nerlin
