// TField: text in and out of a field's value, and the data-access error type.
//
// Texts follow one fixed, locale-free form so that what the grid shows can be typed back:
// ISO dates ("2024-03-01"), times "13:05:09" (".250" when there are milliseconds), '.' as the
// decimal separator, the shortest text that reads back to the same double.
#include <QDate>
#include <QRegularExpression>
#include <QTime>
#include <charconv>
#include <cmath>
#include <limits>

#include "dataaccess/dataaccess.h"

namespace dataaccess {

// The prefixed form reads "Table1: Missing TableName property"; an empty component name drops the
// prefix and its colon. The text is stored as UTF-8, which is what what() returns.
EDatabaseError::EDatabaseError(const QString& componentName, const QString& text)
    : std::runtime_error(
          (componentName.isEmpty() ? text : componentName + QStringLiteral(": ") + text)
              .toStdString()) {}

// For errors that belong to no component, such as a text that setAsString() refuses.
EDatabaseError::EDatabaseError(const QString& text) : std::runtime_error(text.toStdString()) {}

namespace {

// Zero padding keeps the fixed ISO width: year 33, month 3, day 1 gives "0033-03-01", which
// parseDate() reads back to the same date.
QString formatDate(const dbengine::Date& d) {
  return QStringLiteral("%1-%2-%3")
      .arg(d.year, 4, 10, QChar('0'))
      .arg(d.month, 2, 10, QChar('0'))
      .arg(d.day, 2, 10, QChar('0'));
}

// Hours, minutes and seconds are padded to two digits each, so texts of this form also sort in
// time order.
QString formatTime(const dbengine::Time& t) {
  QString text = QStringLiteral("%1:%2:%3")
                     .arg(t.hour, 2, 10, QChar('0'))
                     .arg(t.minute, 2, 10, QChar('0'))
                     .arg(t.second, 2, 10, QChar('0'));
  // Milliseconds need the three-digit padding: 50 ms must become ".050", since parseTime() would
  // read ".50" as 500 ms.
  if (t.millisecond != 0) text += QStringLiteral(".%1").arg(t.millisecond, 3, 10, QChar('0'));
  return text;
}

// Without a format or precision argument, to_chars picks the shortest digits that read back to the
// same double, so 0.1 gives "0.1" and not a long binary expansion. It also ignores the locale.
QString formatDouble(double v) {
  if (std::isnan(v)) return QStringLiteral("NAN");
  if (std::isinf(v)) return v < 0 ? QStringLiteral("-INF") : QStringLiteral("INF");
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room and its error code needs no check.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
  return QString::fromLatin1(buffer, static_cast<int>(result.ptr - buffer));
}

// The words are made to fit the message in setAsString(): "'abc' is not a valid integer value for
// field 'Qty'". Types that share a parser in parseValue() mostly share a word here too.
const char* kindName(TFieldType type) {
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc:
    case TFieldType::ftLargeint:
      return "integer";
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency:
      return "floating point";
    case TFieldType::ftBCD:
      return "BCD";
    case TFieldType::ftBoolean:
      return "boolean";
    case TFieldType::ftDate:
      return "date";
    case TFieldType::ftTime:
      return "time";
    case TFieldType::ftDateTime:
      return "date and time";
    default:
      return "text";
  }
}

// Both ends belong to the range.
struct IntRange {
  qint64 min, max;
};

// The engine value is a 64-bit integer for each of these types, so the narrower limits of the
// field have to be checked separately.
IntRange integerRange(TFieldType type) {
  switch (type) {
    case TFieldType::ftSmallint:
      return {-32768, 32767};
    case TFieldType::ftWord:
      return {0, 65535};
    case TFieldType::ftInteger:
    case TFieldType::ftAutoInc:
      return {std::numeric_limits<qint32>::min(), std::numeric_limits<qint32>::max()};
    // Serves ftLargeint: the limits equal those of qint64, so only the overflow check inside
    // toLongLong() can refuse a number.
    default:
      return {std::numeric_limits<qint64>::min(), std::numeric_limits<qint64>::max()};
  }
}

std::optional<dbengine::Date> parseDate(const QString& text) {
  // Anchored at both ends, so trailing text makes the match fail. Month and day may have one
  // digit: "2024-3-1" is read like "2024-03-01".
  static const QRegularExpression iso(QStringLiteral("^(\\d{1,4})-(\\d{1,2})-(\\d{1,2})$"));
  auto m = iso.match(text);
  if (!m.hasMatch()) return std::nullopt;
  dbengine::Date d{m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt()};
  // The pattern only counts digits and would let "2024-13-45" through, so the calendar check has
  // to follow it.
  if (!dbengine::isValidDate(d)) return std::nullopt;
  return d;
}

// Accepts "13:05", "13:05:09" and "13:05:09.25". A fraction is possible only after seconds,
// because its group is nested inside theirs.
std::optional<dbengine::Time> parseTime(const QString& text) {
  static const QRegularExpression re(
      QStringLiteral("^(\\d{1,2}):(\\d{1,2})(?::(\\d{1,2})(?:\\.(\\d{1,3}))?)?$"));
  auto m = re.match(text);
  if (!m.hasMatch()) return std::nullopt;
  // Without seconds, captured(3) is an empty string and toInt() gives 0, so "13:05" becomes
  // 13:05:00.
  dbengine::Time t{m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt(), 0};
  if (m.capturedLength(4) > 0) {
    // The digits are a decimal fraction, not a count of milliseconds, so they are filled up on the
    // right: ".5" becomes "500" and ".25" becomes "250".
    QString ms = m.captured(4);
    while (ms.size() < 3) ms += QChar('0');
    t.millisecond = ms.toInt();
  }
  // Only upper limits are checked, as the pattern admits no sign. 24:00 and a leap second of 60
  // are refused.
  if (t.hour > 23 || t.minute > 59 || t.second > 59) return std::nullopt;
  return t;
}

std::optional<dbengine::DateTime> parseDateTime(const QString& text) {
  // The first blank or 'T' separates date from time, so both "2024-03-01 13:05" and
  // "2024-03-01T13:05" are read.
  const qsizetype split = text.indexOf(QRegularExpression(QStringLiteral("[ T]")));
  // A date alone stands for midnight of that day.
  if (split < 0) {
    auto d = parseDate(text);
    if (!d) return std::nullopt;
    return dbengine::DateTime{*d, {}};
  }
  auto d = parseDate(text.left(split));
  // Trimming lets more than one blank stand between the two parts. Once there is a separator, both
  // parts must parse.
  auto t = parseTime(text.mid(split + 1).trimmed());
  if (!d || !t) return std::nullopt;
  return dbengine::DateTime{*d, *t};
}

// Canonical decimal text ("+1.50" -> "1.50", ".5" -> "0.5"), or nullopt.
std::optional<std::string> parseDecimal(const QString& text) {
  // Whole part and fraction are each optional, so the pattern alone also matches "", "-" and ".";
  // the next check refuses texts with no digit on either side.
  static const QRegularExpression re(QStringLiteral("^([+-]?)(\\d*)(?:\\.(\\d*))?$"));
  auto m = re.match(text);
  if (!m.hasMatch() || (m.capturedLength(2) == 0 && m.capturedLength(3) == 0)) return std::nullopt;
  // Leading zeros go, but one digit stays: "007.50" becomes "7.50" and "000" becomes "0". Trailing
  // zeros of the fraction are kept.
  QString whole = m.captured(2);
  while (whole.size() > 1 && whole.startsWith(QChar('0'))) whole.remove(0, 1);
  if (whole.isEmpty()) whole = QStringLiteral("0");
  // Only a minus is carried over; a plus is dropped.
  QString result = (m.captured(1) == QStringLiteral("-") ? QStringLiteral("-") : QString()) + whole;
  // A point with nothing after it disappears, so "5." becomes "5".
  if (m.capturedLength(3) > 0) result += QChar('.') + m.captured(3);
  return result.toStdString();
}

// Ignoring case lets the "True" and "False" that valueText() writes be read back.
std::optional<bool> parseBoolean(const QString& text) {
  const QString t = text.toLower();
  if (t == QLatin1String("true") || t == QLatin1String("t") || t == QLatin1String("yes") ||
      t == QLatin1String("y") || t == QLatin1String("1"))
    return true;
  if (t == QLatin1String("false") || t == QLatin1String("f") || t == QLatin1String("no") ||
      t == QLatin1String("n") || t == QLatin1String("0"))
    return false;
  return std::nullopt;
}

// The value `text` gives for a field of `type`, or nullopt when it does not parse.
std::optional<dbengine::Value> parseValue(TFieldType type, const QString& raw) {
  // Blanks around typed numbers, dates and booleans are ignored. The text and binary branches
  // below take `raw` instead.
  const QString text = raw.trimmed();
  switch (type) {
    case TFieldType::ftSmallint:
    case TFieldType::ftInteger:
    case TFieldType::ftWord:
    case TFieldType::ftAutoInc:
    case TFieldType::ftLargeint: {
      bool ok = false;
      const qint64 v = text.toLongLong(&ok);
      const IntRange range = integerRange(type);
      // `ok` is false for an empty text, stray characters or 64-bit overflow. The range then
      // applies the field's own limits: 40000 is refused for ftSmallint but fits ftWord.
      if (!ok || v < range.min || v > range.max) return std::nullopt;
      return dbengine::Value(std::int64_t{v});
    }
    case TFieldType::ftFloat:
    case TFieldType::ftCurrency: {
      bool ok = false;
      const double v = text.toDouble(&ok);
      if (!ok || !std::isfinite(v)) return std::nullopt;
      return dbengine::Value(v);
    }
    case TFieldType::ftBCD: {
      auto d = parseDecimal(text);
      if (!d) return std::nullopt;
      // The value stays decimal text and does not pass through a double, which keeps digits that a
      // double could not hold.
      return dbengine::Value(dbengine::Decimal{*d});
    }
    case TFieldType::ftBoolean: {
      auto b = parseBoolean(text);
      if (!b) return std::nullopt;
      return dbengine::Value(*b);
    }
    case TFieldType::ftDate: {
      auto d = parseDate(text);
      if (!d) return std::nullopt;
      return dbengine::Value(*d);
    }
    case TFieldType::ftTime: {
      auto t = parseTime(text);
      if (!t) return std::nullopt;
      return dbengine::Value(*t);
    }
    case TFieldType::ftDateTime: {
      auto dt = parseDateTime(text);
      if (!dt) return std::nullopt;
      return dbengine::Value(*dt);
    }
    case TFieldType::ftBytes:
    case TFieldType::ftVarBytes:
    case TFieldType::ftBlob:
    case TFieldType::ftGraphic:
    case TFieldType::ftParadoxOle:
    case TFieldType::ftDBaseOle:
    case TFieldType::ftTypedBinary:
      // The bytes are the UTF-8 form of the text as typed. This branch cannot fail, and neither
      // can the default one.
      return dbengine::Value(dbengine::Bytes{raw.toStdString()});
    default:
      // Text keeps its blanks: they may be part of the value.
      return dbengine::Value(raw.toStdString());
  }
}

}  // namespace

// The field holds no value itself, only its table and its position in the table's rows. The table
// owns its fields and destroys them in close(), so a TField pointer must not be kept past that.
TField::TField(TTable* dataSet, int index, TFieldDef def)
    : dataSet_(dataSet), index_(index), def_(std::move(def)) {}

bool TField::isNull() const {
  return dbengine::isNull(value());
}

// May read the record from the cursor on first use; during an edit it gives the edit buffer's
// value. The reference points into the table's row, so copy the value if it must outlive a move or
// an edit.
const dbengine::Value& TField::value() const {
  return dataSet_->currentValue(index_);
}

// Puts the table into edit mode if it is only browsing; the value reaches storage with post().
void TField::setValue(const dbengine::Value& value) {
  dataSet_->setCurrentValue(index_, value);
}

void TField::setAsString(const QString& text) {
  // An empty text means null for each field type, so an empty string cannot be entered this way. A
  // text of blanks goes on to the parser: a text field keeps the blanks, an integer field refuses
  // them.
  if (text.isEmpty()) {
    setValue(dbengine::Null{});
    return;
  }
  // Parsing comes before setValue(), so a refused text leaves the record unchanged and does not
  // start an edit.
  auto parsed = parseValue(def_.dataType, text);
  if (!parsed)
    throw EDatabaseError(QStringLiteral("'%1' is not a valid %2 value for field '%3'")
                             .arg(text, QString::fromLatin1(kindName(def_.dataType)), def_.name));
  setValue(*parsed);
}

QString TField::displayText() const {
  return valueText(value());
}

// Static because it needs no field: compareValues() in table.cpp also uses it to order values that
// are neither numbers nor strings.
QString TField::valueText(const dbengine::Value& v) {
  struct Visitor {
    // Null shows as an empty text, which setAsString() turns back into null.
    QString operator()(const dbengine::Null&) const { return {}; }
    QString operator()(bool b) const {
      return b ? QStringLiteral("True") : QStringLiteral("False");
    }
    QString operator()(std::int64_t i) const { return QString::number(i); }
    QString operator()(double d) const { return formatDouble(d); }
    QString operator()(const std::string& s) const { return QString::fromStdString(s); }
    QString operator()(const dbengine::Date& d) const { return formatDate(d); }
    QString operator()(const dbengine::Time& t) const { return formatTime(t); }
    QString operator()(const dbengine::DateTime& dt) const {
      // The time is written even at midnight: "2024-03-01 00:00:00".
      return formatDate(dt.date) + QChar(' ') + formatTime(dt.time);
    }
    QString operator()(const dbengine::Decimal& d) const { return QString::fromStdString(d.text); }
    QString operator()(const dbengine::Bytes& b) const {
      // The bytes are not shown, only whether there are some: capitals stand for a value with
      // content.
      return b.data.empty() ? QStringLiteral("(Blob)") : QStringLiteral("(BLOB)");
    }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace dataaccess
