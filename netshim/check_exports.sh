#!/bin/sh
# Checks that libnetshim.so exports, of the platform layer it carries, exactly the functions that
# win32.h marks W32_API. Usage: check_exports.sh <libnetshim.so> <win32.h>
set -eu
lib=$1
header=$2
marked=$(sed -n 's/^W32_API [^(]*[ *]\([A-Za-z_][A-Za-z0-9_]*\)(.*/\1/p' "$header" | sort)
exported=$(nm -D --defined-only "$lib" | awk '$2 == "T" && $3 !~ /^nshm_/ { print $3 }' | sort)
if [ -z "$marked" ]; then
    echo "no function of $header is marked W32_API" >&2
    exit 1
fi
if [ "$marked" != "$exported" ]; then
    echo "win32.h marks and libnetshim.so exports different functions of the layer" >&2
    echo "marked:   $(echo $marked)" >&2
    echo "exported: $(echo $exported)" >&2
    exit 1
fi
echo "$(printf '%s\n' "$marked" | wc -l) functions of the layer marked and exported alike"
