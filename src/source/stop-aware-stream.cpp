/*
 * Connects stdio to a file descriptor through fopencookie. The object itself is the cookie, so
 * calls on the FILE land in the static read and close functions, and once open succeeds the object
 * lives until that FILE is closed.
 */
#include "stop-aware-stream.hpp"

#include "savefile-reader.hpp"

#include <algorithm>
#include <cstring>

namespace Nerlin
{
StopAwareStream::StopAwareStream(FileDescriptor input, int stopEvent,
                                 const unsigned char* prefix, size_t prefixSize)
    : m_Input(std::move(input)), m_StopEvent(stopEvent), m_Prefix(),
      m_PrefixSize(std::min(prefixSize, PREFIX_CAPACITY)), m_PrefixOffset(0), m_Ended(false)
{
    std::memcpy(m_Prefix, prefix, m_PrefixSize);
}

FILE* StopAwareStream::open(std::unique_ptr<StopAwareStream> stream)
{
    cookie_io_functions_t functions{};
    // No seek callback is set, so the stream can only be read front to back.
    functions.read = &StopAwareStream::read;
    functions.close = &StopAwareStream::close;
    FILE* file = fopencookie(stream.get(), "rb", functions);
    if (file)
        stream.release(); // closing the stream deletes it
    return file;
}

ssize_t StopAwareStream::read(void* cookie, char* buffer, size_t size)
{
    StopAwareStream* stream = static_cast<StopAwareStream*>(cookie);
    if (stream->m_PrefixOffset < stream->m_PrefixSize) {
        // One read never spans prefix and input: with 10 bytes left and 4096 asked for, 10 are
        // returned and the next call turns to the input.
        const size_t n = std::min(size, stream->m_PrefixSize - stream->m_PrefixOffset);
        std::memcpy(buffer, stream->m_Prefix + stream->m_PrefixOffset, n);
        stream->m_PrefixOffset += n;
        return static_cast<ssize_t>(n);
    }
    const ssize_t got =
        ReadCaptureInput(stream->m_Input.get(), stream->m_StopEvent, buffer, size);
    // A negative count goes to stdio as an error and leaves ended() unchanged.
    if (got == 0)
        stream->m_Ended = true;
    return got;
}

int StopAwareStream::close(void* cookie)
{
    StopAwareStream* stream = static_cast<StopAwareStream*>(cookie);
    // Taken before the delete, which destroys m_Input.
    const int result = stream->m_Input.close();
    delete stream;
    return result;
}
} // namespace Nerlin
