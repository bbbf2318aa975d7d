#include "dbengine/answer_table.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <system_error>

#include "dbengine/dbase/dbase_driver.h"
#include "dbengine/dbase/table_writer.h"
#include "dbengine/status.h"

namespace dbengine {
namespace {

namespace fs = std::filesystem;

constexpr std::int64_t kProgressEvery = 1024;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

[[noreturn]] void spoolFailure(const fs::path& folder, int error) {
  throw EngineError::fromStatus(status::ioError,
                                {"Spool file in " + folder.string(), std::strerror(error)});
}

// An anonymous scratch file beside the target: it is unlinked as soon as it exists, so nothing
// is left behind whatever happens to the process.
class Spool {
 public:
  explicit Spool(const fs::path& folder) : folder_(folder) {
    std::string pattern = (folder / ".kestrel-answer-XXXXXX").string();
    const int fd = ::mkstemp(pattern.data());
    if (fd < 0) spoolFailure(folder_, errno);
    ::unlink(pattern.c_str());
    file_.reset(::fdopen(fd, "w+b"));
    if (!file_) {
      const int error = errno;
      ::close(fd);
      spoolFailure(folder_, error);
    }
    std::setvbuf(file_.get(), nullptr, _IOFBF, 1 << 20);
  }

  void write(const Row& row) {
    putCount(row.size());
    for (const auto& value : row) putValue(value);
  }

  void rewind() {
    if (std::fflush(file_.get()) != 0 || std::fseek(file_.get(), 0, SEEK_SET) != 0)
      spoolFailure(folder_, errno);
  }

  bool read(Row& row) {
    std::uint64_t count = 0;
    if (!getRaw(&count, sizeof count, true)) return false;
    row.resize(count);
    for (auto& value : row) value = getValue();
    return true;
  }

 private:
  enum Tag : std::uint8_t { tNull, tBool, tInt, tDouble, tText, tDate, tTime, tDateTime,
                            tDecimal, tBytes };

  void putRaw(const void* data, std::size_t size) {
    if (size > 0 && std::fwrite(data, 1, size, file_.get()) != size) spoolFailure(folder_, errno);
  }
  void putCount(std::uint64_t n) { putRaw(&n, sizeof n); }
  void putTag(Tag t) { putRaw(&t, 1); }
  void putText(const std::string& s) {
    putCount(s.size());
    putRaw(s.data(), s.size());
  }
  void putInts(std::initializer_list<std::int32_t> values) {
    for (std::int32_t v : values) putRaw(&v, sizeof v);
  }

  void putValue(const Value& value) {
    std::visit(
        [this](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) {
            putTag(tNull);
          } else if constexpr (std::is_same_v<T, bool>) {
            putTag(tBool);
            const std::uint8_t b = v ? 1 : 0;
            putRaw(&b, 1);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            putTag(tInt);
            putRaw(&v, sizeof v);
          } else if constexpr (std::is_same_v<T, double>) {
            putTag(tDouble);
            putRaw(&v, sizeof v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            putTag(tText);
            putText(v);
          } else if constexpr (std::is_same_v<T, Date>) {
            putTag(tDate);
            putInts({v.year, v.month, v.day});
          } else if constexpr (std::is_same_v<T, Time>) {
            putTag(tTime);
            putInts({v.hour, v.minute, v.second, v.millisecond});
          } else if constexpr (std::is_same_v<T, DateTime>) {
            putTag(tDateTime);
            putInts({v.date.year, v.date.month, v.date.day, v.time.hour, v.time.minute,
                     v.time.second, v.time.millisecond});
          } else if constexpr (std::is_same_v<T, Decimal>) {
            putTag(tDecimal);
            putText(v.text);
          } else if constexpr (std::is_same_v<T, Bytes>) {
            putTag(tBytes);
            putText(v.data);
          }
        },
        value);
  }

  bool getRaw(void* data, std::size_t size, bool endAllowed = false) {
    if (size == 0) return true;
    const std::size_t got = std::fread(data, 1, size, file_.get());
    if (got == size) return true;
    if (got == 0 && endAllowed && std::feof(file_.get())) return false;
    throw EngineError::fromStatus(status::ioError, {"Spool file in " + folder_.string() +
                                                    " ended early"});
  }
  std::string getText() {
    std::uint64_t n = 0;
    getRaw(&n, sizeof n);
    std::string s(n, '\0');
    getRaw(s.data(), n);
    return s;
  }
  std::int32_t getInt() {
    std::int32_t v = 0;
    getRaw(&v, sizeof v);
    return v;
  }

  Value getValue() {
    std::uint8_t tag = 0;
    getRaw(&tag, 1);
    switch (tag) {
      case tNull: return Null{};
      case tBool: {
        std::uint8_t b = 0;
        getRaw(&b, 1);
        return b != 0;
      }
      case tInt: {
        std::int64_t v = 0;
        getRaw(&v, sizeof v);
        return v;
      }
      case tDouble: {
        double v = 0;
        getRaw(&v, sizeof v);
        return v;
      }
      case tText: return getText();
      case tDate: {
        Date d;
        d.year = getInt(), d.month = getInt(), d.day = getInt();
        return d;
      }
      case tTime: {
        Time t;
        t.hour = getInt(), t.minute = getInt(), t.second = getInt(), t.millisecond = getInt();
        return t;
      }
      case tDateTime: {
        DateTime dt;
        dt.date.year = getInt(), dt.date.month = getInt(), dt.date.day = getInt();
        dt.time.hour = getInt(), dt.time.minute = getInt(), dt.time.second = getInt();
        dt.time.millisecond = getInt();
        return dt;
      }
      case tDecimal: return Decimal{getText()};
      case tBytes: return Bytes{getText()};
      default:
        throw EngineError::fromStatus(status::ioError, {"Spool file in " + folder_.string() +
                                                        " is damaged"});
    }
  }

  fs::path folder_;
  FilePtr file_;
};

void reportProgress(const RowProgress& progress, std::int64_t rows) {
  if (progress && !progress(rows))
    throw EngineError::fromStatus(status::cancelled,
                                  {"The answer table was not written"});
}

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

  // First pass: spool the rows and measure every column.
  Spool spool(folder);
  dbase::ColumnSurvey survey(answer.fields(), driverSettings.codePage);
  Row row;
  std::int64_t rows = 0;
  while (answer.next(row)) {
    survey.observe(row);
    spool.write(row);
    if (++rows % kProgressEvery == 0) reportProgress(progress, rows);
  }

  // Second pass: write the table from the spool; it appears under its name only when complete.
  const auto specs = dbase::planFieldSpecs(answer.fields(), survey.maxima(), driverSettings.level);
  auto writer = dbase::DbaseTableWriter::create(
      target, specs, {.level = driverSettings.level, .codePage = driverSettings.codePage});
  spool.rewind();
  std::int64_t written = 0;
  while (spool.read(row)) {
    writer->append(row);
    if (++written % kProgressEvery == 0) reportProgress(progress, rows);
  }
  writer->commit();
  return written;
}

}  // namespace dbengine
