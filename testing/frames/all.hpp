#ifndef NERLIN_FRAMES_ALL_HPP
#define NERLIN_FRAMES_ALL_HPP

// Every builder of the frame library.

#include "checksum.hpp"
#include "erspan.hpp"
#include "ethernet-ip.hpp"
#include "fragment.hpp"
#include "frame-bytes.hpp"
#include "geneve.hpp"
#include "gre.hpp"
#include "gre-teb.hpp"
#include "hp-erm.hpp"
#include "outer-stack.hpp"
#include "transport.hpp"
#include "vxlan.hpp"

#endif
