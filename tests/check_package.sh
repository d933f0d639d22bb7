#!/bin/sh
# Checks the Debian package that `make package` builds: unpacks it with
# dpkg -x into a temporary root, looks for every file the install rules put
# there, checks that the library dependencies were worked out, lets AppStream
# look at the metainfo, desktop entry and icon together, and starts the
# unpacked program.
#
# Usage: check_package.sh PACKAGE_DIR APP_ID ICON_SIZE...
set -eu

package_dir=$1
app_id=$2
shift 2

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

set -- "$package_dir"/tolvane_*.deb "$@"
deb=$1
shift
[ -f "$deb" ] || fail "no tolvane_*.deb in $package_dir"
echo "package: $deb"

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
dpkg -x "$deb" "$root"

[ -x "$root/usr/bin/tolvane" ] || fail "usr/bin/tolvane missing or not executable"
for file in \
    "usr/share/applications/$app_id.desktop" \
    "usr/share/metainfo/$app_id.metainfo.xml" \
    "usr/share/icons/hicolor/scalable/apps/$app_id.svg" \
    usr/share/doc/tolvane/copyright \
    usr/share/doc/tolvane/changelog.gz \
    usr/share/man/man1/tolvane.1.gz; do
    [ -s "$root/$file" ] || fail "$file missing or empty"
done
for size in "$@"; do
    png="usr/share/icons/hicolor/${size}x${size}/apps/$app_id.png"
    [ -s "$root/$png" ] || fail "$png missing or empty"
    file -b "$root/$png" | grep -q "PNG image data, $size x $size," ||
        fail "$png is not a ${size}x${size} PNG: $(file -b "$root/$png")"
done

# Nothing but what the install rules name: no headers, libraries or tests.
unexpected=$(cd "$root" && find . -type f | grep -v \
    -e '^\./usr/bin/tolvane$' \
    -e '^\./usr/share/applications/' \
    -e '^\./usr/share/metainfo/' \
    -e '^\./usr/share/icons/hicolor/' \
    -e '^\./usr/share/doc/tolvane/\(copyright\|changelog\.gz\)$' \
    -e '^\./usr/share/man/man1/tolvane\.1\.gz$' || true)
[ -z "$unexpected" ] || fail "unexpected files in the package: $unexpected"

# The dependencies come from the libraries the program links.
depends=$(dpkg-deb --field "$deb" Depends)
echo "Depends: $depends"
for needed in libqt6widgets6 libqt6gui6 libqt6core6 libc6; do
    echo "$depends" | grep -q "\\b$needed\\b" || fail "Depends lacks $needed"
done
# The xcb platform plugin is loaded, not linked: the package that holds it
# must be named too.
plugin_package=$(dpkg -S '*/qt6/plugins/platforms/libqxcb.so' 2>/dev/null | head -n 1 | cut -d: -f1)
[ -n "$plugin_package" ] || fail "no installed package holds the xcb platform plugin"
echo "$depends" | grep -q "\\b$plugin_package\\b" || fail "Depends lacks $plugin_package, which holds the xcb platform plugin"

appstreamcli validate-tree --no-net "$root" || fail "appstreamcli validate-tree"

# It starts: still running, offscreen, two seconds later.
status=0
QT_QPA_PLATFORM=offscreen timeout 2 "$root/usr/bin/tolvane" || status=$?
[ "$status" -eq 124 ] || fail "the unpacked program ended with status $status instead of running"

echo "package checked"
