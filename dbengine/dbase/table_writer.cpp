/*
 * Writes a new dBASE table under temporary names and puts it in place only when it is complete; a
 * second part plans the fields for such a table from the source's columns and a survey of their
 * values. A row passes through append, where counters are filled in and the record codec turns it
 * into bytes, into a buffer that goes to the file in groups, with the header rewritten after each
 * group. The layout may still change while records are being written, in which case the records on
 * file are moved in place. Nothing appears under the target's name until commit, which may succeed
 * once; a writer destroyed before that deletes its temporaries. On the planning side, ColumnSurvey
 * gathers maxima row by row, and planFieldSpecs turns these and the declared types into specs that
 * create accepts.
 */
#include "dbengine/dbase/table_writer.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>

#include "dbengine/dbase/codepage.h"
#include "dbengine/dbase/dbf_format.h"
#include "dbengine/dbase/memo.h"
#include "dbengine/dbase/record_codec.h"
#include "dbengine/dbase/value_text.h"
#include "dbengine/status.h"

namespace dbengine::dbase {
namespace fs = std::filesystem;

namespace {

// Records gather in memory until they reach 1,048,576 bytes. relayField also sizes the groups it
// moves by this.
constexpr std::size_t kFlushBytes = 1 << 20;

// Being noreturn, it lets checks end here without a return after them; checkSpec closes with such
// a call.
[[noreturn]] void invalid(Status code, const std::string& detail) {
  throw EngineError::fromStatus(code, {detail});
}

// isalpha follows the locale, but the final test admits ASCII only and covers the first character
// too, so an accented letter is refused under any locale.
bool validName(const std::string& name, int maxLength) {
  if (name.empty() || static_cast<int>(name.size()) > maxLength) return false;
  if (!std::isalpha(static_cast<unsigned char>(name[0]))) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

// The cast comes first because toupper is undefined for a negative char, which bytes from 0x80 up
// can be.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Checks one spec and fills in the length of fixed-size types.
void checkSpec(DbaseFieldSpec& spec, int level) {
  const std::string label = "field " + spec.name + " (" + std::string(1, spec.type) + ")";
  // A length of 0 asks for the type's own length, and any other length or any decimals are
  // refused. A 'D' with length 0 becomes 8, while one with length 7 throws.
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
      // Decimals need one digit and the point before them: length 5 takes 3 decimals ("9.999"),
      // length 4 does not.
      if (spec.length < 1 || spec.length > kMaxFloatWidth || spec.decimals < 0 ||
          (spec.decimals > 0 && spec.decimals > spec.length - 2))
        invalid(status::invalidParameter, label + ": a number field is 1 to " +
                                              std::to_string(kMaxFloatWidth) +
                                              " wide with decimals that leave room for the point");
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
      // At level 4 the break leads to the throw below the switch, the same end an unknown type
      // letter meets.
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

// A code page without a name here gives an empty string, so headerBytes copies no bytes and the
// name's place in the header stays zero.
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
  // Only the last extension is replaced: "a.b.dbf" gives "a.b.dbt".
  return table.parent_path() / (table.stem().string() + ext);
}

// Shared by the writers of this process, and atomic so that writers on different threads never
// draw the same number. The process id in the name keeps processes apart.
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
  // A lock that is refused is taken as the sign that another user has the table open.
  if (!file->tryLock(platform::LockMode::exclusive))
    throw EngineError::fromStatus(status::tableInUse,
                                  {target.string() + ": the table is open and cannot be replaced"});
}

}  // namespace

// The record codec keeps references to `header` and `*codec` and a plain pointer to the memo file.
// So a State stays at one address, and `records` is declared after them so that it is destroyed
// before them.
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
  // Where the next group of records goes: just behind the records already on file.
  std::uint64_t writeOffset = 0;
  // Counts the records still in `buffer` too, so it matches the file only right after a flush.
  std::uint32_t count = 0;
  // Holds one encoded record and must be exactly recordLength bytes long, because append copies
  // its whole size into the buffer.
  std::vector<unsigned char> scratch;
  std::vector<std::uint32_t> nextAutoInc;  // per field; level 7 '+'
  std::vector<bool> holdsValue;            // per field: a record written holds a value in it
  std::size_t fieldsWithoutValue = 0;      // fields whose holdsValue is still false
  bool autoIncrements = false;             // a '+' field
  bool hasMemos = false;                   // an 'M' field
  bool committed = false;

  // Creates a new temporary file beside the target.
  std::unique_ptr<platform::File> createTemporary(const std::string& ext, fs::path& path) {
    // For "out.dbf" the name is like ".out.dbf.1234.0.tmp", with the process id and the counter.
    // Each attempt draws a new counter value, so a name that is taken is not tried again.
    for (int attempt = 0;; ++attempt) {
      path = target.parent_path() /
             ("." + target.stem().string() + ext + "." + std::to_string(::getpid()) + "." +
              std::to_string(temporaryCounter++) + ".tmp");
      try {
        auto file = fs->open(path, platform::OpenMode::createNew);
        // Noted as soon as the file exists, so that removeTemporaries finds it even when the next
        // step fails.
        temporaries.push_back(path);
        return file;
      } catch (const platform::FileError& e) {
        // Only a name that already exists is worth another try; other errors end the loop at once,
        // and so does a long run of taken names.
        if (e.errorNumber() != EEXIST || attempt > 100)
          throw EngineError::fromStatus(status::fileOpenFailed, {e.what()});
      }
    }
  }

  // Builds the whole header from the current state, so that it can be written again after each
  // group and after a change of layout. Its length depends only on the level and the number of
  // fields, so the records behind it never have to move for it.
  std::vector<unsigned char> headerBytes() const {
    const bool level7 = options.level == 7;
    // Bytes not set below stay zero, which includes the rest of each name's place.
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
      // create limits names to 10 bytes at level 4 and 31 at level 7, so at least one zero byte
      // stays between the name and the type at 11 or 32.
      std::memcpy(d, f.name.data(), f.name.size());
      if (level7) {
        d[32] = static_cast<unsigned char>(f.type);
        d[33] = static_cast<unsigned char>(f.length);
        d[34] = static_cast<unsigned char>(f.decimals);
        // This is the number the next record would get, not the last one used.
        if (f.type == '+') writeLe32(d + 40, nextAutoInc[i]);
        pos += 48;
      } else {
        d[11] = static_cast<unsigned char>(f.type);
        d[16] = static_cast<unsigned char>(f.length);
        d[17] = static_cast<unsigned char>(f.decimals);
        pos += 32;
      }
    }
    // `pos` is now headerLength - 1. With two fields at level 4 it is 32 + 64 = 96 of 97 bytes.
    h[pos] = kHeaderTerminator;
    return h;
  }

  // Writes a group: its memos, its records, then the headers that count them.
  void flushBuffer() {
    // The order matters if writing stops halfway: a record on file should not refer to a memo that
    // was not written, and the header should not count records that are not there. An empty buffer
    // writes nothing, not even a header, which is why commit puts the end mark into the buffer
    // first.
    if (buffer.empty()) return;
    if (memo) memo->flush();
    dbf->writeAt(writeOffset, buffer.data(), buffer.size());
    writeOffset += buffer.size();
    buffer.clear();
    const auto header = headerBytes();
    dbf->writeAt(0, header.data(), header.size());
  }

  // How the records written so far follow a field's new layout, if they can: each value as a
  // table laid out so from the start holds it.
  enum class Relay { refused, padText, padNumber, realignNumber, blank };
  // Goes from the cheapest change to the most general, since the first rule that fits is used. The
  // blank rule comes last because it relies on no record holding a value in the field, whatever
  // the two types are.
  Relay relayFor(std::size_t index, const DbaseFieldSpec& spec) const {
    const FieldInfo& field = header.fields[index];
    // Digits a number field keeps before its point.
    const auto integerRoom = [](int length, int decimals) {
      // One character goes to the point when there are decimals: width 8 with 2 decimals leaves 5,
      // and width 8 without decimals leaves 8. A minus sign takes one of these places.
      return decimals > 0 ? length - decimals - 1 : length;
    };
    // Only the layout may change here. Another name is refused, even one that differs only in
    // case, and so is any change from or to a memo field.
    if (spec.name != field.name || field.type == 'M' || spec.type == 'M') return Relay::refused;
    if (spec.type == 'C' && field.type == 'C' && spec.length >= field.length) return Relay::padText;
    const auto isNumber = [](char type) { return type == 'N' || type == 'F'; };
    // Numbers stand right-aligned: with the same places, a wider field only takes spaces before.
    if (isNumber(field.type) && spec.type == field.type && spec.decimals == field.decimals &&
        spec.length >= field.length)
      return Relay::padNumber;
    // Neither side of the point may lose room. Going from N(6,2) to N(8,3) raises the places
    // before the point from 3 to 4 and is accepted; N(6,3) would leave only 2, so it is refused
    // once the field holds a value.
    if (isNumber(field.type) && isNumber(spec.type) && spec.decimals >= field.decimals &&
        integerRoom(spec.length, spec.decimals) >= integerRoom(field.length, field.decimals))
      return Relay::realignNumber;
    if (!holdsValue[index] && std::string_view("CNFDL").find(spec.type) != std::string_view::npos)
      return Relay::blank;
    return Relay::refused;
  }

  // Lays field `index` out as `spec` in the records written so far and those to come; false,
  // with nothing changed, when a value written so far would not come out as a table laid out so
  // from the start holds it. A character field grows (values padded with spaces), a number
  // field takes more digits or places (values re-aligned), and a field without a value in any
  // record may take any type whose empty value is blank. A record that would pass the format's
  // 65,535 bytes is refused too. The records move one group at a time,
  // back to front when they grow and front to back when they shrink, so the file is rewritten
  // in place.
  bool relayField(std::size_t index, DbaseFieldSpec spec) {
    // `spec` is a copy because this call may fill in its length. A spec that breaks the format's
    // rules throws here; false is kept for layouts that are valid but do not suit the records
    // written.
    checkSpec(spec, options.level);
    const Relay relay = relayFor(index, spec);
    if (relay == Relay::refused) return false;
    const FieldInfo& field = header.fields[index];
    const std::size_t oldLength = header.recordLength;
    const std::size_t newLength =
        oldLength - static_cast<std::size_t>(field.length) + static_cast<std::size_t>(spec.length);
    if (newLength > 0xFFFF) return false;
    // Afterwards the `count` records are all on file in the old layout, so none in memory have to
    // be converted.
    flushBuffer();
    // The flag byte at the start of a record is not part of the field offsets, hence the 1.
    const std::size_t before = 1 + static_cast<std::size_t>(field.offset);
    // The bytes of the fields behind this one. In a record of 21 bytes whose first field has 10,
    // `before` is 1 and `after` is 10; they are copied unchanged around the new value.
    const std::size_t after = oldLength - before - static_cast<std::size_t>(field.length);
    const std::size_t perChunk = std::max<std::size_t>(1, kFlushBytes / newLength);
    std::vector<unsigned char> from(perChunk * oldLength);
    std::vector<unsigned char> to(perChunk * newLength);
    const bool grows = newLength > oldLength;
    for (std::uint32_t done = 0; done < count;) {
      const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(perChunk, count - done));
      // Records that grow land further back than they were, so starting at the front would
      // overwrite records not yet read. With 10 records in groups of 4, growing takes the groups
      // beginning at 6, 2 and 0, and otherwise at 0, 4 and 8. A group is read whole before it is
      // written, so overlap within it does no harm.
      const std::uint32_t begin = grows ? count - done - n : done;
      // The offset is computed in 64 bits, since the record index times the length can pass 32
      // bits.
      const std::size_t got = dbf->readAt(header.headerLength + std::uint64_t{begin} * oldLength,
                                          from.data(), std::size_t{n} * oldLength);
      if (got != std::size_t{n} * oldLength)
        invalid(status::ioError, target.string() + ": the records written could not be read back");
      for (std::size_t r = 0; r < n; ++r) {
        const unsigned char* in = &from[r * oldLength];
        unsigned char* out = &to[r * newLength];
        std::memcpy(out, in, before);
        relayValue(relay, field, in + before, spec, out + before, begin + r + 1);
        std::memcpy(out + before + spec.length, in + before + field.length, after);
      }
      dbf->writeAt(header.headerLength + std::uint64_t{begin} * newLength, to.data(),
                   std::size_t{n} * newLength);
      done += n;
    }
    // Must wait until the last group is moved: `field` refers into the header, and the loop needs
    // its old length, as well as the old recordLength, to read the records.
    adoptLayout(index, spec, newLength);
    return true;
  }

  // Converts one value from `in`, field.length bytes in the old layout, to `out`, spec.length
  // bytes in the new one. `record` counts from 1 and serves only the message.
  void relayValue(Relay relay, const FieldInfo& field, const unsigned char* in,
                  const DbaseFieldSpec& spec, unsigned char* out, std::uint64_t record) const {
    const auto length = static_cast<std::size_t>(spec.length);
    const std::string_view old(reinterpret_cast<const char*>(in),
                               static_cast<std::size_t>(field.length));
    if (relay == Relay::padText) {
      std::memcpy(out, in, old.size());
      std::memset(out + old.size(), ' ', length - old.size());
      return;
    }
    // The digits are copied as they stand behind the added spaces: " 1.50" in a field of 5 becomes
    // "   1.50" in one of 7.
    if (relay == Relay::padNumber) {
      std::memset(out, ' ', length - old.size());
      std::memcpy(out + (length - old.size()), in, old.size());
      return;
    }
    // The empty value is laid down first: '?' for a logical field, spaces for the others. A number
    // field that was blank in the old layout stops after this and stays blank, rather than
    // becoming a zero.
    std::memset(out, spec.type == 'L' ? '?' : ' ', length);
    if (relay == Relay::blank || old.find_first_not_of(' ') == std::string_view::npos) return;
    // The layout was checked to hold every value the old one held.
    if (!fitPlainDecimal(old, spec.length, spec.decimals, out))
      invalid(status::ioError, target.string() + ", record " + std::to_string(record) +
                                   ": the number \"" + std::string(old) +
                                   "\" was not laid out anew");
  }

  // Takes field `index` as `spec` into the header, the codec and what follows in the file.
  void adoptLayout(std::size_t index, const DbaseFieldSpec& spec, std::size_t recordLength) {
    // Brings everything that depends on the layout into step, once the records have been moved.
    // Leaving out one of these steps would put the next records in the wrong place or shape.
    FieldInfo& field = header.fields[index];
    // Taken before the length is overwritten, and negative when the field shrinks.
    const int grow = spec.length - field.length;
    field.type = spec.type;
    field.length = spec.length;
    field.decimals = spec.decimals;
    field.desc = describeField(header.flavor, field);
    // Fields before this one keep their offsets; those behind it move by the difference.
    for (std::size_t i = index + 1; i < header.fields.size(); ++i) {
      header.fields[i].offset += grow;
      header.fields[i].desc = describeField(header.flavor, header.fields[i]);
    }
    // The value fits, because relayField refuses records longer than 0xFFFF bytes.
    header.recordLength = static_cast<std::uint16_t>(recordLength);
    // The codec holds its own list of field descriptions, made when it is constructed, so a new
    // one replaces it.
    records = std::make_unique<RecordCodec>(header, *codec, memo.get(), target.filename().string());
    scratch.resize(recordLength);
    // Right only because relayField has emptied the buffer: the records in `count` are all on
    // file. The header's length has not changed, as the number of fields is the same.
    writeOffset = header.headerLength + std::uint64_t{count} * recordLength;
    const auto bytes = headerBytes();
    // Written at once, so that the header on file describes the moved records even if no further
    // record follows.
    dbf->writeAt(0, bytes.data(), bytes.size());
  }

  // Closes the files before deleting them by name. The list is emptied afterwards, so a second
  // call, as from the destructor after a failed commit, finds nothing more to delete.
  void removeTemporaries() noexcept {
    dbf.reset();
    memo.reset();
    for (const auto& p : temporaries) fs->remove(p);
    temporaries.clear();
  }
};

DbaseTableWriter::DbaseTableWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}

// A writer dropped without a successful commit, for example while an exception unwinds, leaves no
// temporary file it still lists.
DbaseTableWriter::~DbaseTableWriter() {
  if (state_ && !state_->committed) state_->removeTemporaries();
}

// Checks the options, names, types and sizes before the first file is created, so refused input
// leaves nothing on disk. The header is only built in memory here and reaches the file with the
// first flush.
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
    // Names are compared in upper case, so "Name" and "NAME" count as the same, though the
    // spelling given is the one stored.
    if (!seen.insert(upper(spec.name)).second)
      invalid(status::invalidFieldName, "'" + spec.name + "': the field name is used twice");
    // Must come before the offsets are added up below, because it fills in lengths given as 0.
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
  // Offsets count from the first field. The record's flag byte is left out of them and added as
  // the 1 in recordLength.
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
  // The fixed part, one descriptor per field and the terminator: three fields take 32 + 96 + 1 =
  // 129 bytes at level 4 and 68 + 144 + 1 = 213 at level 7.
  const std::size_t headerLength =
      options.level == 7 ? 68 + 48 * specs.size() + 1 : 32 + 32 * specs.size() + 1;
  if (headerLength > 0xFFFF) invalid(status::invalidParameter, path.string() + ": too many fields");
  h.headerLength = static_cast<std::uint16_t>(headerLength);
  // Automatic numbers start at 1.
  state->nextAutoInc.assign(specs.size(), 1);
  state->holdsValue.assign(specs.size(), false);
  state->fieldsWithoutValue = specs.size();
  for (const FieldInfo& f : h.fields) {
    state->autoIncrements = state->autoIncrements || f.type == '+';
    state->hasMemos = state->hasMemos || f.type == 'M';
  }

  // There is no writer yet whose destructor would clean up, so a failure here has to delete the
  // temporaries itself.
  try {
    state->dbf = state->createTemporary(".dbf", state->dbfTemp);
    if (memo)
      state->memo = MemoFile::create(state->createTemporary(".dbt", state->memoTemp),
                                     MemoLayout::dbase4, upper(path.stem().string()));
    if (state->memo) state->memo->bufferAppends();
  } catch (const platform::FileError& e) {
    state->removeTemporaries();
    throw EngineError::fromStatus(status::ioError, {e.what()});
  } catch (...) {
    state->removeTemporaries();
    throw;
  }
  // The codec refers to the header, text codec and memo file inside `state`. Moving the unique_ptr
  // below leaves State where it is, so these references stay valid.
  state->records =
      std::make_unique<RecordCodec>(h, *state->codec, state->memo.get(), path.filename().string());
  // The first group is written behind the space kept for the header, which flushBuffer fills in
  // afterwards.
  state->writeOffset = h.headerLength;
  state->scratch.resize(h.recordLength);
  return std::unique_ptr<DbaseTableWriter>(new DbaseTableWriter(std::move(state)));
}

void DbaseTableWriter::append(const Row& row) {
  State& s = *state_;
  if (s.committed)
    invalid(status::notEditable, s.target.string() + ": the table is already written");
  // The header stores the count in 32 bits; one more record would make it wrap to 0.
  if (s.count == 0xFFFFFFFFu)
    invalid(status::valueNotStorable, s.target.string() + ": the table is full");
  // The caller's row is used directly, and copied once only if a value has to be filled in.
  const Row* source = &row;
  Row filled;
  const auto& fields = s.header.fields;
  // Most tables have neither kind of field that fills in values: no look at each field then.
  for (std::size_t i = 0; (s.autoIncrements || s.hasMemos) && i < fields.size() && i < row.size();
       ++i) {
    const auto* text = std::get_if<std::string>(&row[i]);
    // An empty memo has no block, as dBASE makes it: LibreOffice shows an empty block as the
    // memo of the record before.
    const bool emptyMemo = fields[i].type == 'M' && text && text->empty();
    if (fields[i].type != '+' && !emptyMemo) continue;
    if (source == &row) {
      filled = row;
      source = &filled;
    }
    // A number the caller gives for a '+' field is kept; only null is replaced by the next one.
    // The counter itself moves later, once the record is encoded, so a row that is refused uses up
    // no number.
    if (emptyMemo)
      filled[i] = Null{};
    else if (isNull(filled[i]))
      filled[i] = static_cast<std::int64_t>(s.nextAutoInc[i]);
  }
  try {
    // Comes before any change to the counters, the count or the buffer. If a value cannot be
    // stored it throws, the writer's bookkeeping is as it was, and the next row gets the same
    // record number.
    s.records->encode(*source, std::int64_t{s.count} + 1, s.scratch.data());
    // Soon every field has held a value; then only counters need the values.
    for (std::size_t i = 0;
         (s.autoIncrements || s.fieldsWithoutValue > 0) && i < fields.size() && i < source->size();
         ++i) {
      const Value& value = (*source)[i];
      // Keeps the counter above the numbers in use, whether given or drawn. With the next number
      // at 5, a given 50 moves it to 51, and a later 7 leaves it there.
      if (const auto* v = std::get_if<std::int64_t>(&value);
          fields[i].type == '+' && v && *v >= s.nextAutoInc[i])
        s.nextAutoInc[i] = static_cast<std::uint32_t>(*v + 1);
      if (!s.holdsValue[i] && !isNull(value)) {
        s.holdsValue[i] = true;
        --s.fieldsWithoutValue;
      }
    }
    s.buffer.append(reinterpret_cast<const char*>(s.scratch.data()), s.scratch.size());
    ++s.count;
    if (s.buffer.size() >= kFlushBytes) s.flushBuffer();
  } catch (const platform::FileError& e) {
    throw EngineError::fromStatus(status::ioError, {e.what()});
  }
}

// A second call after success does nothing. A failure ends the writer: its files are closed and
// deleted, so the table has to be written again with a new one.
void DbaseTableWriter::commit() {
  State& s = *state_;
  if (s.committed) return;
  try {
    // Goes through the buffer so that it is never empty here: a table without records still gets
    // its header written.
    s.buffer += static_cast<char>(kEndOfFile);
    s.flushBuffer();
    if (s.memo) s.memo->flush();
    // The contents are brought to disk before the renames, so that after a crash the final names
    // do not stand for files that were not fully written.
    s.dbf->sync();
    if (s.memo) s.memo->file().sync();
    auto cpg = s.createTemporary(".cpg", s.cpgTemp);
    const std::string text = codePageSidecarText(s.codec->codePage());
    cpg->writeAt(0, text.data(), text.size());
    cpg->sync();
    cpg->close();
    s.dbf->close();
    if (s.memo) s.memo->file().close();

    // Checked before the first rename, so that a table in use keeps its own sidecar files too.
    ensureNotInUse(*s.fs, s.target);
    const fs::path memoTarget = sidecarPath(s.target, ".dbt");
    const fs::path cpgTarget = sidecarPath(s.target, ".cpg");
    // Records whether a sidecar of an earlier table has been overwritten. From then on the old
    // table can no longer be kept if a later step fails.
    bool replacedSidecar = false;
    try {
      // The sidecars go first and the table last, so a new table appears only when its memo file
      // and code page file are in place.
      if (s.memo) {
        // Asked before the rename, after which the file exists in either case.
        const bool existed = s.fs->exists(memoTarget);
        s.fs->rename(s.memoTemp, memoTarget);
        // It no longer exists under its temporary name, so the cleanup after a later failure
        // should not look for it.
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

// Stricter than relayField: it accepts only a character field that gets longer, and throws where
// relayField would return false.
void DbaseTableWriter::widenCharacterField(std::size_t field, int length) {
  State& s = *state_;
  if (s.committed)
    invalid(status::notEditable, s.target.string() + ": the table is already written");
  if (field >= s.header.fields.size() || s.header.fields[field].type != 'C' ||
      length <= s.header.fields[field].length || length > 254)
    invalid(status::invalidParameter, s.target.string() +
                                          ": a character field can only grow, "
                                          "up to 254 characters");
  const FieldInfo& f = s.header.fields[field];
  // Name and type are the same and the length is greater, so the only refusal left is a record
  // that grows too long, as the message says. Going through the public relayField also turns file
  // errors into EngineError.
  if (!relayField(field, {f.name, 'C', length, 0}))
    invalid(status::valueNotStorable, s.target.string() + ": the record is too long");
}

// False means that the layout does not suit the records already written and that nothing has
// changed. An invalid spec, an unknown field or a file error throws instead.
bool DbaseTableWriter::relayField(std::size_t field, const DbaseFieldSpec& spec) {
  State& s = *state_;
  if (s.committed)
    invalid(status::notEditable, s.target.string() + ": the table is already written");
  if (field >= s.header.fields.size())
    invalid(status::invalidParameter,
            s.target.string() + ": there is no field " + std::to_string(field + 1));
  try {
    return s.relayField(field, spec);
  } catch (const platform::FileError& e) {
    throw EngineError::fromStatus(status::ioError, {e.what()});
  }
}

// Includes records that are still in the buffer.
std::int64_t DbaseTableWriter::recordCount() const {
  return state_->count;
}

// The list belongs to the record codec, which a change of layout replaces. A reference taken
// earlier must not be used after a relayField or widenCharacterField that succeeded.
const std::vector<FieldDesc>& DbaseTableWriter::fields() const {
  return state_->records->fields();
}

// ---------------------------------------------------------------------------------------------
// Planning

namespace {
// Declared ahead because the constructor below calls it; the definition follows with the other
// helpers.
bool measuresText(const FieldDesc& field);
}  // namespace

struct ColumnSurvey::Codec {
  explicit Codec(int codePage) : text(codePage) {}
  TextCodec text;
};

// maxima_ takes its size from fields_, since the parameter has been moved from by then. This
// requires fields_ to be declared before maxima_.
ColumnSurvey::ColumnSurvey(std::vector<FieldDesc> fields, int codePage)
    : fields_(std::move(fields)),
      maxima_(fields_.size()),
      codec_(std::make_unique<Codec>(codePage)) {
  // Worked out once per column, because observe needs the answer for each value.
  for (const auto& field : fields_) measuresText_.push_back(measuresText(field));
}

// Defined here, where Codec is a complete type, as the unique_ptr needs to delete it.
ColumnSurvey::~ColumnSurvey() = default;

// Adds up the column's separate maxima, so the result can be wider than any single value. 12345
// and -0.25 need 1 + 5 + 3 = 9 characters together, though neither is longer than 5.
int ColumnMaxima::numberWidth() const {
  return (negative ? 1 : 0) + std::max(1, integerDigits) + (decimals > 0 ? decimals + 1 : 0);
}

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

// A column whose values may end up in a character field: its texts are measured.
bool measuresText(const FieldDesc& field) {
  return isTextType(field.type) || field.undeclared;
}

// A type that says nothing of its values' extent or kind: SQL text, and SQLite's expressions
// (described as text without a native type, holding whatever the expression gives).
bool declaresNothing(const FieldDesc& field) {
  // Leaves out the string types that isTextType includes: these may declare a size, which plan()
  // looks at first.
  switch (field.type) {
    case FieldType::ftMemo:
    case FieldType::ftFmtMemo:
    case FieldType::ftUnknown:
      return true;
    default:
      return false;
  }
}

// Digits of |v| (1 for zero).
int integerDigitCount(std::int64_t v) {
  // Negating in unsigned arithmetic also works for the smallest int64_t, whose positive value does
  // not fit the signed type.
  std::uint64_t u = v < 0 ? ~static_cast<std::uint64_t>(v) + 1 : static_cast<std::uint64_t>(v);
  int digits = 1;
  while (u >= 10) {
    u /= 10;
    ++digits;
  }
  return digits;
}

// Raises each maximum on its own. A value below one still counts a digit before the point, the "0"
// of "0.5".
void noteDigits(ColumnMaxima& m, int integerDigits, int decimals, bool negative) {
  m.integerDigits = std::max(m.integerDigits, std::max(1, integerDigits));
  m.decimals = std::max(m.decimals, decimals);
  m.negative |= negative;
}

// Records plain decimal text ("-12.50", " 3 ") in `m` as canonicalNumber and splitDecimal would
// read it, without building strings; false when the text is not a plain decimal number.
bool measurePlainDecimal(std::string_view text, ColumnMaxima& m) {
  const auto parts = splitDecimalViews(text);
  if (!parts) return false;
  const auto [negative, integer, fraction] = *parts;
  noteDigits(m, static_cast<int>(integer.size()), static_cast<int>(fraction.size()), negative);
  return true;
}

// The 15-significant-digit text of a double ("0.333333333333333", "1e+300").
std::string_view doubleText(double d, char (&buffer)[64]) {
  return fifteenDigitText(d, buffer);
}

// Digits before and after the point that the fixed notation of a double's 15 significant digits
// takes, whatever notation to_chars chose.
void measureDouble(double d, ColumnMaxima& m) {
  // `exponent` is the power of ten of the first significant digit and `count` the number of
  // digits. 1234.5 has 5 and 3, giving 4 digits before the point and 1 after; 0.05 has 1 and -2,
  // giving 1 and 2.
  if (int count = 0, exponent = 0; fifteenDigitShape(d, count, exponent))
    return noteDigits(m, std::max(1, exponent + 1), std::max(0, count - exponent - 1), d < 0);
  char buffer[64];
  std::string_view text = doubleText(d, buffer);
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);
  const std::size_t e = text.find('e');  // to_chars writes a lower-case exponent
  int exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view power = text.substr(e + 1);
    // from_chars accepts a minus sign but no plus sign, so "+20" would not be read.
    if (!power.empty() && power.front() == '+') power.remove_prefix(1);
    std::from_chars(power.data(), power.data() + power.size(), exponent);
    text = text.substr(0, e);
  }
  // The significant digits run from the first non-zero digit to the last one.
  int beforePoint = 0, index = 0, first = -1, last = -1;
  bool pointSeen = false;
  // `index` counts digits without the point. In "0.0125" the significant digits stand at 2 to 4
  // and one digit comes before the point, so `point` is 1 - 2 = -1, `count` is 3, and the value
  // needs 3 + 1 = 4 decimals.
  for (char c : text) {
    if (c == '.') {
      pointSeen = true;
      continue;
    }
    if (!pointSeen) ++beforePoint;
    if (c != '0') {
      if (first < 0) first = index;
      last = index;
    }
    ++index;
  }
  // Zero has no significant digit. It takes one digit and no sign, even when written as "-0".
  if (first < 0) return noteDigits(m, 1, 0, false);
  const int point = beforePoint - first + exponent;  // digits of the integer part when positive
  const int count = last - first + 1;
  noteDigits(m, std::max(1, point), std::max(0, count - point), negative);
}

std::string shortened(std::string text) {
  constexpr std::size_t kShown = 40;
  if (text.size() > kShown) {
    // Steps back over UTF-8 continuation bytes so that no character is split. If a character of
    // two bytes starts at byte 39, the cut moves from 40 to 39.
    std::size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

// Shows a double with the same 15 digits it is measured by, so the message agrees with the width
// that was found.
std::string numberShown(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) {
    char buffer[64];
    const auto text = doubleText(*d, buffer);
    if (!text.empty()) return std::string(text);
  }
  return shortened(valueAsText(v).value_or(""));
}

}  // namespace

namespace {

// What of a column's maxima its layout depends on: a value that leaves this as it was cannot
// change the plan.
struct PlanningView {
  // Only whether there are values, not how many: the count rises with each value, and the revision
  // would rise with it although the plan stays the same.
  bool any;
  unsigned kinds;
  int textBytes, integerDigits, decimals;
  bool negative, subSecond;
  std::int64_t overflowRecord;
  bool operator==(const PlanningView&) const = default;
};

PlanningView planningView(const ColumnMaxima& m) {
  return {m.values > 0, m.kinds,    m.textBytes, m.integerDigits,
          m.decimals,   m.negative, m.subSecond, m.overflowRecord};
}

// 10^0 to 10^18, every power of ten an int64_t holds.
constexpr auto kIntegerPowersOfTen = [] {
  std::array<std::int64_t, 19> powers{};
  powers[0] = 1;
  for (std::size_t i = 1; i < powers.size(); ++i) powers[i] = powers[i - 1] * 10;
  return powers;
}();

constexpr double kPowersOfTen[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6, 1e7,
                                   1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14};

// Just below where a double's rounding to 15 digits carries into the next power of ten.
constexpr double kBelowCarry[] = {9.99999999999999e0,  9.99999999999999e1,  9.99999999999999e2,
                                  9.99999999999999e3,  9.99999999999999e4,  9.99999999999999e5,
                                  9.99999999999999e6,  9.99999999999999e7,  9.99999999999999e8,
                                  9.99999999999999e9,  9.99999999999999e10, 9.99999999999999e11,
                                  9.99999999999999e12, 9.99999999999999e13, 9.99999999999999e14};

// Whether a double's 15-digit text cannot raise the column's digit counts, told from its
// magnitude alone: below 10^15 and not within the carry, a value of at least 10^e has e+1 digits
// before the point and at most 14-e after it (from 0.1 to 1, at most 15). Most values of a column
// of floats end here once its first rows are measured, without their digits being found.
bool addsNoDigits(double d, const ColumnMaxima& m) {
  // The first negative value makes the column one character wider, so it has to be measured.
  if (d < 0 && !m.negative) return false;
  const double a = std::fabs(d);
  // Written as a negated test so that a NaN, for which both comparisons are false, is turned away
  // too.
  if (!(a >= 0.1 && a < kBelowCarry[14])) return false;  // the double 0.1 lies above a tenth
  if (a < 1) return a < 0.999999999999999 && m.integerDigits >= 1 && m.decimals >= 15;
  int e = 0;
  while (e < 14 && a >= kPowersOfTen[e + 1]) ++e;
  // A value such as 9.999999999999999 rounds to 10 at 15 digits and then has one digit more before
  // the point than its size suggests. Values this close to a power of ten are left to the full
  // measurement.
  if (a >= kBelowCarry[e]) return false;
  // For 1234.5 `e` is 3, so the column must already have 4 digits before the point and 11 after
  // it. The test asks for the most such a value could need, so it may refuse one that would add
  // nothing, but does not pass one that would.
  return m.integerDigits >= e + 1 && m.decimals >= 14 - e;
}

}  // namespace

void ColumnSurvey::observe(const Row& row) {
  // Counts rows of nulls as well, because it serves as the record number in messages.
  ++rows_;
  for (std::size_t i = 0; i < fields_.size() && i < row.size(); ++i) {
    const Value& v = row[i];
    if (isNull(v)) continue;
    ColumnMaxima& m = maxima_[i];
    if (changesNothing(i, v, m)) {
      ++m.values;
      continue;
    }
    // The revision rises only when something the layout depends on has changed, so as long as it
    // stays the same an earlier plan still holds.
    const PlanningView before = planningView(m);
    observeValue(i, v, m);
    if (!(planningView(m) == before)) ++revision_;
  }
}

// Once a column has shown a kind of value, most later values of that kind add nothing to its
// maxima: those are told cheaply here and only counted.
bool ColumnSurvey::changesNothing(std::size_t i, const Value& v, const ColumnMaxima& m) const {
  // A text that is not ASCII always takes the long way, since its size in the code page differs
  // from its size in UTF-8 and it may hold a character the code page lacks.
  if (const auto* text = std::get_if<std::string>(&v))
    return (m.kinds & kindText) && text->size() <= static_cast<std::size_t>(m.textBytes) &&
           isAscii(*text);
  // In such a column numbers and dates also need their length as text, which is not known here.
  if (measuresText_[i]) return false;
  if (std::holds_alternative<bool>(v)) return m.kinds & kindBoolean;
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    // With 3 digits noted, values below 1000 in size pass. At 19 digits any int64_t fits and the
    // table of powers has no further entry. The smallest int64_t is sent on because it cannot be
    // negated.
    if (!(m.kinds & kindInteger) || (*n < 0 && !m.negative) || *n == INT64_MIN) return false;
    // As many digits as the column's most, or fewer.
    return m.integerDigits >= 19 || (*n < 0 ? -*n : *n) < kIntegerPowersOfTen[m.integerDigits];
  }
  if (const auto* d = std::get_if<double>(&v)) return (m.kinds & kindDouble) && addsNoDigits(*d, m);
  if (std::holds_alternative<Date>(v)) return m.kinds & kindDate;
  // The first time with milliseconds changes the width the column needs.
  if (const auto* t = std::get_if<Time>(&v))
    return (m.kinds & kindTime) && (m.subSecond || t->millisecond == 0);
  if (const auto* dt = std::get_if<DateTime>(&v))
    return (m.kinds & kindDateTime) && (m.subSecond || dt->time.millisecond == 0);
  return false;
}

// Measures one value that is not null and raises the maxima of its column: first the kind and the
// digits, then a possible overflow, then the length as text where that may be needed.
void ColumnSurvey::observeValue(std::size_t i, const Value& v, ColumnMaxima& m) {
  ++m.values;
  const auto* text = std::get_if<std::string>(&v);
  bool number = true;
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    m.kinds |= kindInteger;
    noteDigits(m, integerDigitCount(*n), 0, *n < 0);
  } else if (const auto* d = std::get_if<double>(&v)) {
    m.kinds |= kindDouble;
    // Infinity and NaN have no digits to measure. They are noted as wider than the widest number
    // field, so that the check below reports an overflow.
    if (std::isfinite(*d))
      measureDouble(*d, m);
    else
      noteDigits(m, kMaxFloatWidth + 1, 0, false);  // no number field holds it
  } else if (const auto* dec = std::get_if<Decimal>(&v)) {
    m.kinds |= kindDecimal;
    // Text that is no plain decimal leaves the digit counts as they were; its kind is still noted.
    measurePlainDecimal(dec->text, m);
  } else {
    number = false;
    if (text)
      m.kinds |= kindText;
    else if (std::holds_alternative<bool>(v))
      m.kinds |= kindBoolean;
    else if (std::holds_alternative<Date>(v))
      m.kinds |= kindDate;
    else if (const auto* t = std::get_if<Time>(&v))
      m.kinds |= kindTime, m.subSecond |= t->millisecond != 0;
    else if (const auto* dt = std::get_if<DateTime>(&v))
      m.kinds |= kindDateTime, m.subSecond |= dt->time.millisecond != 0;
    else
      m.kinds |= kindBytes;
  }
  // Only the first record that overflows is kept. Records count from 1, so 0 means there was none.
  if (number && m.overflowRecord == 0) {
    // The wider limit applies once the column has shown a double, as such a column is planned as
    // an F field. The width tested is that of the values so far taken together, so the record
    // named may hold a number that would fit by itself.
    const int limit = (m.kinds & kindDouble) ? kMaxFloatWidth : kMaxNumberWidth;
    if (m.numberWidth() > limit) {
      m.overflowRecord = rows_;
      m.overflowValue = numberShown(v);
    }
  }
  // Text is measured in any column; other values only where the column may become a character
  // field.
  if (!measuresText_[i] && !text) return;
  // Every supported code page keeps ASCII as it is, byte for byte.
  if (text && isAscii(*text)) {
    // Compared as size_t and capped before the cast, so that a huge text does not turn into a
    // negative length.
    m.textBytes = static_cast<int>(
        std::min<std::size_t>(std::max<std::size_t>(m.textBytes, text->size()), INT_MAX));
    return;
  }
  // The digits and the sign give the length without building the text.
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    m.textBytes = std::max(m.textBytes, integerDigitCount(*n) + (*n < 0 ? 1 : 0));
    return;
  }
  // A text is measured as it stands, without a converted copy of it.
  std::optional<std::string> shown;
  if (!text) shown = valueAsText(v);
  const auto bytes = codec_->text.fromUtf8Size(text ? *text : *shown);
  // Found during the survey, so the column and record are named before a table is written. At most
  // 64 bytes of a long text are copied for the message, which shortened then trims further.
  if (!bytes)
    throw EngineError::fromStatus(
        status::codePageMismatch,
        {"field " + fields_[i].name + ", record " + std::to_string(rows_) + ": \"" +
         shortened(text ? text->substr(0, 64) : *shown) + "\" holds a character that code page " +
         std::to_string(codec_->text.codePage()) + " cannot represent"});
  m.textBytes =
      static_cast<int>(std::min<std::size_t>(std::max<std::size_t>(m.textBytes, *bytes), INT_MAX));
}

// Makes names that create accepts: upper-case ASCII letters, digits and underscores, starting with
// a letter, unique and no longer than `maxLength`. The order of the input is kept, and the first
// of several equal names stays without a suffix.
std::vector<std::string> fitFieldNames(const std::vector<std::string>& names, int maxLength) {
  std::vector<std::string> out;
  std::set<std::string> used;
  for (const auto& original : names) {
    std::string name;
    for (char c : original) {
      const auto u = static_cast<unsigned char>(c);
      // In UTF-8 a character beyond ASCII has one lead byte, which gives the '_', and continuation
      // bytes, which are dropped: "Straße" becomes "STRA_E".
      if (std::isalnum(u) && u < 0x80)
        name += static_cast<char>(std::toupper(u));
      else if (u < 0x80 || (u & 0xC0) == 0xC0)
        name += '_';  // one '_' per character
    }
    // "2nd" becomes "F2ND", and a name without any character becomes "F". This comes before the
    // cut, so the added letter counts towards the length.
    if (name.empty() || !std::isalpha(static_cast<unsigned char>(name[0]))) name = "F" + name;
    if (static_cast<int>(name.size()) > maxLength) name.resize(maxLength);
    std::string candidate = name;
    // The name is cut to make room for the suffix. With a limit of 10, two columns "Customer
    // number" give "CUSTOMER_N" and "CUSTOMER_2". The search goes on until a name is free, as a
    // suffixed name may itself be taken by another column.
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

namespace {

// A dBASE field's own type text as the dBASE reader gives it: "C(30)", "N(12,2)", "N(6)", "M".
struct NativeDbaseType {
  char type = 0;
  int length = 0;
  int decimals = 0;
};

// Type texts of other sources can begin with the same letters, so anything that does not match the
// whole form is refused: "CHAR(30)" fails at its second letter.
std::optional<NativeDbaseType> parseNativeDbaseType(std::string_view text) {
  if (text.empty() || std::string_view("CNFLDMI+O@").find(text[0]) == std::string_view::npos)
    return std::nullopt;
  NativeDbaseType t{text[0], 0, 0};
  text.remove_prefix(1);
  // A bare letter is enough for types of fixed size; C, N and F mean nothing without a length.
  if (text.empty())
    return t.type == 'C' || t.type == 'N' || t.type == 'F' ? std::nullopt : std::optional(t);
  if (text.front() != '(' || text.back() != ')') return std::nullopt;
  text = text.substr(1, text.size() - 2);
  const auto comma = text.find(',');
  // The digits must fill the whole part: "N(12, 2)" with a space is refused, and so are an empty
  // part and a negative number.
  const auto number = [](std::string_view s, int& out) {
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && out >= 0;
  };
  if (!number(text.substr(0, comma), t.length)) return std::nullopt;
  if (comma != std::string_view::npos && !number(text.substr(comma + 1), t.decimals))
    return std::nullopt;
  return t;
}

// Chooses the dBASE field for one column. It keeps references to the description and the maxima,
// so it must not outlive them; the callers use it within a single expression.
class FieldPlanner {
 public:
  FieldPlanner(std::string name, const FieldDesc& field, const ColumnMaxima& m, int level)
      : name_(std::move(name)), field_(field), m_(m), level7_(level == 7) {}

  // What the source declares goes before what the values show: first a dBASE type of its own, then
  // a character size, then the kinds of values seen where the type says nothing. An undeclared
  // column without values falls back to its type.
  DbaseFieldSpec plan() const {
    if (const auto native = parseNativeDbaseType(field_.nativeType))
      if (auto spec = fromDbase(*native)) return *spec;
    if (isCharacter() && field_.size > 0) return characters(field_.size);
    if ((field_.undeclared || declaresNothing(field_)) && m_.kinds != 0) return fromValues();
    return fromType();
  }

  // What of the survey plan() depends on: nothing where the source declares everything the
  // field needs. Mirrors plan() branch for branch.
  SurveyNeed surveyNeed() const {
    if (const auto native = parseNativeDbaseType(field_.nativeType))
      if (fromDbase(*native)) {
        // Level 7 has its own types for these fields. At level 4 an 'O' becomes a number field
        // sized by its values and an '@' a text whose length depends on milliseconds.
        if (level7_) return SurveyNeed::none;
        return native->type == 'O'   ? SurveyNeed::all
               : native->type == '@' ? SurveyNeed::subSecond
                                     : SurveyNeed::none;
      }
    if (isCharacter() && field_.size > 0) return SurveyNeed::none;
    if (field_.undeclared || declaresNothing(field_)) return SurveyNeed::all;
    switch (field_.type) {
      case FieldType::ftSmallint:
      case FieldType::ftInteger:
      case FieldType::ftWord:
      case FieldType::ftAutoInc:
      case FieldType::ftLargeint:
      case FieldType::ftBoolean:
      case FieldType::ftDate:
        return SurveyNeed::none;
      case FieldType::ftDateTime:
        return level7_ ? SurveyNeed::none : SurveyNeed::subSecond;
      // Times are stored as text at both levels, so the level makes no difference here.
      case FieldType::ftTime:
        return SurveyNeed::subSecond;
      case FieldType::ftFloat:
        return level7_ ? SurveyNeed::none : SurveyNeed::all;
      case FieldType::ftBCD:
        return declaredDecimalWidth() ? SurveyNeed::none : SurveyNeed::all;
      case FieldType::ftString:
      case FieldType::ftFixedChar:
      case FieldType::ftMemo:
      case FieldType::ftFmtMemo:
      case FieldType::ftUnknown:
      case FieldType::ftCurrency:
        return SurveyNeed::all;
      default:
        return SurveyNeed::none;
    }
  }

 private:
  // numeric(p,s): p digits, a sign and the point, where a number field holds that many.
  std::optional<int> declaredDecimalWidth() const {
    // numeric(10,2) takes 10 digits, a point and a sign, 12 characters. Without a size, or when
    // the width passes the limit, the values have to be measured instead.
    const int width = field_.size + (field_.precision > 0 ? 1 : 0) + 1;
    if (field_.size > 0 && width <= kMaxNumberWidth) return width;
    return std::nullopt;
  }
  bool isCharacter() const {
    return field_.type == FieldType::ftString || field_.type == FieldType::ftFixedChar;
  }

  DbaseFieldSpec spec(char type, int length, int decimals = 0) const {
    return {name_, type, length, decimals};
  }
  DbaseFieldSpec characters(int length) const {
    // Longer texts than a character field holds go to a memo field. A length of 0, as from a
    // column of empty texts, becomes 1, the least checkSpec accepts.
    return length > 254 ? spec('M', 10) : spec('C', std::max(1, length));
  }
  DbaseFieldSpec measuredText() const {
    if (m_.kinds & kindBytes) return spec('M', 10);
    return characters(m_.textBytes);
  }
  DbaseFieldSpec wholeNumber(int declaredWidth) const {
    // The width is capped, so a column may hold numbers too wide for this field; numberOverflow
    // reports that from the survey.
    return spec('N', m_.values > 0 ? std::min(kMaxNumberWidth, m_.numberWidth()) : declaredWidth);
  }
  // An N holding every number seen; `keptDecimals` a declared scale kept where values need fewer.
  DbaseFieldSpec measuredNumber(int defaultWidth, int defaultDecimals, int keptDecimals) const {
    if (m_.values == 0) return spec('N', defaultWidth, defaultDecimals);
    const int decimals = std::min(15, std::max(m_.decimals, keptDecimals));
    // The copy lets numberWidth count the decimals that are kept. With a declared scale of 2, the
    // values 5 and 120 need 3 digits, the point and 2 decimals, giving N(6,2).
    ColumnMaxima widened = m_;
    widened.decimals = decimals;
    const int width = std::min(kMaxNumberWidth, widened.numberWidth());
    // Once the width is capped, the decimals have to give way as well: checkSpec wants them at
    // least 2 below the width.
    return spec('N', width, decimals > 0 ? std::min(decimals, std::max(0, width - 2)) : 0);
  }
  // Floats keep 15 significant digits of every value: a double at level 7, else an F as wide
  // as the values side by side need.
  DbaseFieldSpec measuredFloat() const {
    if (level7_) return spec('O', 8);
    if (m_.values == 0) return spec('F', 20, 6);
    // 1234.5 and -0.25 together need a sign, 4 digits, the point and 2 decimals, giving F(8,2).
    const int width = std::min(kMaxFloatWidth, m_.numberWidth());
    const int decimals = m_.decimals > 0 ? std::min(m_.decimals, std::max(0, width - 2)) : 0;
    return spec('F', width, decimals);
  }
  DbaseFieldSpec dateTime() const {
    // 19 characters hold a date and a time down to the second; milliseconds take 4 more, the point
    // included.
    return level7_ ? spec('@', 8) : spec('C', m_.subSecond ? 23 : 19);
  }

  std::optional<DbaseFieldSpec> fromDbase(const NativeDbaseType& t) const {
    switch (t.type) {
      case 'C':
        // A declared length over 254 comes out as a memo field.
        return characters(t.length);
      case 'N':
      case 'F':
        return spec(t.type, t.length, t.decimals);
      case 'L':
      case 'D':
      case 'M':
        return spec(t.type, t.type == 'L' ? 1 : t.type == 'D' ? 8 : 10);
      case 'I':
      case '+':
        // 11 characters hold the longest 32-bit number, -2147483648.
        return level7_ ? spec(t.type, 4) : spec('N', 11);
      case 'O':
        return measuredFloat();
      case '@':
        return dateTime();
      default:
        return std::nullopt;
    }
  }

  // A column that declares nothing: what its values are.
  DbaseFieldSpec fromValues() const {
    const unsigned numbers = kindInteger | kindDecimal | kindDouble;
    const unsigned k = m_.kinds;
    // plan() calls this only when some kind was seen; with no kind at all the test for numbers
    // below would hold as well.
    if (k == kindInteger) return wholeNumber(20);
    // A single double makes the whole column a float; integers and decimals alone stay exact in an
    // N field.
    if ((k & ~numbers) == 0) return (k & kindDouble) ? measuredFloat() : measuredNumber(20, 0, 0);
    if (k == kindBoolean) return spec('L', 1);
    if (k == kindDate) return spec('D', 8);
    // Dates alone were handled just above, so here at least one value has a time of day, and the
    // plain dates share its layout.
    if ((k & ~(kindDate | kindDateTime)) == 0) return dateTime();
    if (k == kindTime) return spec('C', m_.subSecond ? 12 : 8);
    // Kinds that do not go together, such as numbers beside texts, are stored as text.
    return measuredText();
  }

  DbaseFieldSpec fromType() const {
    switch (field_.type) {
      case FieldType::ftString:
      case FieldType::ftFixedChar:
      case FieldType::ftMemo:
      case FieldType::ftFmtMemo:
      case FieldType::ftUnknown:
        return measuredText();
      case FieldType::ftSmallint:
        return level7_ ? spec('I', 4) : spec('N', 6);
      case FieldType::ftInteger:
      case FieldType::ftWord:
        return level7_ ? spec('I', 4) : spec('N', 11);
      case FieldType::ftAutoInc:
        return level7_ ? spec('+', 4) : spec('N', 11);
      case FieldType::ftLargeint:
        // 20 characters hold the longest 64-bit number, -9223372036854775808. Level 7 has no other
        // choice here, as its 'I' field has only 4 bytes.
        return spec('N', 20);
      case FieldType::ftFloat:
        return measuredFloat();
      case FieldType::ftCurrency:
        return measuredNumber(20, 4, 0);
      case FieldType::ftBCD:
        if (const auto width = declaredDecimalWidth()) return spec('N', *width, field_.precision);
        // Without a usable declared width the values decide, but the declared scale is kept even
        // if they need fewer decimals.
        return measuredNumber(20, field_.precision, field_.precision);
      case FieldType::ftBoolean:
        return spec('L', 1);
      case FieldType::ftDate:
        return spec('D', 8);
      case FieldType::ftTime:
        return spec('C', m_.subSecond ? 12 : 8);
      case FieldType::ftDateTime:
        return dateTime();
      default:
        return spec('M', 10);
    }
  }

  std::string name_;
  const FieldDesc& field_;
  const ColumnMaxima& m_;
  bool level7_;
};

}  // namespace

// Takes the maxima by position. A column without an entry is planned as if it had no values, which
// gives the default widths.
std::vector<DbaseFieldSpec> planFieldSpecs(const std::vector<FieldDesc>& fields,
                                           const std::vector<ColumnMaxima>& maxima, int level) {
  std::vector<std::string> names;
  for (const auto& f : fields) names.push_back(f.name);
  // The same limits on the length of a name that create applies.
  names = fitFieldNames(names, level == 7 ? 31 : 10);
  std::vector<DbaseFieldSpec> specs;
  const ColumnMaxima none;
  for (std::size_t i = 0; i < fields.size(); ++i)
    specs.push_back(
        FieldPlanner(names[i], fields[i], i < maxima.size() ? maxima[i] : none, level).plan());
  return specs;
}

// Can be asked before any row is read: surveyNeed looks only at the declarations, so empty maxima
// will do.
std::vector<SurveyNeed> surveyNeeds(const std::vector<FieldDesc>& fields, int level) {
  const ColumnMaxima none;
  std::vector<SurveyNeed> needs;
  for (const auto& field : fields)
    needs.push_back(FieldPlanner(field.name, field, none, level).surveyNeed());
  return needs;
}

std::optional<std::string> numberOverflow(const DbaseFieldSpec& spec, const FieldDesc& field,
                                          const ColumnMaxima& maxima) {
  // An overflow matters only if the column did become a number field. One planned as a double or
  // as text can have a record noted here without any number being too wide for it.
  if ((spec.type != 'N' && spec.type != 'F') || maxima.overflowRecord == 0) return std::nullopt;
  const int limit = spec.type == 'F' ? kMaxFloatWidth : kMaxNumberWidth;
  return "Record " + std::to_string(maxima.overflowRecord) + ", field " + field.name +
         ": the number " + maxima.overflowValue +
         " cannot be stored in a dBASE number field beside the field's other values, which "
         "hold at most " +
         std::to_string(limit) + " characters and 15 significant digits";
}

}  // namespace dbengine::dbase
