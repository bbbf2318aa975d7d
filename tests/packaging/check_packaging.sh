#!/usr/bin/env bash
# Checks what `cmake --install` and `cpack -G DEB` make of a build.
#   check_packaging.sh <build folder> <source folder> <version>
set -euo pipefail
build=$1 source=$2 version=$3
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in desktop-file-validate appstreamcli dpkg-deb dpkg-shlibdeps cpack xvfb-run xdotool; do
  command -v "$tool" >/dev/null || fail "$tool missing (scripts/install-deps.sh installs it)"
done

# ---- cmake --install into a DESTDIR -----------------------------------------------------------
DESTDIR="$scratch/root" cmake --install "$build" --prefix /usr >"$scratch/install.log" ||
  { cat "$scratch/install.log" >&2; fail "cmake --install"; }
expected="usr/bin/kestrel
usr/bin/kestrel-transfer
usr/libexec/kestrel/kestrel
usr/libexec/kestrel/make_demo_data
usr/share/applications/org.kestrel.Kestrel.desktop
usr/share/bash-completion/completions/kestrel-transfer
usr/share/icons/hicolor/scalable/apps/org.kestrel.Kestrel.svg
usr/share/kestrel/check.bmp
usr/share/kestrel/db_to_dbf.bmp
usr/share/kestrel/db_to_excel.bmp
usr/share/kestrel/excel_to_db.bmp
usr/share/man/man1/kestrel-transfer.1
usr/share/man/man1/kestrel.1
usr/share/metainfo/org.kestrel.Kestrel.metainfo.xml"
installed=$(cd "$scratch/root" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
[ "$installed" = "$expected" ] ||
  fail "installed files differ:$(diff <(echo "$expected") <(echo "$installed") || true)"
for program in usr/bin/kestrel usr/bin/kestrel-transfer usr/libexec/kestrel/kestrel; do
  [ -x "$scratch/root/$program" ] || fail "$program is not executable"
done
cmp -s "$scratch/root/usr/share/kestrel/check.bmp" "$source/resources/check.bmp" ||
  fail "installed check.bmp differs from resources/check.bmp"

desktop-file-validate "$scratch/root/usr/share/applications/org.kestrel.Kestrel.desktop" ||
  fail "desktop-file-validate"
grep -qx 'Exec=kestrel' "$scratch/root/usr/share/applications/org.kestrel.Kestrel.desktop" ||
  fail "the desktop entry does not start the launcher"
grep -qx 'Icon=org.kestrel.Kestrel' "$scratch/root/usr/share/applications/org.kestrel.Kestrel.desktop" ||
  fail "the desktop entry names another icon"
appstreamcli validate --no-net "$scratch/root/usr/share/metainfo/org.kestrel.Kestrel.metainfo.xml" ||
  fail "appstreamcli validate"
grep -q "version=\"$version\"" "$scratch/root/usr/share/metainfo/org.kestrel.Kestrel.metainfo.xml" ||
  fail "metainfo release is not $version"
for page in kestrel kestrel-transfer; do
  man -l "$scratch/root/usr/share/man/man1/$page.1" >/dev/null 2>"$scratch/man.err" ||
    fail "man page $page.1 does not format"
  [ ! -s "$scratch/man.err" ] || fail "man page $page.1: $(cat "$scratch/man.err")"
done
for code in 0 1 2 130; do
  grep -q "^\.B $code\$" "$scratch/root/usr/share/man/man1/kestrel-transfer.1" ||
    fail "kestrel-transfer.1 does not document exit status $code"
done
bash -n "$scratch/root/usr/share/bash-completion/completions/kestrel-transfer" ||
  fail "bash completion has a syntax error"
completions=$(bash -c 'source /usr/share/bash-completion/bash_completion 2>/dev/null
  source "$1"; COMP_WORDS=(kestrel-transfer ex); COMP_CWORD=1; COMP_LINE="kestrel-transfer ex"
  COMP_POINT=${#COMP_LINE}; _kestrel_transfer kestrel-transfer ex kestrel-transfer
  echo "${COMPREPLY[*]}"' _ "$scratch/root/usr/share/bash-completion/completions/kestrel-transfer")
[ "$completions" = "export" ] || fail "completion of 'ex' gave '$completions'"

# ---- cpack -G DEB -----------------------------------------------------------------------------
(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/deb" \
  >"$scratch/cpack.log" 2>&1) || { cat "$scratch/cpack.log" >&2; fail "cpack -G DEB"; }
deb=$(ls "$scratch"/deb/kestrel_*.deb 2>/dev/null | head -n 1)
[ -n "$deb" ] || fail "no kestrel_*.deb in $(ls "$scratch/deb")"
info=$(dpkg-deb --info "$deb")
grep -q "^ Package: kestrel$" <<<"$info" || fail "package name: $info"
grep -q "^ Version: $version" <<<"$info" || fail "package version: $info"
depends=$(grep '^ Depends:' <<<"$info") || fail "no Depends: $info"
for needed in libc6 libqt6widgets6 libqt6gui6 libqt6core6 libpq5 libsqlite3-0 libisal2 \
              libexpat1 qt6-qpa-plugins; do
  grep -q "\b$needed\b" <<<"$depends" || fail "Depends lacks $needed: $depends"
done
# The programs read and write zip archives themselves: libzip is for the tests only.
! grep -q "\blibzip" <<<"$depends" || fail "Depends names libzip: $depends"
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}' | sed 's|^\./||' | grep -v '/$' |
           LC_ALL=C sort)
[ "$contents" = "$expected" ] ||
  fail "package files differ:$(diff <(echo "$expected") <(echo "$contents") || true)"

# The packaged programs run from an unpacked root (they link only system libraries).
dpkg-deb -x "$deb" "$scratch/unpacked"
reported=$("$scratch/unpacked/usr/bin/kestrel-transfer" --version) || fail "kestrel-transfer --version"
[ "$reported" = "kestrel-transfer $version" ] || fail "--version printed '$reported'"

# The launcher, started from a folder without check.bmp as a menu would start it, shows the main
# window: it copies check.bmp into the user's working folder first.
home="$scratch/home"
mkdir -p "$home" "$scratch/config/data" "$scratch/out"
printf '[ONLY]\nTYPE=DBASE\nPATH=%s\n' "$scratch/config/data" >"$scratch/config/kestrel.ini"
output=$(env -u QT_QPA_PLATFORM HOME="$home" XDG_DATA_HOME="$home/.local/share" \
  KESTREL_CONFIG="$scratch/config/kestrel.ini" \
  xvfb-run -a -s "-screen 0 1024x768x24" bash "$source/tests/app/drive_program.sh" main \
  "$scratch/unpacked/usr/bin/kestrel" / "$scratch/out" 2>&1) || true
grep -q "window=KESTREL" <<<"$output" ||
  fail "the launcher showed no main window: $output $(cat "$scratch/out/stderr" 2>/dev/null)"
cmp -s "$home/.local/share/kestrel/work/check.bmp" "$source/resources/check.bmp" ||
  fail "the launcher did not copy check.bmp into the working folder"
[ -d "$home/.local/share/kestrel/c/temp" ] || fail "the launcher made no scratch folder"
echo "packaging checks passed ($(basename "$deb"))"
