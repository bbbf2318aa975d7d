#!/usr/bin/python3
"""Writes the flat OpenDocument spreadsheets that make_xls_corpus.sh turns into .xls fixtures.

book1900.fods: three sheets (the third is made active on the way through .xlsx): numbers, shared and long texts, dates,
booleans, blanks, merged cells, and a sheet of formulas whose cached results are numbers, texts,
truth values, errors and empty texts. book1904.fods: dates, texts, a truth value and formulas in the 1904 date system, two sheets
(the second made active).
"""
import sys
from xml.sax.saxutils import escape

NS = ('xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" '
      'xmlns:style="urn:oasis:names:tc:opendocument:xmlns:style:1.0" '
      'xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" '
      'xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" '
      'xmlns:number="urn:oasis:names:tc:opendocument:xmlns:datastyle:1.0" '
      'xmlns:fo="urn:oasis:names:tc:opendocument:xmlns:xsl-fo-compatible:1.0" '
      'xmlns:of="urn:oasis:names:tc:opendocument:xmlns:of:1.2" '
            'office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet"')

STYLES = """<office:automatic-styles>
 <number:date-style style:name="Ndate"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/></number:date-style>
 <number:date-style style:name="Nstamp"><number:year number:style="long"/><number:text>-</number:text><number:month number:style="long"/><number:text>-</number:text><number:day number:style="long"/><number:text> </number:text><number:hours number:style="long"/><number:text>:</number:text><number:minutes number:style="long"/><number:text>:</number:text><number:seconds number:style="long"/></number:date-style>
 <number:time-style style:name="Ntime"><number:hours number:style="long"/><number:text>:</number:text><number:minutes number:style="long"/><number:text>:</number:text><number:seconds number:style="long"/></number:time-style>
 <number:number-style style:name="Nfix"><number:number number:decimal-places="2" number:min-integer-digits="1"/></number:number-style>
 <style:style style:name="date" style:family="table-cell" style:data-style-name="Ndate"/>
 <style:style style:name="stamp" style:family="table-cell" style:data-style-name="Nstamp"/>
 <style:style style:name="time" style:family="table-cell" style:data-style-name="Ntime"/>
 <style:style style:name="fix" style:family="table-cell" style:data-style-name="Nfix"/>
</office:automatic-styles>"""


def text(value):
    return ('<table:table-cell office:value-type="string"><text:p>%s</text:p></table:table-cell>'
            % escape(value))


def number(value, style=None):
    s = ' table:style-name="%s"' % style if style else ''
    return '<table:table-cell%s office:value-type="float" office:value="%r"/>' % (s, value)


def date(iso, style='date'):
    return ('<table:table-cell table:style-name="%s" office:value-type="date" '
            'office:date-value="%s"/>' % (style, iso))


def time(iso):
    return ('<table:table-cell table:style-name="time" office:value-type="time" '
            'office:time-value="%s"/>' % iso)


def boolean(value):
    return ('<table:table-cell office:value-type="boolean" office:boolean-value="%s"/>'
            % ('true' if value else 'false'))


def formula(expr, style=None):
    s = ' table:style-name="%s"' % style if style else ''
    return '<table:table-cell%s table:formula="of:=%s"/>' % (s, escape(expr, {'"': '&quot;'}))


def blank(count=1):
    return '<table:table-cell table:number-columns-repeated="%d"/>' % count if count > 1 \
        else '<table:table-cell/>'


def merged(cell, columns):
    start = cell.replace('<table:table-cell', '<table:table-cell table:number-columns-spanned='
                         '"%d" table:number-rows-spanned="1"' % columns, 1)
    return start + '<table:covered-table-cell table:number-columns-repeated="%d"/>' % (columns - 1)


def table(name, rows):
    out = ['<table:table table:name="%s">' % escape(name)]
    for cells in rows:
        if cells is None:
            out.append('<table:table-row><table:table-cell/></table:table-row>')
        else:
            out.append('<table:table-row>%s</table:table-row>' % ''.join(cells))
    out.append('</table:table>')
    return '\n'.join(out)


def document(tables, null_date=None):
    calc = ''
    if null_date:
        calc = ('<table:calculation-settings><table:null-date table:date-value="%s"/>'
                '</table:calculation-settings>' % null_date)
    return ('<?xml version="1.0" encoding="UTF-8"?>\n<office:document %s>%s<office:body>'
            '<office:spreadsheet>%s%s</office:spreadsheet></office:body></office:document>\n'
            % (NS, STYLES, calc, '\n'.join(tables)))


def long_text():
    # Past one record of shared strings (8,224 bytes) on its own, with characters beyond
    # Latin-1 so that the string is stored in UTF-16 and splits in the middle of its characters.
    unit = 'Zeile \u00e4\u00f6\u00fc \u20ac \u0416\u0438\u0440 '
    return (unit * (9000 // len(unit) + 1))[:9000]


def book1900():
    people = [('Anna', 3, 12.5, '2024-01-31', True),
              ('Bernd', -7, 0.1, '1999-12-31', False),
              ('Anna', 1000000, 1e15, '1900-03-01', True),
              ('Caf\u00e9 cr\u00e8me', 0, -2.75, '2038-01-19', False)]
    rows = [[text('Name'), text('Qty'), text('Price'), text('When'), text('Flag'), text('Stamp'),
             text('Clock')]]
    for name, qty, price, when, flag in people:
        rows.append([text(name), number(qty), number(price, 'fix'), date(when), boolean(flag),
                     date(when + 'T13:45:30', 'stamp'), time('PT08H15M00S')])
    rows.append(None)  # an empty row in the middle
    rows.append([text('after gap'), blank(2), number(42)])
    rows.append([merged(text('merged across three'), 3), text('next to merge')])
    rows.append([text('long'), text(long_text())])
    rows.append([text('tail'), text('Anna')])
    numbers = table('Numbers', rows)

    f = [[text('Kind'), text('Result')]]
    f.append([text('number'), formula('[Numbers.C2]*2')])
    f.append([text('sum'), formula('SUM([Numbers.B2:.B5])')])
    f.append([text('text'), formula('CONCATENATE("ab";"cd")')])
    f.append([text('text from cell'), formula('[Numbers.A2]&"!"')])
    f.append([text('true'), formula('1<2')])
    f.append([text('false'), formula('1>2')])
    f.append([text('div0'), formula('1/0')])
    f.append([text('na'), formula('NA()')])
    f.append([text('value'), formula('"x"+1')])
    f.append([text('ref'), formula('INDIRECT("A0")')])
    f.append([text('num error'), formula('10^400')])
    f.append([text('empty text'), formula('""')])
    f.append([text('date'), formula('DATE(2024;2;29)', 'date')])
    f.append([text('stamp'), formula('DATE(2024;2;29)+0.75', 'stamp')])
    f.append([text('fraction'), formula('1/3')])
    f.append([text('big'), formula('2^40')])
    f.append([text('negative'), formula('-[Numbers.B2]')])
    f.append([text('if text'), formula('IF(1;"yes";"no")')])
    f.append([text('long text'), formula('REPT("xy";300)')])
    f.append([text('num'), formula('ROUND(2.675;2)')])
    f.append([text('last'), formula('ROW()')])
    formulas = table('Formulas', f)

    active = table('Active sheet', [[text('Here'), number(1)], [text('and'), number(2)]])
    return document([numbers, formulas, active])


def book1904():
    rows = [[text('When'), text('Stamp'), text('Number')],
            [date('2024-01-31'), date('2024-01-31T06:00:00', 'stamp'), number(45322)],
            [date('1904-01-02'), date('1999-12-31T23:59:59', 'stamp'), number(1)],
            [formula('DATE(2000;1;1)', 'date'), formula('[.A2]+0.5', 'stamp'), formula('[.A2]*1')]]
    rows.append([text('Anna'), boolean(True), formula('CONCATENATE([.A5];"!")')])
    rows.append(None)
    rows.append([merged(text('Anna'), 2), formula('1/0'), formula('[.B5]')])
    second = table('Second', [[text('x'), number(1.5)], [text('Anna'), formula('[.B1]*2')]])
    return document([table('Dates', rows), second], null_date='1904-01-01')


def activate(xlsx, tab):
    # Rewrites the workbook view's active tab in an .xlsx.
    import re
    import zipfile
    with zipfile.ZipFile(xlsx) as source:
        entries = [(info, source.read(info)) for info in source.infolist()]
    with zipfile.ZipFile(xlsx, 'w', zipfile.ZIP_DEFLATED) as target:
        for info, data in entries:
            if info.filename == 'xl/workbook.xml':
                text = re.sub(r' activeTab="\d+"', '', data.decode('utf-8'))
                text = text.replace('<workbookView ', '<workbookView activeTab="%d" ' % tab, 1)
                data = text.encode('utf-8')
            target.writestr(info, data)


if __name__ == '__main__':
    if sys.argv[1] == '--activate':
        activate(sys.argv[2], int(sys.argv[3]))
        sys.exit(0)
    folder = sys.argv[1]
    for name, make in (('book1900', book1900), ('book1904', book1904)):
        with open('%s/%s.fods' % (folder, name), 'w', encoding='utf-8') as out:
            out.write(make())
