#!/usr/bin/env bash
# Regenerates the .xls fixtures in xls/ from the spreadsheets make_xls_corpus.py describes:
#   libreoffice-1900.xls, libreoffice-1904.xls  LibreOffice's "MS Excel 97" export
#   gnumeric-1900.xls, gnumeric-1904.xls        Gnumeric's BIFF8 export (ssconvert)
#   gnumeric-biff7.xls                          Gnumeric's Excel 5.0/95 export (a refused format)
# Needs LibreOffice (soffice) and Gnumeric (ssconvert); scripts/install-deps.sh installs both.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
out="$here/xls"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$out" "$work/home"
export HOME="$work/home"

# Formulas are computed on loading, so that what goes into the .xls carries every result (an
# .xlsx loaded without recalculation would lose the texts of text-valued formulas).
mkdir -p "$work/profile/user"
cat >"$work/profile/user/registrymodifications.xcu" <<'XCU'
<?xml version="1.0" encoding="UTF-8"?>
<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>
<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="ODFRecalcMode" oor:op="fuse"><value>0</value></prop></item>
</oor:items>
XCU
office() {
  soffice "-env:UserInstallation=file://$work/profile" --headless "$@" >/dev/null 2>&1
}
/usr/bin/python3 "$here/make_xls_corpus.py" "$work"
# LibreOffice does not take the active sheet from a flat file's view settings when converting
# without a window, so the workbooks pass through .xlsx, whose workbook view names it.
office --convert-to xlsx --outdir "$work" "$work/book1900.fods" "$work/book1904.fods"
/usr/bin/python3 "$here/make_xls_corpus.py" --activate "$work/book1900.xlsx" 2
/usr/bin/python3 "$here/make_xls_corpus.py" --activate "$work/book1904.xlsx" 1
office --convert-to xls --outdir "$work" "$work/book1900.xlsx" "$work/book1904.xlsx"
for system in 1900 1904; do
  cp "$work/book$system.xls" "$out/libreoffice-$system.xls"
  ssconvert --export-type=Gnumeric_Excel:excel_biff8 "$work/book$system.xls" \
    "$out/gnumeric-$system.xls" 2>/dev/null
done
ssconvert --export-type=Gnumeric_Excel:excel_biff7 "$work/book1900.xls" \
  "$out/gnumeric-biff7.xls" 2>/dev/null
ls -l "$out"
