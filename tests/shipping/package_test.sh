#!/usr/bin/env bash
# Builds the robot's package from a finished armhf build tree, installs it into a scratch root
# and checks what lands there: files, modes, links, architecture, and the control data; then
# runs the installed tool in the bench (MP_BENCH: a native build's mp_bench) under qemu-user.
#   package_test.sh BUILD_DIR [MP_BENCH]
set -euo pipefail
build=$1
mp_bench=${2:-}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mp_package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

cpack --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1 ||
    { cat "$scratch/cpack.log" >&2; fail "cpack"; }
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb, got: ${debs[*]}"
deb=${debs[0]}
[[ $(basename "$deb") == mcu-probe_3.0.1_armhf.deb ]] || fail "package file name $(basename "$deb")"

[ "$(dpkg-deb -f "$deb" Package)" = mcu-probe ] || fail "Package field"
[ "$(dpkg-deb -f "$deb" Architecture)" = armhf ] || fail "Architecture field"
[ "$(dpkg-deb -f "$deb" Version)" = 3.0.1 ] || fail "Version field"
dpkg-deb -f "$deb" Depends | grep -q libasound2 || fail "Depends lacks libasound2"

# Debian's own checks: no error and no warning. Overrides live in the package, each with its
# reason beside it.
lintian --fail-on error,warning --no-tag-display-limit "$deb" >"$scratch/lintian.log" 2>&1 ||
    { cat "$scratch/lintian.log" >&2; fail "lintian"; }
! grep -q '^[EW]: ' "$scratch/lintian.log" || { cat "$scratch/lintian.log" >&2; fail "lintian"; }
# The library is announced to dpkg and to the dynamic linker's cache.
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./shlibs | grep -qx 'libuart_api 3 mcu-probe (>= 3.0.1)' ||
    fail "shlibs"
dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./triggers | grep -qx 'activate-noawait ldconfig' ||
    fail "ldconfig trigger"

# The C library the binaries need: their highest GLIBC_ symbol version, at most what Depends
# promises.
glibc_needed() {
    readelf -V -W "$1" | sed -n 's/.*Name: GLIBC_\([0-9.]*\).*/\1/p' | sort -V | tail -n 1
}
promised=$(dpkg-deb -f "$deb" Depends | sed -n 's/.*libc6 (>= \([0-9.]*\)).*/\1/p')
[ -n "$promised" ] || fail "Depends lacks a minimum libc6"

# Installed as dpkg installs it, into a root of its own with an empty package database.
root=$scratch/root
mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates"
touch "$root/var/lib/dpkg/status"
dpkg --root="$root" --force-architecture --force-depends --force-not-root -i "$deb" \
    >"$scratch/dpkg.log" 2>&1 || { cat "$scratch/dpkg.log" >&2; fail "dpkg -i"; }
rm -rf "$root/var"
libdir=usr/lib/arm-linux-gnueabihf

# Exactly these entries, with these modes and kinds.
expected=$(
    cat <<LIST
usr/bin/lds_replay 755 f
usr/bin/mcu_link_check 755 f
usr/bin/mcu_probe 755 f
$libdir/libuart_api.so.3 777 l
$libdir/libuart_api.so.3.0.0 644 f
usr/share/doc/mcu-probe/changelog.gz 644 f
usr/share/doc/mcu-probe/copyright 644 f
usr/share/lintian/overrides/mcu-probe 644 f
usr/share/man/man1/lds_replay.1.gz 644 f
usr/share/man/man1/mcu_link_check.1.gz 644 f
usr/share/man/man1/mcu_probe.1.gz 644 f
LIST
)
actual=$(cd "$root" && find . \( -type f -o -type l \) -printf '%P %m %y\n' | sort)
[ "$actual" = "$expected" ] || fail "package contents:
$actual
expected:
$expected"
[ "$(readlink "$root/$libdir/libuart_api.so.3")" = libuart_api.so.3.0.0 ] ||
    fail "SONAME link target"

for elf in usr/bin/mcu_probe usr/bin/lds_replay $libdir/libuart_api.so.3.0.0; do
    needed=$(glibc_needed "$root/$elf")
    [ "$(printf '%s\n%s\n' "$needed" "$promised" | sort -V | tail -n 1)" = "$promised" ] ||
        fail "$elf needs GLIBC_$needed, Depends promises libc6 (>= $promised)"
    header=$(readelf -h "$root/$elf")
    grep -q 'Class:.*ELF32' <<<"$header" || fail "$elf is not 32-bit"
    grep -q 'Machine:.*ARM' <<<"$header" || fail "$elf is not for ARM"
    grep -q 'Flags:.*hard-float' <<<"$header" || fail "$elf is not hard-float"
    # Stripped: no symbol table left beside the dynamic one.
    ! readelf -S "$root/$elf" | grep -q '\.symtab' || fail "$elf is not stripped"
done
readelf -d "$root/$libdir/libuart_api.so.3.0.0" | grep -q 'SONAME.*\[libuart_api.so.3\]' ||
    fail "library SONAME"
dynamic=$(readelf -d "$root/usr/bin/mcu_probe")
grep -q 'NEEDED.*\[libuart_api.so.3\]' <<<"$dynamic" || fail "tool does not need libuart_api.so.3"
grep -q 'NEEDED.*\[libasound.so.2\]' <<<"$dynamic" || fail "tool does not need libasound.so.2"
! grep -q 'R\(UN\)\?PATH' <<<"$dynamic" || fail "tool keeps a build-tree run path"
# The package does not depend on the C++ runtime: neither file may need it.
for elf in usr/bin/mcu_probe usr/bin/lds_replay "$libdir/libuart_api.so.3.0.0"; do
    ! readelf -d "$root/$elf" | grep -q 'NEEDED.*libstdc++' || fail "$elf needs libstdc++"
done
! dpkg-deb -f "$deb" Depends | grep -q libstdc++ || fail "Depends names libstdc++"

gzip -dc "$root/usr/share/man/man1/mcu_probe.1.gz" | grep -q '^\.TH MCU_PROBE 1' ||
    fail "manual page"
gzip -dc "$root/usr/share/man/man1/lds_replay.1.gz" | grep -q '^\.TH LDS_REPLAY 1' ||
    fail "lds_replay manual page"
! readelf -d "$root/usr/bin/lds_replay" | grep -q 'R\(UN\)\?PATH' || fail "lds_replay keeps a run path"

# The installed tool as the robot starts it: the armhf binary started directly (the bench's
# binfmt_misc and qemu-user), its library from the package, the simulated MCU on its link.
if [ -n "$mp_bench" ]; then
    bin=$root/usr/bin/mcu_probe
    # The command's exit status, its output in run.out, the bench's report in run.err.
    run() {
        local status=0
        MP_BENCH_TARGET=$build "$mp_bench" --mcu --share "$scratch" --timeout 120 -- \
            env LD_LIBRARY_PATH="$root/$libdir" sh -c "$1" >"$scratch/run.out" \
            2>"$scratch/run.err" || status=$?
        [ "$status" -eq "$2" ] ||
            { cat "$scratch/run.out" "$scratch/run.err" >&2; fail "bench run: $1: status $status"; }
    }
    # The usage ends the tool with status 1; it is shown and logged.
    run "$bin -h; s=\$?; cat /mnt/data/korvanel/kvlog/*.log 2>/dev/null; exit \$s" 1
    cat "$scratch/run.out" "$scratch/run.err" | grep -q "Usage:" || fail "mcu_probe -h"
    run "$bin -t 'AT+BATVOL?%' && grep 'Result |' /mnt/data/korvanel/kvlog/mcu_probe_command.txt" 0
    grep -q 'Result |.*ok,soc,' "$scratch/run.out" ||
        { cat "$scratch/run.out" "$scratch/run.err" >&2; fail "mcu_probe -t in the bench"; }
fi
echo "package ok: $(basename "$deb")"
