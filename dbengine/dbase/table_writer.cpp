#include "dbengine/dbase/table_writer.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <set>

#include "dbengine/dbase/codepage.h"
#include "dbengine/dbase/dbf_format.h"
#include "dbengine/dbase/memo.h"
#include "dbengine/dbase/record_codec.h"
#include "dbengine/dbase/value_text.h"
#include "dbengine/status.h"

namespace dbengine::dbase {
namespace fs = std::filesystem;

namespace {

constexpr std::size_t kFlushBytes = 1 << 20;

[[noreturn]] void invalid(Status code, const std::string& detail) {
  throw EngineError::fromStatus(code, {detail});
}

bool validName(const std::string& name, int maxLength) {
  if (name.empty() || static_cast<int>(name.size()) > maxLength) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Checks one spec and fills in the length of fixed-size types.
void checkSpec(DbaseFieldSpec& spec, int level) {
  const std::string label = "field " + spec.name + " (" + std::string(1, spec.type) + ")";
  auto fixed = [&](int length) {
    if (spec.length == 0) spec.length = length;
    if (spec.length != length || spec.decimals != 0)
      invalid(status::invalidParameter, label + " must have length " + std::to_string(length));
  };
  switch (spec.type) {
    case 'C':
      if (spec.length < 1 || spec.length > 254 || spec.decimals != 0)
        invalid(status::invalidParameter, label + ": a character field holds 1 to 254 characters");
      return;
    case 'N':
    case 'F':
      if (spec.length < 1 || spec.length > 20 || spec.decimals < 0 ||
          (spec.decimals > 0 && spec.decimals > std::min(15, spec.length - 2)))
        invalid(status::invalidParameter,
                label +
                    ": a number field is 1 to 20 wide with up to 15 decimals that leave room "
                    "for the point");
      return;
    case 'L':
      fixed(1);
      return;
    case 'D':
      fixed(8);
      return;
    case 'M':
      fixed(10);
      return;
    case 'I':
    case '+':
      if (level == 7) return fixed(4);
      break;
    case 'O':
    case '@':
      if (level == 7) return fixed(8);
      break;
    default:
      break;
  }
  invalid(status::unsupportedFormat,
          label + ": this field type cannot be written at dBASE level " + std::to_string(level));
}

const char* languageDriverName(int codePage) {
  switch (codePage) {
    case 437:
      return "DB437US0";
    case 850:
      return "DB850US0";
    case 852:
      return "DB852CZ0";
    case 866:
      return "DB866RU0";
    case 1250:
      return "DBWINEE0";
    case 1251:
      return "DBWINCY0";
    case 1252:
      return "DBWINUS0";
    default:
      return "";
  }
}

// `name` beside the table: "out.dbf" -> "out.dbt"; "out" -> "out.dbt".
fs::path sidecarPath(const fs::path& table, const std::string& ext) {
  return table.parent_path() / (table.stem().string() + ext);
}

std::atomic<unsigned> temporaryCounter{0};

// A table that somebody has open is not replaced under them.
void ensureNotInUse(platform::FileSystem& fsys, const fs::path& target) {
  if (!fsys.exists(target)) return;
  std::unique_ptr<platform::File> file;
  try {
    file = fsys.open(target, platform::OpenMode::readWrite);
  } catch (const platform::FileError&) {
    return;  // the rename will report what is wrong
  }
  if (!file->tryLock(platform::LockMode::exclusive))
    throw EngineError::fromStatus(status::tableInUse,
                                  {target.string() + ": the table is open and cannot be replaced"});
}

}  // namespace

struct DbaseTableWriter::State {
  fs::path target;
  platform::FileSystem* fs = nullptr;
  DbaseWriterOptions options;
  Header header;
  std::unique_ptr<TextCodec> codec;
  std::unique_ptr<MemoFile> memo;
  std::unique_ptr<RecordCodec> records;
  std::unique_ptr<platform::File> dbf;
  fs::path dbfTemp, memoTemp, cpgTemp;
  std::vector<fs::path> temporaries;  // not yet renamed into place
  std::string buffer;
  std::uint64_t writeOffset = 0;
  std::uint32_t count = 0;
  std::vector<unsigned char> scratch;
  std::vector<std::uint32_t> nextAutoInc;  // per field; level 7 '+'
  bool committed = false;

  // Creates a new temporary file beside the target.
  std::unique_ptr<platform::File> createTemporary(const std::string& ext, fs::path& path) {
    for (int attempt = 0;; ++attempt) {
      path = target.parent_path() /
             ("." + target.stem().string() + ext + "." + std::to_string(::getpid()) + "." +
              std::to_string(temporaryCounter++) + ".tmp");
      try {
        auto file = fs->open(path, platform::OpenMode::createNew);
        temporaries.push_back(path);
        return file;
      } catch (const platform::FileError& e) {
        if (e.errorNumber() != EEXIST || attempt > 100)
          throw EngineError::fromStatus(status::fileOpenFailed, {e.what()});
      }
    }
  }

  std::vector<unsigned char> headerBytes() const {
    const bool level7 = options.level == 7;
    std::vector<unsigned char> h(header.headerLength, 0);
    h[0] = header.version;
    const auto date = lastUpdateToday();
    std::copy(date.begin(), date.end(), h.begin() + 1);
    writeLe32(&h[4], count);
    writeLe16(&h[8], header.headerLength);
    writeLe16(&h[10], header.recordLength);
    h[29] = header.ldid;
    std::size_t pos = 32;
    if (level7) {
      const char* ldName = languageDriverName(codec->codePage());
      std::memcpy(&h[32], ldName, std::strlen(ldName));
      pos = 68;
    }
    for (std::size_t i = 0; i < header.fields.size(); ++i) {
      const FieldInfo& f = header.fields[i];
      unsigned char* d = &h[pos];
      std::memcpy(d, f.name.data(), f.name.size());
      if (level7) {
        d[32] = static_cast<unsigned char>(f.type);
        d[33] = static_cast<unsigned char>(f.length);
        d[34] = static_cast<unsigned char>(f.decimals);
        if (f.type == '+') writeLe32(d + 40, nextAutoInc[i]);
        pos += 48;
      } else {
        d[11] = static_cast<unsigned char>(f.type);
        d[16] = static_cast<unsigned char>(f.length);
        d[17] = static_cast<unsigned char>(f.decimals);
        pos += 32;
      }
    }
    h[pos] = kHeaderTerminator;
    return h;
  }

  void flushBuffer() {
    if (buffer.empty()) return;
    dbf->writeAt(writeOffset, buffer.data(), buffer.size());
    writeOffset += buffer.size();
    buffer.clear();
  }

  void removeTemporaries() noexcept {
    dbf.reset();
    memo.reset();
    for (const auto& p : temporaries) fs->remove(p);
    temporaries.clear();
  }
};

DbaseTableWriter::DbaseTableWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

DbaseTableWriter::~DbaseTableWriter() {
  if (state_ && !state_->committed) state_->removeTemporaries();
}

std::unique_ptr<DbaseTableWriter> DbaseTableWriter::create(const fs::path& path,
                                                           std::vector<DbaseFieldSpec> specs,
                                                           DbaseWriterOptions options) {
  if (options.level != 4 && options.level != 7)
    invalid(status::invalidParameter, "the dBASE level must be 4 or 7");
  if (specs.empty()) invalid(status::invalidParameter, path.string() + ": a table needs fields");
  const int maxFields = options.level == 7 ? 1024 : 255;
  if (static_cast<int>(specs.size()) > maxFields)
    invalid(status::invalidParameter,
            path.string() + ": more than " + std::to_string(maxFields) + " fields");
  const int maxName = options.level == 7 ? 31 : 10;
  std::set<std::string> seen;
  for (auto& spec : specs) {
    if (!validName(spec.name, maxName))
      invalid(status::invalidFieldName,
              "'" + spec.name + "': a field name has 1 to " + std::to_string(maxName) +
                  " letters, digits or underscores and starts with a letter");
    if (!seen.insert(upper(spec.name)).second)
      invalid(status::invalidFieldName, "'" + spec.name + "': the field name is used twice");
    checkSpec(spec, options.level);
  }

  auto state = std::make_unique<State>();
  state->target = path;
  state->options = options;
  state->fs = options.fileSystem ? options.fileSystem : &platform::realFileSystem();
  state->codec = std::make_unique<TextCodec>(options.codePage);

  Header& h = state->header;
  h.flavor = options.level == 7 ? Flavor::dbase7 : Flavor::dbase4;
  h.ldid = ldidFromCodePage(options.codePage);
  int offset = 0;
  for (const auto& spec : specs) {
    FieldInfo f;
    f.name = spec.name;
    f.type = spec.type;
    f.length = spec.length;
    f.decimals = spec.decimals;
    f.offset = offset;
    offset += f.length;
    f.desc = describeField(h.flavor, f);
    h.fields.push_back(std::move(f));
  }
  if (offset + 1 > 0xFFFF)
    invalid(status::invalidParameter, path.string() + ": the record is too long");
  h.recordLength = static_cast<std::uint16_t>(offset + 1);
  const bool memo = h.hasMemoFields();
  h.version = options.level == 7 ? (memo ? 0x8C : 0x04) : (memo ? 0x8B : 0x03);
  const std::size_t headerLength =
      options.level == 7 ? 68 + 48 * specs.size() + 1 : 32 + 32 * specs.size() + 1;
  if (headerLength > 0xFFFF) invalid(status::invalidParameter, path.string() + ": too many fields");
  h.headerLength = static_cast<std::uint16_t>(headerLength);
  state->nextAutoInc.assign(specs.size(), 1);

  try {
    state->dbf = state->createTemporary(".dbf", state->dbfTemp);
    if (memo)
      state->memo = MemoFile::create(state->createTemporary(".dbt", state->memoTemp),
                                     MemoLayout::dbase4, upper(path.stem().string()));
  } catch (const platform::FileError& e) {
    state->removeTemporaries();
    throw EngineError::fromStatus(status::ioError, {e.what()});
  } catch (...) {
    state->removeTemporaries();
    throw;
  }
  state->records =
      std::make_unique<RecordCodec>(h, *state->codec, state->memo.get(), path.filename().string());
  state->writeOffset = h.headerLength;
  state->scratch.resize(h.recordLength);
  return std::unique_ptr<DbaseTableWriter>(new DbaseTableWriter(std::move(state)));
}

void DbaseTableWriter::append(const Row& row) {
  State& s = *state_;
  if (s.committed)
    invalid(status::notEditable, s.target.string() + ": the table is already written");
  if (s.count == 0xFFFFFFFFu)
    invalid(status::valueNotStorable, s.target.string() + ": the table is full");
  const Row* source = &row;
  Row filled;
  const auto& fields = s.header.fields;
  for (std::size_t i = 0; i < fields.size() && i < row.size(); ++i) {
    if (fields[i].type != '+') continue;
    if (source == &row) {
      filled = row;
      source = &filled;
    }
    if (isNull(filled[i])) filled[i] = static_cast<std::int64_t>(s.nextAutoInc[i]);
  }
  try {
    s.records->encode(*source, std::int64_t{s.count} + 1, s.scratch.data());
    for (std::size_t i = 0; i < fields.size() && i < source->size(); ++i)
      if (const auto* v = std::get_if<std::int64_t>(&(*source)[i]);
          fields[i].type == '+' && v && *v >= s.nextAutoInc[i])
        s.nextAutoInc[i] = static_cast<std::uint32_t>(*v + 1);
    s.buffer.append(reinterpret_cast<const char*>(s.scratch.data()), s.scratch.size());
    ++s.count;
    if (s.buffer.size() >= kFlushBytes) s.flushBuffer();
  } catch (const platform::FileError& e) {
    throw EngineError::fromStatus(status::ioError, {e.what()});
  }
}

void DbaseTableWriter::commit() {
  State& s = *state_;
  if (s.committed) return;
  try {
    s.buffer += static_cast<char>(kEndOfFile);
    s.flushBuffer();
    const auto header = s.headerBytes();
    s.dbf->writeAt(0, header.data(), header.size());
    s.dbf->sync();
    if (s.memo) s.memo->file().sync();
    auto cpg = s.createTemporary(".cpg", s.cpgTemp);
    const std::string text = codePageSidecarText(s.codec->codePage());
    cpg->writeAt(0, text.data(), text.size());
    cpg->sync();
    cpg->close();
    s.dbf->close();
    if (s.memo) s.memo->file().close();

    ensureNotInUse(*s.fs, s.target);
    const fs::path memoTarget = sidecarPath(s.target, ".dbt");
    const fs::path cpgTarget = sidecarPath(s.target, ".cpg");
    bool replacedSidecar = false;
    try {
      if (s.memo) {
        const bool existed = s.fs->exists(memoTarget);
        s.fs->rename(s.memoTemp, memoTarget);
        std::erase(s.temporaries, s.memoTemp);
        replacedSidecar |= existed;
      }
      const bool existed = s.fs->exists(cpgTarget);
      s.fs->rename(s.cpgTemp, cpgTarget);
      std::erase(s.temporaries, s.cpgTemp);
      replacedSidecar |= existed;
      s.fs->rename(s.dbfTemp, s.target);
    } catch (...) {
      // An earlier table must not be left beside sidecars that are no longer its own.
      if (replacedSidecar) s.fs->remove(s.target);
      throw;
    }
    std::erase(s.temporaries, s.dbfTemp);
    if (!s.memo) s.fs->remove(memoTarget);  // a memo file of a table that was replaced
    s.committed = true;
  } catch (const platform::FileError& e) {
    s.removeTemporaries();
    throw EngineError::fromStatus(status::ioError, {e.what()});
  } catch (...) {
    s.removeTemporaries();
    throw;
  }
}

std::int64_t DbaseTableWriter::recordCount() const {
  return state_->count;
}

const std::vector<FieldDesc>& DbaseTableWriter::fields() const {
  return state_->records->fields();
}

// ---------------------------------------------------------------------------------------------
// Planning

struct ColumnSurvey::Codec {
  explicit Codec(int codePage) : text(codePage) {}
  TextCodec text;
};

ColumnSurvey::ColumnSurvey(std::vector<FieldDesc> fields, int codePage)
    : fields_(std::move(fields)),
      maxima_(fields_.size()),
      codec_(std::make_unique<Codec>(codePage)) {}

ColumnSurvey::~ColumnSurvey() = default;

namespace {
bool isTextType(FieldType t) {
  switch (t) {
    case FieldType::ftString:
    case FieldType::ftFixedChar:
    case FieldType::ftMemo:
    case FieldType::ftFmtMemo:
    case FieldType::ftUnknown:
      return true;
    default:
      return false;
  }
}
}  // namespace

namespace {

bool asciiOnly(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// Digits of |v| (1 for zero).
int integerDigitCount(std::int64_t v) {
  std::uint64_t u = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  int digits = 1;
  while (u >= 10) {
    u /= 10;
    ++digits;
  }
  return digits;
}

// Records plain decimal text ("-12.50", " 3 ") in `m` as canonicalNumber and splitDecimal would
// read it, without building strings; false when the text is not a plain decimal number.
bool measurePlainDecimal(std::string_view text, ColumnMaxima& m) {
  const auto parts = splitDecimalViews(text);
  if (!parts) return false;
  const auto [negative, integer, fraction] = *parts;
  m.integerDigits = std::max(m.integerDigits, std::max(1, static_cast<int>(integer.size())));
  m.decimals = std::max(m.decimals, static_cast<int>(fraction.size()));
  m.negative |= negative;
  return true;
}

// What the general path records for a number value: its canonical text split into parts.
void measureCanonical(const Value& v, ColumnMaxima& m) {
  const auto number = canonicalNumber(v);
  if (!number) return;
  DecimalParts parts;
  if (splitDecimal(*number, parts)) {
    m.integerDigits =
        std::max(m.integerDigits, static_cast<int>(std::max<std::size_t>(1, parts.integer.size())));
    m.decimals = std::max(m.decimals, static_cast<int>(parts.fraction.size()));
    m.negative |= parts.negative;
  }
}

// A double as its 15-significant-digit text; the text with an exponent takes the general path.
void measureDouble(double d, ColumnMaxima& m) {
  if (!std::isfinite(d)) return;
  char buffer[64];
  const auto [end, ec] =
      std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::general, 15);
  if (ec != std::errc()) return;
  const std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
  if (text.find_first_of("eE") != std::string_view::npos) return measureCanonical(Value{d}, m);
  measurePlainDecimal(text, m);
}

}  // namespace

void ColumnSurvey::observe(const Row& row) {
  for (std::size_t i = 0; i < fields_.size() && i < row.size(); ++i) {
    const Value& v = row[i];
    if (isNull(v)) continue;
    ColumnMaxima& m = maxima_[i];
    ++m.values;
    const auto* text = std::get_if<std::string>(&v);
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      m.integerDigits = std::max(m.integerDigits, integerDigitCount(*n));
      m.negative |= *n < 0;
    } else if (const auto* d = std::get_if<double>(&v)) {
      measureDouble(*d, m);
    } else if (const auto* dec = std::get_if<Decimal>(&v)) {
      measurePlainDecimal(dec->text, m);
    } else if (const auto* t = std::get_if<Time>(&v)) {
      m.subSecond |= t->millisecond != 0;
    } else if (const auto* dt = std::get_if<DateTime>(&v)) {
      m.subSecond |= dt->time.millisecond != 0;
    }
    if (!isTextType(fields_[i].type) && !text) continue;
    // Every supported code page keeps ASCII as it is, byte for byte.
    if (text && asciiOnly(*text)) {
      m.textBytes = std::max(m.textBytes, static_cast<int>(text->size()));
      continue;
    }
    const auto shown = valueAsText(v);
    const auto bytes = codec_->text.fromUtf8(*shown);
    if (!bytes)
      throw EngineError::fromStatus(
          status::codePageMismatch,
          {"field " + fields_[i].name + ": \"" + *shown + "\" holds a character that code page " +
           std::to_string(codec_->text.codePage()) + " cannot represent"});
    m.textBytes = std::max(m.textBytes, static_cast<int>(bytes->size()));
  }
}

std::vector<std::string> fitFieldNames(const std::vector<std::string>& names, int maxLength) {
  std::vector<std::string> out;
  std::set<std::string> used;
  for (const auto& original : names) {
    std::string name;
    for (char c : original) {
      const auto u = static_cast<unsigned char>(c);
      if (std::isalnum(u) && u < 0x80)
        name += static_cast<char>(std::toupper(u));
      else if (u < 0x80 || (u & 0xC0) == 0xC0)
        name += '_';  // one '_' per character
    }
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) name = "F" + name;
    if (static_cast<int>(name.size()) > maxLength) name.resize(maxLength);
    std::string candidate = name;
    for (int n = 2; used.count(candidate); ++n) {
      const std::string suffix = "_" + std::to_string(n);
      candidate =
          name.substr(0, std::min<std::size_t>(name.size(), maxLength - suffix.size())) + suffix;
    }
    used.insert(candidate);
    out.push_back(candidate);
  }
  return out;
}

std::vector<DbaseFieldSpec> planFieldSpecs(const std::vector<FieldDesc>& fields,
                                           const std::vector<ColumnMaxima>& maxima, int level) {
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name);
  names = fitFieldNames(names, level == 7 ? 31 : 10);
  const bool level7 = level == 7;

  std::vector<DbaseFieldSpec> specs;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const FieldDesc& f = fields[i];
    const ColumnMaxima m = i < maxima.size() ? maxima[i] : ColumnMaxima{};
    const bool seen = m.values > 0;
    DbaseFieldSpec spec{names[i], 'C', 0, 0};
    // `keptDecimals`: a declared scale that the table keeps even where the values need fewer.
    auto numeric = [&](int defaultWidth, int defaultDecimals, int keptDecimals = 0) {
      int decimals = seen ? std::max(m.decimals, keptDecimals) : defaultDecimals;
      decimals = std::min(decimals, 15);
      int width =
          seen ? (m.negative ? 1 : 0) + std::max(1, m.integerDigits) + (decimals ? decimals + 1 : 0)
               : defaultWidth;
      width = std::clamp(width, 1, 20);
      if (decimals > 0 && decimals > width - 2) decimals = std::max(0, width - 2);
      spec.type = 'N';
      spec.length = width;
      spec.decimals = decimals;
    };
    switch (f.type) {
      case FieldType::ftString:
      case FieldType::ftFixedChar: {
        const int length = seen ? m.textBytes : f.size;
        if (length > 254) {
          spec.type = 'M';
          spec.length = 10;
        } else {
          spec.length = std::max(1, length);
        }
        break;
      }
      case FieldType::ftSmallint:
      case FieldType::ftWord:
      case FieldType::ftInteger:
        if (level7)
          spec = {names[i], 'I', 4, 0};
        else
          numeric(f.type == FieldType::ftInteger ? 11 : 6, 0);
        break;
      case FieldType::ftAutoInc:
        if (level7)
          spec = {names[i], '+', 4, 0};
        else
          numeric(11, 0);
        break;
      case FieldType::ftLargeint:
        spec = {names[i], 'N', 20, 0};
        break;
      case FieldType::ftFloat:
        if (level7)
          spec = {names[i], 'O', 8, 0};
        else
          numeric(20, 6);
        break;
      case FieldType::ftCurrency:
        numeric(20, 4);
        break;
      case FieldType::ftBCD:
        numeric(std::min(20, std::max(1, f.size) + (f.precision ? 1 : 0) + 1), f.precision,
                f.precision);
        break;
      case FieldType::ftBoolean:
        spec = {names[i], 'L', 1, 0};
        break;
      case FieldType::ftDate:
        spec = {names[i], 'D', 8, 0};
        break;
      case FieldType::ftTime:
        spec.length = m.subSecond ? 12 : 8;
        break;
      case FieldType::ftDateTime:
        if (level7)
          spec = {names[i], '@', 8, 0};
        else
          spec.length = m.subSecond ? 23 : 19;
        break;
      default:
        spec = {names[i], 'M', 10, 0};
        break;
    }
    specs.push_back(spec);
  }
  return specs;
}

}  // namespace dbengine::dbase
