#!/usr/bin/env bash
# The Debian package as an operator gets it: cpack builds it from the build
# folder, lintian reports no error or warning (the kept ones are overridden,
# with their reasons, in packaging/lintian-overrides), and its files,
# unpacked into a scratch root, are where Debian and the unit expect them.
#   deb_test.sh BUILD_DIR WORK_DIR VERSION LIBDIR
set -euo pipefail
build=$1 work=$2 version=$3 libdir=usr/$4
rm -rf "$work"
mkdir -p "$work"
fail() { echo "deb_test: $*" >&2; exit 1; }

cpack --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 || { cat "$work/cpack.log"; fail "cpack"; }
deb=$work/plc-quelvarinto_${version}_$(dpkg --print-architecture).deb
[[ -f $deb ]] || fail "no $deb"
if ! lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1; then
  cat "$work/lintian.log"
  fail "lintian"
fi

depends=$(dpkg-deb -f "$deb" Depends)
for library in libc6 libmodbus5 libpython3.11 libsystemd0; do
  [[ $depends == *"$library "* || $depends == *"$library," || $depends == *"$library" ]] ||
    fail "Depends lacks $library: $depends"
done

root=$work/root
dpkg-deb -x "$deb" "$root"
for file in usr/bin/plc-host \
    "$libdir/PLC_Quelvarinto.so" "$libdir/PLC_Quelvarinto.variables.csv" usr/include/PLC_Quelvarinto.h \
    "$libdir/cmake/PLC_Quelvarinto/PLC_QuelvarintoConfig.cmake" \
    "$libdir/cmake/PLC_Quelvarinto/PLC_QuelvarintoConfigVersion.cmake" \
    "$libdir/pkgconfig/PLC_Quelvarinto.pc" usr/lib/systemd/system/plc-host.service \
    usr/share/man/man1/plc-host.1.gz \
    usr/share/doc/plc-quelvarinto/README.md usr/share/doc/plc-quelvarinto/copyright \
    usr/share/doc/plc-quelvarinto/changelog.gz; do
  [[ -f $root/$file ]] || fail "no /$file"
done
grep -qx "prefix=/usr" "$root/$libdir/pkgconfig/PLC_Quelvarinto.pc" || fail "pkg-config prefix"
grep -q "^ExecStart=/usr/bin/plc-host serve --state-dir /var/lib/plc-host" "$root/usr/lib/systemd/system/plc-host.service" ||
  fail "the unit's ExecStart"
[[ $("$root/usr/bin/plc-host" --version) == "plc-host $version" ]] || fail "plc-host --version"
"$root/usr/bin/plc-host" vars OUT_T | grep -q RES0.INSTANCE0.OUT_T || fail "plc-host does not find the packaged library"
echo "deb: $(basename "$deb") passes lintian; layout as expected"
