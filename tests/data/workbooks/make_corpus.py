#!/usr/bin/python3
"""Writes the workbook corpus: one small workbook of the same content from each writer at hand.

Run from anywhere: /usr/bin/python3 tests/data/workbooks/make_corpus.py
The .xlsx files land beside this script and are committed with it; the reader tests compare what
our reader reads from each with what openpyxl reads from it.

Each workbook holds two sheets, the first one active: numbers (integers, fractions, large and
negative), text repeated (shared strings) and unrepeated, non-ASCII text, dates with times,
booleans, formulas with their cached results (where the writer stores them), blank cells in the
middle of rows, and a merged range (where the writer allows one). The *_1904 files use the 1904
date system (as a workbook property where the writer has one).

Writers: openpyxl (normal and write-only), XlsxWriter (normal, constant_memory with inline
strings, use_zip64), LibreOffice (xlsx re-saved, and .ods converted to .xlsx), Gnumeric's
ssconvert and GDAL's ogr2ogr. LibreOffice runs headless with a private profile.
"""
import datetime
import os
import shutil
import subprocess
import sys
import tempfile

import openpyxl
import openpyxl.utils.datetime
import xlsxwriter

HERE = os.path.dirname(os.path.abspath(__file__))

HEADER = ["id", "name", "amount", "when", "flag", "double", "note"]
ROWS = [
    [1, "alpha", 1.5, datetime.datetime(2024, 2, 29, 13, 45, 10), True, None, "Zürich – 東京"],
    [2, "beta", -2.25, datetime.datetime(1999, 12, 31, 23, 59, 59), False, None, None],
    [3, "alpha", 10000000000.0, datetime.datetime(1904, 1, 2, 0, 0, 0), True, None, "x"],
    [4, "gamma", 0.1, datetime.datetime(2038, 1, 19, 3, 14, 7), False, None, None],
    [5, "beta", 123456789012, datetime.datetime(1970, 1, 1, 12, 0, 0), True, None, "line\nbreak"],
]
SECOND = [["code", "value"], ["A", 1], ["B", 2.5], ["C", "three"]]
DATE_FORMAT = "yyyy-mm-dd hh:mm:ss"


def formula(row_number):
    return "=C%d*2" % row_number


def cached(row):
    return row[2] * 2


def write_openpyxl(path, date1904=False, write_only=False):
    book = openpyxl.Workbook(write_only=write_only)
    if date1904:
        book.epoch = openpyxl.utils.datetime.CALENDAR_MAC_1904
    if write_only:
        first = book.create_sheet("Data")
        second = book.create_sheet("Second")
    else:
        first = book.active
        first.title = "Data"
        second = book.create_sheet("Second")
    first.append(HEADER)
    for number, row in enumerate(ROWS, start=2):
        values = list(row)
        values[5] = formula(number)
        first.append(values)
    if not write_only:
        for number in range(2, len(ROWS) + 2):
            first.cell(number, 4).number_format = DATE_FORMAT
        first["A9"] = "merged"
        first.merge_cells("A9:C9")
        first["E9"] = "after the merge"
    for row in SECOND:
        second.append(row)
    book.save(path)


def write_xlsxwriter(path, options):
    book = xlsxwriter.Workbook(path, options)
    first = book.add_worksheet("Data")
    second = book.add_worksheet("Second")
    dates = book.add_format({"num_format": DATE_FORMAT})
    first.write_row(0, 0, HEADER)
    for r, row in enumerate(ROWS, start=1):
        first.write_number(r, 0, row[0])
        first.write_string(r, 1, row[1])
        first.write_number(r, 2, row[2])
        first.write_datetime(r, 3, row[3], dates)
        first.write_boolean(r, 4, row[4])
        first.write_formula(r, 5, formula(r + 1), None, cached(row))
        if row[6] is not None:
            first.write_string(r, 6, row[6])
    first.merge_range("A9:C9", "merged")
    first.write_string(8, 4, "after the merge")
    for r, row in enumerate(SECOND):
        second.write_row(r, 0, row)
    book.close()


def soffice(source, target_format, out_dir, profile):
    env = dict(os.environ, HOME=profile)
    subprocess.run(
        ["soffice", "-env:UserInstallation=file://" + profile, "--headless", "--convert-to",
         target_format, "--outdir", out_dir, source],
        check=True, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)


def main():
    os.chdir(HERE)
    work = tempfile.mkdtemp(prefix="kestrel-corpus-")
    try:
        write_openpyxl("openpyxl.xlsx")
        write_openpyxl("openpyxl_1904.xlsx", date1904=True)
        write_openpyxl("openpyxl_write_only.xlsx", write_only=True)
        write_xlsxwriter("xlsxwriter.xlsx", {})
        write_xlsxwriter("xlsxwriter_1904.xlsx", {"date_1904": True})
        write_xlsxwriter("xlsxwriter_constant_memory.xlsx", {"constant_memory": True})
        write_xlsxwriter("xlsxwriter_zip64.xlsx", {"use_zip64": True})

        profile = os.path.join(work, "profile")
        os.makedirs(profile)
        # LibreOffice re-saves a workbook as its own .xlsx (formulas recalculated and cached).
        for source, target in [("openpyxl.xlsx", "libreoffice.xlsx"),
                               ("openpyxl_1904.xlsx", "libreoffice_1904.xlsx")]:
            shutil.copy(source, os.path.join(work, target))
            out = os.path.join(work, "out")
            soffice(os.path.join(work, target), "xlsx", out, profile)
            shutil.move(os.path.join(out, target), target)
        # .ods made by LibreOffice, then converted to .xlsx.
        shutil.copy("openpyxl.xlsx", os.path.join(work, "libreoffice_from_ods.xlsx"))
        soffice(os.path.join(work, "libreoffice_from_ods.xlsx"), "ods", work, profile)
        out = os.path.join(work, "out_ods")
        soffice(os.path.join(work, "libreoffice_from_ods.ods"), "xlsx", out, profile)
        shutil.move(os.path.join(out, "libreoffice_from_ods.xlsx"), "libreoffice_from_ods.xlsx")

        subprocess.run(["ssconvert", "--recalc", "openpyxl.xlsx", "gnumeric.xlsx"], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       env=dict(os.environ, HOME=work))
        if os.path.exists("gdal.xlsx"):
            os.remove("gdal.xlsx")
        subprocess.run(["ogr2ogr", "-f", "XLSX", "gdal.xlsx", "xlsxwriter.xlsx"], check=True,
                       stdout=subprocess.DEVNULL, env=dict(os.environ, HOME=work))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
