#ifndef NERLIN_SOURCE_STOP_AWARE_STREAM_HPP
#define NERLIN_SOURCE_STOP_AWARE_STREAM_HPP

#include <nerlin/file-descriptor.hpp>
#include <nerlin/pcap.hpp>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <sys/types.h>

namespace Nerlin
{
/// The stream behind a pipe or FIFO input that libpcap reads through stdio:
/// its reads wait for data or for the stop event, whichever comes first, so
/// that a stop always ends a capture whose writer stalls. Bytes read from
/// the input before the stream existed are served first. Used by the
/// capture thread only.
class StopAwareStream
{
public:
    /// Room for the file header, read before the stream is opened.
    static constexpr size_t PREFIX_CAPACITY = sizeof(PCAPFileHeader);

    /// Reads `input` (owned); `stopEvent` stays the caller's. `prefixSize`
    /// bytes of `prefix`, at most PREFIX_CAPACITY, come first.
    StopAwareStream(FileDescriptor input, int stopEvent, const unsigned char* prefix,
                    size_t prefixSize);

    /// A stdio stream reading through `stream`, which it deletes when it is
    /// closed (the input with it); null with errno set on failure, the
    /// stream deleted then too.
    static FILE* open(std::unique_ptr<StopAwareStream> stream);

    /// A read found the end of the input (or the stop).
    bool ended() const { return m_Ended; }

private:
    static ssize_t read(void* cookie, char* buffer, size_t size);
    static int close(void* cookie);

    FileDescriptor m_Input;
    const int m_StopEvent;
    unsigned char m_Prefix[PREFIX_CAPACITY];
    size_t m_PrefixSize;
    size_t m_PrefixOffset;
    bool m_Ended;
};
} // namespace Nerlin

#endif
