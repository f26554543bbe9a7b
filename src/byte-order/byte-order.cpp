// The network-byte-order field instances the library provides.

#include <nerlin/byte-order.hpp>
#include <nerlin/packet-headers.hpp>

namespace Nerlin
{
// Each line compiles all the template's members defined at this point, used or not, so a member
// added there must also be valid for bool and the floating-point types.
template class NetworkByteOrder<uint8_t>;
template class NetworkByteOrder<uint16_t>;
template class NetworkByteOrder<uint32_t>;
template class NetworkByteOrder<uint64_t>;
template class NetworkByteOrder<bool>;
template class NetworkByteOrder<float>;
template class NetworkByteOrder<double>;

// These must be types distinct from those above: an alias of uint16_t, say, would instantiate the
// same class twice, which is an error.
template class NetworkByteOrder<EtherType>;
template class NetworkByteOrder<ProtocolType>;
template class NetworkByteOrder<ARPHardwareType>;
template class NetworkByteOrder<ARPOpcode>;
template class NetworkByteOrder<ICMPv6MessageType>;
template class NetworkByteOrder<NDPOption>;
template class NetworkByteOrder<DHCPOptionTag>;
template class NetworkByteOrder<DHCPv6OptionCode>;
} // namespace Nerlin
