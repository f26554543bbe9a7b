#!/bin/bash
# Installs what is missing, builds nerlin and decapsulates the bundled ERSPAN
# sample to text summaries, then to a capture file read back by tcpdump.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/build.sh" release >/dev/null
nerlin="$root/build/release/bin/nerlin"
echo "\$ nerlin -r samples/erspan-ipv4.pcap --erspan"
"$nerlin" -r "$root/samples/erspan-ipv4.pcap" --erspan
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT
echo
echo "\$ nerlin -r samples/erspan-ipv4.pcap --erspan -w mirrored.pcap && tcpdump -r mirrored.pcap -e -nn -c 5"
"$nerlin" -r "$root/samples/erspan-ipv4.pcap" --erspan -w "$out/mirrored.pcap"
tcpdump -r "$out/mirrored.pcap" -e -nn -c 5 2>/dev/null
