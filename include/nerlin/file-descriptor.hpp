#ifndef NERLIN_FILE_DESCRIPTOR_HPP
#define NERLIN_FILE_DESCRIPTOR_HPP

#include <cerrno>
#include <unistd.h>

namespace Nerlin
{
/// The one owner of an open file descriptor (a file, socket, pipe end or
/// eventfd): closes it when destroyed, so that no path, an exception
/// included, can leak it. Move-only; -1 means none. Not thread-safe: one
/// owner at a time, like the descriptor itself.
class FileDescriptor
{
public:
    FileDescriptor() noexcept = default;
    explicit FileDescriptor(int fd) noexcept : m_Fd(fd) {}
    ~FileDescriptor() { reset(); }

    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor(FileDescriptor&& other) noexcept : m_Fd(other.release()) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }

    int get() const noexcept { return m_Fd; }
    bool isOpen() const noexcept { return m_Fd >= 0; }

    /// Gives the descriptor up without closing it.
    int release() noexcept
    {
        const int fd = m_Fd;
        m_Fd = -1;
        return fd;
    }

    /// Closes the descriptor held (errors are not reported: use close()
    /// where they matter) and takes `fd`.
    void reset(int fd = -1) noexcept
    {
        if (m_Fd >= 0 && m_Fd != fd) {
            const int saved = errno;
            ::close(m_Fd);
            errno = saved;
        }
        m_Fd = fd;
    }

    /// Closes the descriptor and reports as close(2) does: 0, or -1 with
    /// errno set (a capture file whose last data the kernel could not
    /// write). The descriptor is gone either way.
    int close() noexcept
    {
        if (m_Fd < 0)
            return 0;
        const int fd = release();
        return ::close(fd);
    }

private:
    int m_Fd = -1;
};
} // namespace Nerlin

#endif
