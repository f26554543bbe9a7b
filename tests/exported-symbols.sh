#!/bin/sh
# Compares the symbols a build of libnerlin_core exports with the checked
# list cmake/nerlin_core.symbols: one "TYPE NAME" a line, TYPE nm's letter,
# NAME demangled, sorted.
#   tests/exported-symbols.sh LIBRARY LIST [all|strong]   compare; 1 on a difference
#   tests/exported-symbols.sh LIBRARY LIST --write        write LIBRARY's list to LIST
# Weak code (W: the library's copies of inline functions and template
# instances) is never listed: every program and plug-in compiles its own, and
# which of them the library keeps is the optimizer's choice. "all" (the
# release build, which writes the list) compares everything else: functions,
# static data, vtables and type information, and the Boost state the version
# script exports on purpose. "strong" (the unoptimized sanitizer builds)
# compares the symbols that the library alone defines (types other than V and
# u) on both sides: at -O0 more vague-linkage data is odr-used and kept, such
# as constexpr static members and function-local statics.
set -eu
library="$1"
list="$2"
mode="${3:-all}"
exported() {
    nm -D --defined-only -C "$library" |
        sed -n -E 's/^[0-9a-f]+ ([A-VX-Za-z]) (.*)$/\1 \2/p' | LC_ALL=C sort -u
}
compared() {
    if [ "$mode" = strong ]; then
        grep -v -E '^[Vu] ' || true
    else
        cat
    fi
}
case "$mode" in
--write)
    exported >"$list"
    exit 0
    ;;
all | strong) ;;
*)
    echo "exported-symbols.sh: unknown mode '$mode' (all, strong or --write)" >&2
    exit 2
    ;;
esac
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
compared <"$list" >"$work/expected"
exported | compared >"$work/actual"
if ! diff -u "$work/expected" "$work/actual" >"$work/diff"; then
    echo "libnerlin_core exports other symbols than $list (+ new, - gone):"
    sed 1,2d "$work/diff"
    echo "If that is intended, write the list again from the release build with"
    echo "  tests/exported-symbols.sh build/release/lib/libnerlin_core.so $list --write"
    echo "and raise NERLIN_PLUGIN_INTERFACE_VERSION if a built plug-in would not survive it."
    exit 1
fi
