/*
 * Supplies option names as constexpr character arrays, which have internal linkage, so several
 * source files can include the header without a separate definition.
 */
#ifndef NERLIN_OPTION_NAMES_HPP
#define NERLIN_OPTION_NAMES_HPP

// The long names of the program's options, spelled once: the option table
// registers them, and the run's options (run-options.cpp) are read from the
// parsed command line by these constants.

namespace Nerlin
{
namespace Options
{
constexpr char DisableMemoryLocking[] = "disable-memory-locking";
constexpr char LoadPlugins[] = "load-plugins";
constexpr char DisableVLANTag[] = "disable-vlan-tag";
constexpr char HPERMServer[] = "hp-erm-server";
constexpr char ThreadPinning[] = "thread-pinning";
constexpr char CaptureMode[] = "capture-mode";
constexpr char WorkerThreads[] = "worker-threads";
// Counts only for a named device: initSource opens a single handle for a file or the default
// device.
constexpr char CaptureThreads[] = "capture-threads";
constexpr char ReceiveThreads[] = "receive-threads";
// In initDestinationHost the receivers are still created, but the setup returns before a processor
// or output is attached.
constexpr char Dummy[] = "dummy";
// Set on the capture source itself, so it judges packets before decapsulation; inner-filter runs
// behind the processors and sees the frames as they are written.
constexpr char Expression[] = "expression";
constexpr char TAPDevice[] = "tap-device";
constexpr char TAPDevAddr[] = "tap-dev-addr";
constexpr char TAPPersist[] = "tap-persist";
constexpr char ReadBinary[] = "read-binary";
constexpr char WriteText[] = "write-text";
constexpr char WriteBinary[] = "write-binary";
constexpr char FileFormat[] = "file-format";
constexpr char FileSize[] = "file-size";
constexpr char RotateSeconds[] = "rotate-seconds";
constexpr char FileCount[] = "file-count";
constexpr char PostRotate[] = "post-rotate";
constexpr char PidFile[] = "pid-file";
constexpr char DiscardPackets[] = "discard-packets";
constexpr char Inject[] = "inject";
constexpr char Interface[] = "interface";
constexpr char BufferSize[] = "buffer-size";
constexpr char Snaplen[] = "snaplen";
constexpr char TimeStampPrecision[] = "time-stamp-precision";
constexpr char HPERM[] = "hp-erm";
constexpr char ERSPAN[] = "erspan";
// parseDecapList names this option in its errors through a default argument that spells out
// "--decap", so a change of the name has to be made there too.
constexpr char Decap[] = "decap";
constexpr char InnerFilter[] = "inner-filter";
constexpr char Sessions[] = "sessions";
constexpr char Top[] = "top";
constexpr char NoReassembly[] = "no-reassembly";
constexpr char Listen[] = "listen";
constexpr char NoProgress[] = "no-progress";
constexpr char PacketBuffered[] = "packet-buffered";
constexpr char Daemonize[] = "daemonize";
constexpr char RelinquishPrivileges[] = "relinquish-privileges";
constexpr char Timeout[] = "timeout";
constexpr char BurstSize[] = "burst-size";
constexpr char Help[] = "help";
constexpr char Version[] = "version";
} // namespace Options
} // namespace Nerlin

#endif
