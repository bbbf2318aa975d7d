#!/usr/bin/python3
"""Reads a workbook (openpyxl) or a dBASE table (dbfread) that kestrel-transfer wrote and compares
every value with the expected ones given as JSON.

    roundtrip_check.py xlsx FILE EXPECTED.json
    roundtrip_check.py dbf FILE EXPECTED.json

EXPECTED.json: {"columns": ["ID", "TXT", ...], "kinds": {"D": "date", ...},
                "rows": {"<id>": {"<column>": "<tagged value>" or null}}}
Tagged values: "T:text", "N:plain decimal", "D:YYYY-MM-DD", "DT:YYYY-MM-DD HH:MM:SS[.fff]",
"B:TRUE"/"B:FALSE". Prints one line per difference; exit status 1 when there is any.
"""
import datetime
import decimal
import json
import os
import re
import sys


def plain_number(value):
    """A number as a plain decimal with at most 15 significant digits, trailing zeros dropped."""
    if isinstance(value, bool):
        raise TypeError("not a number")
    if isinstance(value, int):
        return str(value)
    text = "%.15g" % value
    d = decimal.Decimal(text)
    out = format(d, "f")
    if "." in out:
        out = out.rstrip("0").rstrip(".")
    if out in ("-0", ""):
        out = "0"
    return out


def date_time_text(value):
    # Thousandths, rounded from what the serial or time stamp gives.
    ms = round(value.microsecond / 1000)
    base = value.replace(microsecond=0)
    if ms == 1000:
        base += datetime.timedelta(seconds=1)
        ms = 0
    text = base.strftime("%Y-%m-%d %H:%M:%S")
    if base.year < 1000:
        text = "%04d" % base.year + text[text.index("-"):]
    return text + (".%03d" % ms if ms else "")


def tagged(value, kind, trim):
    if value is None:
        return None
    if isinstance(value, bool):
        return "B:" + ("TRUE" if value else "FALSE")
    if isinstance(value, (int, float)):
        return "N:" + plain_number(value)
    if isinstance(value, datetime.datetime):
        if kind == "date" and value.time() == datetime.time(0):
            return "D:" + "%04d-%02d-%02d" % (value.year, value.month, value.day)
        return "DT:" + date_time_text(value)
    if isinstance(value, datetime.date):
        return "D:" + "%04d-%02d-%02d" % (value.year, value.month, value.day)
    if isinstance(value, bytes):
        value = value.decode("utf-8", "replace")
    text = str(value)
    if trim:
        text = text.rstrip(" ")
    return "T:" + text


ESCAPE = re.compile(r"_x([0-9A-Fa-f]{4})_")


def unescape_xstring(text):
    """The workbook format's escapes of characters XML cannot carry as they are (_x000D_ for a
    carriage return, _x005F_ for a '_' that starts such a sequence), which openpyxl leaves in."""
    return ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), text)


def xlsx_rows(path, columns, kinds):
    import openpyxl

    book = openpyxl.load_workbook(path, read_only=True)
    sheet = book.active
    rows = list(sheet.iter_rows(values_only=True))
    header = [c for c in rows[0] if c is not None]
    if header != columns:
        yield None, "header %r, expected %r" % (header, columns)
        return
    for row in rows[1:]:
        cells = list(row) + [None] * (len(columns) - len(row))
        cells = [unescape_xstring(v) if isinstance(v, str) else v for v in cells]
        values = {c: tagged(v, kinds.get(c), False) for c, v in zip(columns, cells)}
        yield values, None


def dbf_rows(path, columns, kinds):
    import dbfread

    encoding = None
    sidecar = os.path.splitext(path)[0] + ".cpg"
    if os.path.exists(sidecar):
        with open(sidecar) as f:
            encoding = f.read().strip()
    table = dbfread.DBF(path, encoding=encoding, char_decode_errors="strict")
    names = [n.upper() for n in table.field_names]
    if names != columns:
        yield None, "fields %r, expected %r" % (names, columns)
        return
    for record in table:
        # dbfread takes a dBASE IV memo's stored length (which counts the block's 8-byte header)
        # for the text's, and so reads 8 bytes of the block's padding behind it.
        cells = [v.rstrip("\x00\x1a") if isinstance(v, str) else v
                 for v in (record[n] for n in table.field_names)]
        values = {c: tagged(v, kinds.get(c), True) for c, v in zip(columns, cells)}
        yield values, None


def main():
    kind, path, expected_path = sys.argv[1:4]
    with open(expected_path, encoding="utf-8") as f:
        expected = json.load(f)
    columns = expected["columns"]
    kinds = expected.get("kinds", {})
    reader = xlsx_rows if kind == "xlsx" else dbf_rows
    problems = []
    seen = set()
    for values, problem in reader(path, columns, kinds):
        if problem:
            problems.append(problem)
            break
        id_value = values[columns[0]]
        key = id_value[2:] if id_value else None
        want = expected["rows"].get(key)
        if want is None:
            problems.append("row with %s=%r is not expected" % (columns[0], id_value))
            continue
        seen.add(key)
        for column in columns[1:]:
            if values[column] != want.get(column):
                problems.append("ID %s %s: read %r, expected %r"
                                % (key, column, values[column], want.get(column)))
    for key in expected["rows"]:
        if key not in seen and not problems:
            problems.append("row ID %s is missing" % key)
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
