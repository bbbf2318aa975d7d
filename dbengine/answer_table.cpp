#include "dbengine/answer_table.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>

#include "dbengine/dbase/dbase_driver.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/read_ahead.h"
#include "dbengine/status.h"

namespace dbengine {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kProgressEvery = 1024;

constexpr std::size_t kSpoolBlock = std::size_t{1} << 20;

[[noreturn]] void spoolFailure(const fs::path& folder, int error) {
  throw EngineError::fromStatus(status::ioError,
                                {"Spool file in " + folder.string(), std::strerror(error)});
}

struct FdCloser {
  void operator()(int* fd) const {
    ::close(*fd);
    delete fd;
  }
};
using FdPtr = std::unique_ptr<int, FdCloser>;

// An anonymous scratch file beside the target: it is unlinked as soon as it exists, so nothing
// is left behind whatever happens to the process. Rows are encoded compactly (a tag byte per
// value, integers as varints) into a memory block that goes to the file in MB-sized writes.
class Spool {
 public:
  explicit Spool(const fs::path& folder) : folder_(folder) {
    std::string pattern = (folder / ".kestrel-answer-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) spoolFailure(folder_, errno);
    ::unlink(pattern.c_str());
    fd_.reset(new int(fd));
    out_ = std::make_unique<char[]>(kSpoolBlock + kValueRoom);
  }

  void write(const Row& row) {
    room(kValueRoom);
    putVarint(row.size());
    for (const auto& value : row) {
      room(kValueRoom);
      putValue(value);
    }
  }

  void rewind() {
    flushOut();
    out_.reset();
    if (::lseek(*fd_, 0, SEEK_SET) != 0) spoolFailure(folder_, errno);
    block_.clear();
    readPos_ = 0;
    atEnd_ = false;
  }

  // Refills `row` in place, so texts reuse their storage; false past the last row.
  bool read(Row& row) {
    if (!ensure(1, true)) return false;
    const std::uint64_t count = getVarint();
    row.resize(count);
    for (auto& value : row) getValue(value);
    return true;
  }

 private:
  enum Tag : std::uint8_t {
    tNull,
    tFalse,
    tTrue,
    tInt,
    tDouble,
    tText,
    tDate,  // packed into one varint, as are the compact times below
    tTime,
    tDateTime,
    tDecimal,
    tBytes,
    tWideDate,  // parts out of the packed ranges: each part a varint of its own
    tWideTime,
    tWideDateTime
  };

  // Most a value other than a text's bytes takes: a tag and seven varints.
  static constexpr std::size_t kValueRoom = 1 + 7 * 10;

  // Makes room for `size` more bytes in the write buffer, which is sent to the file when full.
  void room(std::size_t size) {
    if (used_ + size > kSpoolBlock + kValueRoom) flushOut();
  }

  void flushOut() {
    writeAll(out_.get(), used_);
    used_ = 0;
  }

  void writeAll(const char* data, std::size_t left) {
    while (left > 0) {
      const ssize_t n = ::write(*fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) spoolFailure(folder_, n < 0 ? errno : ENOSPC);
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }

  // Reads exactly `size` bytes from the file into `data`.
  void readAll(char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::read(*fd_, data, size);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) spoolFailure(folder_, errno);
      if (n == 0) endedEarly();
      data += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  void putByte(std::uint8_t b) { out_[used_++] = static_cast<char>(b); }
  void putVarint(std::uint64_t v) {
    char* p = out_.get() + used_;
    while (v >= 0x80) {
      *p++ = static_cast<char>((v & 0x7F) | 0x80);
      v >>= 7;
    }
    *p++ = static_cast<char>(v);
    used_ = static_cast<std::size_t>(p - out_.get());
  }
  static std::uint64_t zigzag(std::int64_t v) {
    const auto u = static_cast<std::uint64_t>(v);
    return (u << 1) ^ (v < 0 ? ~std::uint64_t{0} : 0);
  }
  static std::int64_t unzigzag(std::uint64_t u) {
    return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
  }
  void putSigned(std::int64_t v) { putVarint(zigzag(v)); }
  void putText(std::string_view s) {
    putVarint(s.size());
    if (s.size() >= kSpoolBlock) {
      // A long text goes straight to the file: the buffer never grows to hold it.
      flushOut();
      writeAll(s.data(), s.size());
      return;
    }
    room(s.size());
    std::memcpy(out_.get() + used_, s.data(), s.size());
    used_ += s.size();
  }

  // A date or time whose parts lie in the usual ranges goes into one varint.
  static bool packs(const Date& d) {
    return d.month >= 0 && d.month < 16 && d.day >= 0 && d.day < 32;
  }
  static bool packs(const Time& t) {
    return t.hour >= 0 && t.hour < 32 && t.minute >= 0 && t.minute < 64 && t.second >= 0 &&
           t.second < 64 && t.millisecond >= 0 && t.millisecond < 1024;
  }
  void putPacked(const Date& d) {
    putVarint(zigzag(d.year) << 9 | static_cast<std::uint64_t>(d.month) << 5 |
              static_cast<std::uint64_t>(d.day));
  }
  void putPacked(const Time& t) {
    putVarint(
        static_cast<std::uint64_t>(t.hour) << 22 | static_cast<std::uint64_t>(t.minute) << 16 |
        static_cast<std::uint64_t>(t.second) << 10 | static_cast<std::uint64_t>(t.millisecond));
  }
  void putWide(const Date& d) { putSigned(d.year), putSigned(d.month), putSigned(d.day); }
  void putWide(const Time& t) {
    putSigned(t.hour), putSigned(t.minute), putSigned(t.second), putSigned(t.millisecond);
  }

  void putValue(const Value& value) {
    std::visit(
        [this](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) {
            putByte(tNull);
          } else if constexpr (std::is_same_v<T, bool>) {
            putByte(v ? tTrue : tFalse);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            putByte(tInt);
            putSigned(v);
          } else if constexpr (std::is_same_v<T, double>) {
            putByte(tDouble);
            std::memcpy(out_.get() + used_, &v, sizeof v);
            used_ += sizeof v;
          } else if constexpr (std::is_same_v<T, std::string>) {
            putByte(tText);
            putText(v);
          } else if constexpr (std::is_same_v<T, Date>) {
            if (packs(v)) {
              putByte(tDate);
              putPacked(v);
            } else {
              putByte(tWideDate);
              putWide(v);
            }
          } else if constexpr (std::is_same_v<T, Time>) {
            if (packs(v)) {
              putByte(tTime);
              putPacked(v);
            } else {
              putByte(tWideTime);
              putWide(v);
            }
          } else if constexpr (std::is_same_v<T, DateTime>) {
            if (packs(v.date) && packs(v.time)) {
              putByte(tDateTime);
              putPacked(v.date);
              putPacked(v.time);
            } else {
              putByte(tWideDateTime);
              putWide(v.date);
              putWide(v.time);
            }
          } else if constexpr (std::is_same_v<T, Decimal>) {
            putByte(tDecimal);
            putText(v.text);
          } else if constexpr (std::is_same_v<T, Bytes>) {
            putByte(tBytes);
            putText(v.data);
          }
        },
        value);
  }

  [[noreturn]] void damaged() const {
    throw EngineError::fromStatus(status::ioError,
                                  {"Spool file in " + folder_.string() + " is damaged"});
  }
  [[noreturn]] void endedEarly() const {
    throw EngineError::fromStatus(status::ioError,
                                  {"Spool file in " + folder_.string() + " ended early"});
  }

  // Makes `size` unread bytes available in the block; false at a clean end when `endAllowed`.
  // Inline for the common case, where the block already holds them.
  bool ensure(std::size_t size, bool endAllowed = false) {
    return block_.size() - readPos_ >= size || refill(size, endAllowed);
  }

  [[gnu::noinline]] bool refill(std::size_t size, bool endAllowed) {
    block_.erase(0, readPos_);
    readPos_ = 0;
    while (block_.size() < size) {
      if (atEnd_) {
        if (endAllowed && block_.empty()) return false;
        endedEarly();
      }
      const std::size_t have = block_.size();
      const std::size_t want = std::max(kSpoolBlock, size - have);
      block_.resize(have + want);
      ssize_t n;
      do n = ::read(*fd_, block_.data() + have, want);
      while (n < 0 && errno == EINTR);
      if (n < 0) spoolFailure(folder_, errno);
      block_.resize(have + static_cast<std::size_t>(n));
      if (n == 0) atEnd_ = true;
    }
    return true;
  }

  std::uint8_t getByte() {
    ensure(1);
    return static_cast<std::uint8_t>(block_[readPos_++]);
  }
  std::uint64_t getVarint() {
    // A varint takes at most 10 bytes: decode straight from the block when they are there.
    if (block_.size() - readPos_ >= 10) {
      const auto* p = reinterpret_cast<const std::uint8_t*>(block_.data() + readPos_);
      std::uint64_t v = 0;
      for (int i = 0; i < 10; ++i) {
        v |= std::uint64_t{p[i] & 0x7Fu} << (7 * i);
        if ((p[i] & 0x80) == 0) {
          readPos_ += static_cast<std::size_t>(i) + 1;
          return v;
        }
      }
      damaged();
    }
    std::uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const std::uint8_t b = getByte();
      v |= std::uint64_t{b & 0x7Fu} << shift;
      if ((b & 0x80) == 0) return v;
    }
    damaged();
  }
  std::int64_t getSigned() { return unzigzag(getVarint()); }
  int narrowed(std::int64_t v) {
    if (v < INT32_MIN || v > INT32_MAX) damaged();
    return static_cast<int>(v);
  }
  int getInt() { return narrowed(getSigned()); }
  void getText(std::string& out) {
    const std::uint64_t n = getVarint();
    if (n > (std::uint64_t{1} << 40)) damaged();
    const auto size = static_cast<std::size_t>(n);
    const std::size_t buffered = block_.size() - readPos_;
    if (size > kSpoolBlock && buffered < size) {
      // A long text is read straight into its value: the block keeps its size.
      out.resize(size);
      std::memcpy(out.data(), block_.data() + readPos_, buffered);
      readAll(out.data() + buffered, size - buffered);
      block_.clear();
      readPos_ = 0;
      return;
    }
    ensure(size);
    out.assign(block_.data() + readPos_, size);
    readPos_ += size;
  }
  void getWide(Date& d) { d.year = getInt(), d.month = getInt(), d.day = getInt(); }
  void getWide(Time& t) {
    t.hour = getInt(), t.minute = getInt(), t.second = getInt(), t.millisecond = getInt();
  }
  void getPacked(Date& d) {
    const std::uint64_t v = getVarint();
    d.year = narrowed(unzigzag(v >> 9));
    d.month = static_cast<int>(v >> 5 & 0xF);
    d.day = static_cast<int>(v & 0x1F);
  }
  void getPacked(Time& t) {
    const std::uint64_t v = getVarint();
    if (v >> 27) damaged();
    t.hour = static_cast<int>(v >> 22);
    t.minute = static_cast<int>(v >> 16 & 0x3F);
    t.second = static_cast<int>(v >> 10 & 0x3F);
    t.millisecond = static_cast<int>(v & 0x3FF);
  }

  void getValue(Value& value) {
    switch (getByte()) {
      case tNull:
        value = Null{};
        return;
      case tFalse:
        value = false;
        return;
      case tTrue:
        value = true;
        return;
      case tInt:
        value = getSigned();
        return;
      case tDouble: {
        ensure(sizeof(double));
        double v = 0;
        std::memcpy(&v, block_.data() + readPos_, sizeof v);
        readPos_ += sizeof v;
        value = v;
        return;
      }
      case tText:
        getText(holding<std::string>(value));
        return;
      case tDate:
        getPacked(holding<Date>(value));
        return;
      case tTime:
        getPacked(holding<Time>(value));
        return;
      case tDateTime: {
        auto& dt = holding<DateTime>(value);
        getPacked(dt.date);
        getPacked(dt.time);
        return;
      }
      case tWideDate:
        getWide(holding<Date>(value));
        return;
      case tWideTime:
        getWide(holding<Time>(value));
        return;
      case tWideDateTime: {
        auto& dt = holding<DateTime>(value);
        getWide(dt.date);
        getWide(dt.time);
        return;
      }
      case tDecimal:
        getText(holding<Decimal>(value).text);
        return;
      case tBytes:
        getText(holding<Bytes>(value).data);
        return;
      default:
        damaged();
    }
  }

  fs::path folder_;
  FdPtr fd_;
  std::unique_ptr<char[]> out_;  // rows on their way to the file
  std::size_t used_ = 0;
  std::string block_;  // rows read back
  std::size_t readPos_ = 0;
  bool atEnd_ = false;
};

void reportProgress(const RowProgress& progress, std::int64_t rows) {
  if (progress && !progress(rows))
    throw EngineError::fromStatus(status::cancelled, {"The answer table was not written"});
}

bool hasMilliseconds(const Value& value) {
  if (const auto* t = std::get_if<Time>(&value)) return t->millisecond != 0;
  if (const auto* dt = std::get_if<DateTime>(&value)) return dt->time.millisecond != 0;
  return false;
}

// Where the source declares every field, the layout is known before the first row and the rows
// go straight into the table, read on one thread while they are written on this one. Times and
// date-times are laid out without milliseconds until a value has them; that field then grows in
// the records already written.
std::int64_t writeAsTheyCome(RowSource& answer, const fs::path& target,
                             const std::vector<dbase::SurveyNeed>& needs,
                             const dbase::DbaseWriterOptions& options,
                             const RowProgress& progress) {
  const auto& fields = answer.fields();
  std::vector<dbase::ColumnMaxima> seen(fields.size());
  std::vector<std::size_t> watched;
  for (std::size_t i = 0; i < needs.size(); ++i)
    if (needs[i] == dbase::SurveyNeed::subSecond) watched.push_back(i);
  auto writer = dbase::DbaseTableWriter::create(
      target, dbase::planFieldSpecs(fields, seen, options.level), options);
  Row row;
  std::int64_t written = 0;
  {
    ReadAhead source([&answer](Row& next) { return answer.next(next); });
    while (source.next(row)) {
      for (std::size_t w = 0; w < watched.size(); ++w) {
        const std::size_t i = watched[w];
        if (i >= row.size() || !hasMilliseconds(row[i])) continue;
        seen[i].subSecond = true;
        const auto spec = dbase::planFieldSpecs(fields, seen, options.level)[i];
        writer->widenCharacterField(i, spec.length);
        watched.erase(watched.begin() + static_cast<std::ptrdiff_t>(w--));
      }
      writer->append(row);
      if (++written % kProgressEvery == 0) reportProgress(progress, written);
    }
  }
  writer->commit();
  return written;
}

// Writes the table once every row is in the spool and the survey: laid out from all of them.
std::int64_t writeFromSpool(Spool& spool, const dbase::ColumnSurvey& survey,
                            const std::vector<FieldDesc>& fields, const fs::path& target,
                            const dbase::DbaseWriterOptions& options, std::int64_t rows,
                            const RowProgress& progress) {
  const auto specs = dbase::planFieldSpecs(fields, survey.maxima(), options.level);
  for (std::size_t i = 0; i < specs.size(); ++i)
    if (auto overflow = dbase::numberOverflow(specs[i], fields[i], survey.maxima()[i]))
      throw EngineError::fromStatus(status::valueNotStorable, {target.string() + ": " + *overflow});
  auto writer = dbase::DbaseTableWriter::create(target, specs, options);
  spool.rewind();
  Row row;
  std::int64_t written = 0;
  {
    ReadAhead spooled([&spool](Row& next) { return spool.read(next); });
    while (spooled.next(row)) {
      writer->append(row);
      if (++written % kProgressEvery == 0) reportProgress(progress, rows);
    }
  }
  writer->commit();
  return written;
}

// Rows read before a layout measured from values is first planned, so that the early rows
// settle most of it; the records written later grow when a value needs more room.
constexpr std::size_t kPlanningRows = 16384;
constexpr std::size_t kPlanningBytes = std::size_t{8} << 20;

// An answer with columns laid out from their values, written as the rows come: the layout is
// planned from the first rows and follows the survey from then on, each field laid out anew in
// the records already written when a value needs it. Every row goes to the spool as well, so
// that a change the written records cannot follow (a text that becomes a memo, numbers joined
// by text, a number no field holds) gives the table up for one written from the spool once
// every row is known. Either way the table is the one planned from all the rows.
class MeasuredAnswer {
 public:
  MeasuredAnswer(const std::vector<FieldDesc>& fields, const fs::path& target,
                 const dbase::DbaseWriterOptions& options)
      : fields_(fields),
        target_(target),
        options_(options),
        survey_(fields, options.codePage),
        publishedRevision_(survey_.revision()),
        surveyed_(survey_.maxima()),
        surveyedRevision_(survey_.revision()) {}

  std::int64_t write(RowSource& answer, Spool& spool, const RowProgress& progress) {
    Row row;
    std::int64_t rows = 0;
    {
      // The reading thread surveys the rows too; what the survey says after each row reaches
      // this thread with that row. This thread keeps the spool: reading is the longer work.
      std::uint64_t observed = 0;
      ReadAhead source([this, &answer, &observed](Row& next) {
        if (!answer.next(next)) return false;
        survey_.observe(next);
        ++observed;
        if (survey_.revision() != publishedRevision_) publish(observed);
        return true;
      });
      while (source.next(row)) {
        spool.write(row);
        ++rows;
        if (static_cast<std::uint64_t>(rows) >= nextChange_.load(std::memory_order_acquire))
          takeChanges(static_cast<std::uint64_t>(rows));
        if (streaming_) take(row);
        if (rows % kProgressEvery == 0) reportProgress(progress, rows);
      }
    }
    // The reading thread has ended: the survey holds every row.
    surveyed_ = survey_.maxima();
    surveyedRevision_ = survey_.revision();
    if (streaming_ && !writer_) start();
    if (!streaming_)
      return writeFromSpool(spool, survey_, fields_, target_, options_, rows, progress);
    writer_->commit();
    return rows;
  }

 private:
  void take(const Row& row) {
    if (!writer_) {
      early_.push_back(row);
      earlyBytes_ += approximateRowBytes(row);
      if (early_.size() >= kPlanningRows || earlyBytes_ >= kPlanningBytes) start();
      return;
    }
    if (follow()) append(row);
  }

  // On the reading thread: the survey as it stands after the row `observed` (counted from 1).
  void publish(std::uint64_t observed) {
    publishedRevision_ = survey_.revision();
    const std::lock_guard lock(changesMutex_);
    changes_.push_back({observed, survey_.maxima(), publishedRevision_});
    if (changes_.size() == 1) nextChange_.store(observed, std::memory_order_release);
  }

  // Takes up what the survey said after the rows up to `rows`.
  void takeChanges(std::uint64_t rows) {
    const std::lock_guard lock(changesMutex_);
    while (!changes_.empty() && changes_.front().afterRows <= rows) {
      surveyed_ = std::move(changes_.front().maxima);
      surveyedRevision_ = changes_.front().revision;
      changes_.pop_front();
    }
    nextChange_.store(changes_.empty() ? kNoChange : changes_.front().afterRows,
                      std::memory_order_release);
  }

  // Plans the layout from the rows so far and writes them.
  void start() {
    planned_ = surveyed_;
    plannedRevision_ = surveyedRevision_;
    specs_ = dbase::planFieldSpecs(fields_, planned_, options_.level);
    if (overflows()) return giveUp();
    writer_ = dbase::DbaseTableWriter::create(target_, specs_, options_);
    for (const auto& row : early_)
      if (!append(row)) break;
    early_.clear();
    early_.shrink_to_fit();
  }

  // Brings the layout up to what the survey now holds; false when the table was given up.
  bool follow() {
    if (surveyedRevision_ == plannedRevision_) return true;
    planned_ = surveyed_;
    plannedRevision_ = surveyedRevision_;
    auto specs = dbase::planFieldSpecs(fields_, planned_, options_.level);
    specs_.swap(specs);
    if (overflows()) return giveUp(), false;
    for (std::size_t i = 0; i < specs_.size(); ++i) {
      if (specs_[i] == specs[i]) continue;
      // Values whose room grows a little at a time would have the records rewritten again and
      // again: once the rewriting has cost as much as the writing, the spool is cheaper.
      const auto written = writer_->recordCount();
      if (relayedRecords_ > written || !writer_->relayField(i, specs_[i])) return giveUp(), false;
      relayedRecords_ += written;
    }
    return true;
  }

  bool overflows() const {
    for (std::size_t i = 0; i < specs_.size(); ++i)
      if (dbase::numberOverflow(specs_[i], fields_[i], planned_[i])) return true;
    return false;
  }

  // A value the layout so far does not take is left for the table written from the spool,
  // which lays it out from every row, or names it in its error.
  bool append(const Row& row) {
    try {
      writer_->append(row);
      return true;
    } catch (const EngineError& e) {
      if (e.status() != status::valueNotStorable) throw;
      giveUp();
      return false;
    }
  }

  void giveUp() {
    streaming_ = false;
    writer_.reset();
    early_.clear();
    early_.shrink_to_fit();
  }

  const std::vector<FieldDesc>& fields_;
  const fs::path& target_;
  const dbase::DbaseWriterOptions& options_;
  // Written by the reading thread while the rows come, read here once it has ended.
  dbase::ColumnSurvey survey_;
  std::uint64_t publishedRevision_ = 0;  // of the reading thread
  // The survey after a row, handed from the reading thread to this one.
  struct SurveyChange {
    std::uint64_t afterRows;
    std::vector<dbase::ColumnMaxima> maxima;
    std::uint64_t revision;
  };
  static constexpr std::uint64_t kNoChange = UINT64_MAX;
  std::mutex changesMutex_;
  std::deque<SurveyChange> changes_;
  std::atomic<std::uint64_t> nextChange_{kNoChange};  // the first in changes_, if any
  // The survey as of the row this thread has come to.
  std::vector<dbase::ColumnMaxima> surveyed_;
  std::uint64_t surveyedRevision_ = 0;
  std::vector<dbase::ColumnMaxima> planned_;
  std::uint64_t plannedRevision_ = 0;
  std::vector<dbase::DbaseFieldSpec> specs_;
  std::unique_ptr<dbase::DbaseTableWriter> writer_;
  std::vector<Row> early_;
  std::size_t earlyBytes_ = 0;
  std::int64_t relayedRecords_ = 0;  // records rewritten for fields laid out anew
  bool streaming_ = true;
};

}  // namespace

std::int64_t writeDbaseAnswer(RowSource& answer, const fs::path& target, bool overwrite,
                              const Params& settings, const RowProgress& progress) {
  const auto driverSettings = dbase::parseDriverSettings(settings);
  std::error_code ec;
  if (!overwrite && fs::exists(target, ec))
    throw EngineError::fromStatus(status::fileExists, {"File: " + target.string()});
  fs::path folder = target.parent_path();
  if (folder.empty()) folder = ".";
  if (!fs::is_directory(folder, ec))
    throw EngineError::fromStatus(status::fileOpenFailed, {"Folder: " + folder.string()});

  const auto& fields = answer.fields();
  const dbase::DbaseWriterOptions options{.level = driverSettings.level,
                                          .codePage = driverSettings.codePage};
  const auto needs = dbase::surveyNeeds(fields, driverSettings.level);
  if (std::ranges::none_of(needs, [](auto need) { return need == dbase::SurveyNeed::all; }))
    return writeAsTheyCome(answer, target, needs, options, progress);
  Spool spool(folder);
  return MeasuredAnswer(fields, target, options).write(answer, spool, progress);
}

}  // namespace dbengine
