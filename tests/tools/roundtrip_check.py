#!/usr/bin/python3
"""Reads a workbook or a dBASE table that kestrel-transfer wrote with an outside reader and
compares every value with the expected ones given as JSON.

    roundtrip_check.py READER FILE EXPECTED.json SCRATCH_FOLDER

READER: openpyxl (.xlsx), dbfread (.dbf), libreoffice (its CSV export of either) or ogrinfo
(GDAL's text listing of either). A reader that is not installed is a failure.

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
import subprocess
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

    table = dbfread.DBF(path, encoding=dbf_encoding(path), char_decode_errors="strict")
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


def dbf_encoding(path):
    sidecar = os.path.splitext(path)[0] + ".cpg"
    if not os.path.exists(sidecar):
        return None
    with open(sidecar) as f:
        return f.read().strip()


# ---- Readers that give text only: each value is taken as the kind of the expected one --------

def as_expected(text, want, quoted, dbase):
    """The tagged form of a reader's text `text` for a cell whose expected tagged value is
    `want`: read as a number, date, date-time or truth value where that is expected, else as
    text. `quoted` is True where the reader says the cell holds text, False where it says it
    holds none (a number or a date), None where it does not say. In a dBASE file an empty
    character field is both an empty text and a null."""
    if dbase and want == "T:" and not text:
        return want
    if want is None or text is None:
        return None if text in (None, "") else "T:" + text
    kind = want.split(":", 1)[0]
    if kind != "T" and quoted:
        return "T:" + text
    try:
        if kind == "N":
            return "N:" + plain_number(float(text) if re.search(r"[.eE]", text) else int(text))
        if kind == "B":
            truth = {"1": True, "true": True, "t": True, "0": False, "false": False, "f": False}
            return "B:" + ("TRUE" if truth[text.strip().lower()] else "FALSE")
        if kind in ("D", "DT"):
            moment = parse_moment(text)
            if kind == "D":
                return "D:" + moment[:10]
            return "DT:" + moment
    except (ValueError, KeyError):
        pass
    return "T:" + text


MOMENT = re.compile(r"^(\d{4})[-/](\d{2})[-/](\d{2})(?:[ T](\d{2}):(\d{2}):(\d{2})(\.\d+)?)?$")
US_DATE = re.compile(r"^(\d{2})/(\d{2})/(\d{4})")


def parse_moment(text):
    text = text.strip()
    us = US_DATE.match(text)
    if us:  # LibreOffice's en-US MM/DD/YYYY
        text = "%s-%s-%s" % us.group(3, 1, 2) + text[us.end():]
    m = MOMENT.match(text)
    if not m:
        raise ValueError(text)
    date = "%s-%s-%s" % m.group(1, 2, 3)
    if m.group(4) is None:
        return date
    moment = "%s %s:%s:%s" % ((date,) + m.group(4, 5, 6))
    millis = round(float(m.group(7) or "0") * 1000)
    return moment + (".%03d" % millis if millis else "")


def gregorian_from_julian(year, month, day):
    """LibreOffice shows dates before 1582-10-15 in the Julian calendar."""
    a = (14 - month) // 12
    y, m = year + 4800 - a, month + 12 * a - 3
    day_number = day + (153 * m + 2) // 5 + 365 * y + y // 4 - 32083
    return datetime.date.fromordinal(day_number - 1721425)


def as_double(tagged_value):
    """A reader that holds every number as a double keeps 15 significant digits of it."""
    if tagged_value and tagged_value.startswith("N:"):
        return "N:" + plain_number(float(tagged_value[2:]))
    return tagged_value


def one_line_break(tagged_value):
    """LibreOffice takes CR, LF and CR LF in a cell for one paragraph break, and writes it
    back as LF or as it was."""
    if tagged_value and tagged_value.startswith("T:"):
        return re.sub(r"\r\n?", "\n", tagged_value)
    return tagged_value


def run_reader(command, **kwargs):
    try:
        return subprocess.run(command, check=True, capture_output=True, timeout=300, **kwargs)
    except FileNotFoundError:
        sys.exit("%s is not installed (scripts/install-deps.sh installs it)" % command[0])
    except subprocess.CalledProcessError as e:
        sys.exit("%s failed: %s" % (" ".join(command), e.stderr.decode("utf-8", "replace")))


def csv_cells(text):
    """Rows of (value, quoted) pairs from LibreOffice's CSV: comma, double quotes, texts quoted,
    line breaks inside quotes kept."""
    rows, row, i, n = [], [], 0, len(text)
    while i < n:
        if text[i] == '"':
            i += 1
            value = []
            while True:
                j = text.index('"', i)
                value.append(text[i:j])
                if j + 1 < n and text[j + 1] == '"':
                    value.append('"')
                    i = j + 2
                    continue
                i = j + 1
                break
            cell = ("".join(value), True)
        else:
            j = i
            while j < n and text[j] not in ',\n':
                j += 1
            cell = (text[i:j], False)
            i = j
        row.append(cell)
        if i >= n or text[i] == '\n':
            rows.append(row)
            row = []
        i += 1
    return rows


def libreoffice_rows(path, columns, kinds, want_rows, scratch):
    home = os.path.join(scratch, "office-home")
    os.makedirs(home, exist_ok=True)
    env = dict(os.environ, HOME=home, LC_ALL="C.UTF-8")
    # UTF-8, comma-separated, every cell quoted, values as stored rather than as shown (a date
    # shown in the sheet's short format has a two-digit year; stored, it comes as MM/DD/YYYY).
    command = ["soffice", "-env:UserInstallation=file://" + os.path.join(home, "profile"),
               "--headless", "--norestore",
               "--convert-to", "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,true,false,false",
               "--outdir", scratch, path]
    if path.endswith(".dbf"):
        command[4:4] = ["--infilter=dBase:" + ("76" if dbf_encoding(path) == "UTF-8" else "ANSI")]
    run_reader(command, env=env)
    dbase = path.endswith(".dbf")
    out = os.path.join(scratch, os.path.splitext(os.path.basename(path))[0] + ".csv")
    with open(out, encoding="utf-8", newline="") as f:
        rows = csv_cells(f.read())
    header = [v.split(",")[0].upper() for v, _ in rows[0]]
    if header != columns:
        yield None, "header %r, expected %r" % (header, columns)
        return
    for row in rows[1:]:
        cells = dict(zip(columns, row))
        key = cells[columns[0]][0]
        want = want_rows.get(key.split(".")[0], {})
        values = {columns[0]: "N:" + key}
        for column in columns[1:]:
            text, _ = cells.get(column, ("", False))
            expected = want.get(column)
            if dbase:
                text = text.rstrip(" ")
            expected = want[column] = as_double(one_line_break(expected))
            if dbase and kinds.get(column) == "truth" and expected is None and text == "FALSE":
                # LibreOffice shows a logical field's unknown as FALSE.
                text = ""
            # Every cell comes quoted: the CSV does not tell text from numbers.
            value = as_double(one_line_break(as_expected(text or None, expected, None, dbase)))
            if value and value.startswith("D:") and value < "D:1582-10-15":
                value = "D:" + gregorian_from_julian(*map(int, value[2:].split("-"))).isoformat()
            values[column] = value
        yield values, None


OGR_FIELD = re.compile(r"^  (\w+) \((\w+)(?:\(\w+\))?\) = ", re.M)


def ogrinfo_rows(path, columns, kinds, want_rows, scratch):
    command = ["ogrinfo", "-ro", "-al", "-q"]
    if path.endswith(".xlsx"):
        command += ["-oo", "HEADERS=FORCE", "-oo", "FIELD_TYPES=AUTO"]
    env = dict(os.environ)
    encoding = dbf_encoding(path) if path.endswith(".dbf") else None
    if encoding:
        env["SHAPE_ENCODING"] = encoding
    listing = run_reader(command + [path], env=env).stdout.decode("utf-8")
    dbase = path.endswith(".dbf")
    memos = set()
    if dbase:
        import dbfread

        memos = {f.name.upper() for f in dbfread.DBF(path, load=False).fields if f.type == "M"}
    features = re.split(r"^OGRFeature\([^)]*\):\d+\n", listing, flags=re.M)[1:]
    for feature in features:
        fields = list(OGR_FIELD.finditer(feature))
        # The listing leaves out the fields a feature does not set.
        names = [m.group(1).upper() for m in fields]
        if [c for c in columns if c in names] != names:
            yield None, "fields %r, expected some of %r" % (names, columns)
            return
        cells = {}
        for m, following in zip(fields, fields[1:] + [None]):
            end = following.start() if following else len(feature)
            text = feature[m.end():end]
            # The listing ends each field with a line break, and a feature with a blank line.
            text = text[:-1] if text.endswith("\n") else text
            if following is None:
                text = text.rstrip("\n")
            cells[m.group(1).upper()] = (text, m.group(2))
        key = cells[columns[0]][0]
        want = want_rows.get(key, {})
        values = {columns[0]: "N:" + key}
        for column in columns[1:]:
            text, kind = cells.get(column, (None, None))
            expected = want.get(column)
            if text is not None and dbase:
                text = text.rstrip(" ")
            if text is not None and not dbase:
                text = unescape_xstring(text)
            # "(null)" is the listing's null, "?" a dBASE logical field's unknown.
            if text == "(null)" or (text == "?" and (expected or "B:").startswith("B:")):
                text = None
            if column in memos:
                # GDAL's dBASE reader gives a memo field's block number, not its text.
                want.pop(column, None)
                values[column] = None
                continue
            if dbase and text:
                # ... and drops a text's leading blanks.
                text = text.lstrip(" ")
                if expected and expected.startswith("T:"):
                    expected = want[column] = "T:" + expected[2:].lstrip(" ")
            value = as_expected(text, expected, None if kind == "String" else False, dbase)
            if kind == "Real":
                # ... and holds a real field's number as a double.
                expected = want[column] = as_double(expected)
                value = as_double(value)
            values[column] = value
        yield values, None


def main():
    reader_name, path, expected_path = sys.argv[1:4]
    path = os.path.abspath(path)
    scratch = os.path.abspath(sys.argv[4] if len(sys.argv) > 4 else os.path.dirname(expected_path))
    with open(expected_path, encoding="utf-8") as f:
        expected = json.load(f)
    columns = expected["columns"]
    kinds = expected.get("kinds", {})
    if reader_name == "openpyxl":
        rows = xlsx_rows(path, columns, kinds)
    elif reader_name == "dbfread":
        rows = dbf_rows(path, columns, kinds)
    elif reader_name == "libreoffice":
        rows = libreoffice_rows(path, columns, kinds, expected["rows"], scratch)
    elif reader_name == "ogrinfo":
        rows = ogrinfo_rows(path, columns, kinds, expected["rows"], scratch)
    else:
        sys.exit("unknown reader " + reader_name)
    problems = []
    seen = set()
    for values, problem in rows:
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
