/*
 * Reads and writes a .dbf file as a table addressed by live position, counting just the records
 * not marked deleted. Opening by path finds the memo and code page files and passes them to the
 * second open, which locks, parses the header and registers the holding. A read turns its position
 * into a physical record through the sorted list of deleted ones, then decodes it from a buffered
 * window. Changes to records run inside a WriteScope, which must be entered before counts or
 * positions are used, since it may reload the record count. Appends write records before the
 * header count that makes them visible.
 */
#include "dbengine/dbase/dbase_table.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>

#include <unistd.h>

#include "dbengine/dbase/record_codec.h"
#include "dbengine/status.h"

namespace dbengine::dbase {
namespace fs = std::filesystem;

namespace {

// Bytes per read when scanning for deleted records, and per window when reading records. Both are
// divided by the record length and rounded down to whole records, with a minimum of one.
constexpr std::size_t kScanBytes = 1 << 20;
constexpr std::size_t kWindowBytes = 256 << 10;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The file beside `table` named like it with extension `ext`, matched without regard to case.
std::optional<fs::path> findBeside(const fs::path& table, const std::string& ext) {
  // A bare file name has an empty parent path, which cannot be listed, so the current folder
  // stands in for it.
  const fs::path folder = table.has_parent_path() ? table.parent_path() : fs::path(".");
  const std::string wanted = lower(table.stem().string() + ext);
  std::error_code ec;
  if (fs::exists(folder / (table.stem().string() + ext), ec))
    return folder / (table.stem().string() + ext);
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (lower(it->path().filename().string()) == wanted) return it->path();
  return std::nullopt;
}

// Falls back to reading just when writing is not permitted or the file system is read-only. Other
// errors, such as a missing file, are passed on, since a second attempt would hide the first
// cause.
std::unique_ptr<platform::File> openReadWriteOrRead(platform::FileSystem& fsys,
                                                    const fs::path& path) {
  try {
    return fsys.open(path, platform::OpenMode::readWrite);
  } catch (const platform::FileError& e) {
    if (e.errorNumber() != EACCES && e.errorNumber() != EROFS && e.errorNumber() != EPERM) throw;
  }
  return fsys.open(path, platform::OpenMode::read);
}

// Flavors not named here, level 7 among them, use the dbase4 memo layout.
MemoLayout layoutFor(Flavor flavor) {
  switch (flavor) {
    case Flavor::foxpro:
    case Flavor::visualFoxpro:
      return MemoLayout::foxpro;
    case Flavor::dbase3:
      return MemoLayout::dbase3;
    default:
      return MemoLayout::dbase4;
  }
}

[[noreturn]] void inUse(const std::string& name, const std::string& detail) {
  throw EngineError::fromStatus(status::tableInUse, {name + ": " + detail});
}

// Tables this process holds exclusively, by file identity. A shared open of such a table from
// the same process (a query over the table the user has open) is admitted as a "companion"
// reader without a lock of its own, as the old engine admitted its own session; while such
// readers live, the process cannot open the table exclusively once more. Entries carry the
// process id, so a forked child does not inherit its parent's holdings.
struct Holding {
  pid_t owner = 0;
  int exclusive = 0;
  int companions = 0;
};
std::mutex holdingsMutex;
// Bumped by every change of the holdings and in a forked child, so a companion reader need not
// look them up again for every record while nothing changed.
std::atomic<std::uint64_t> holdingsGeneration{1};
// Callers must hold holdingsMutex while they use the returned map.
std::map<std::string, Holding>& holdings() {
  static std::map<std::string, Holding> map;
  return map;
}

// Returns a copy, so the caller can look at it after the mutex is released. An unknown file, or an
// entry left over from the parent of a fork, gives zero counts.
Holding holdingOf(const std::string& identity) {
  std::lock_guard lock(holdingsMutex);
  const auto it = holdings().find(identity);
  if (it == holdings().end() || it->second.owner != ::getpid()) return {};
  return it->second;
}

// The two numbers are changes, not totals: +1 when a handle is registered, -1 when it goes, 0 for
// no change. An entry is erased once neither count is above zero.
void adjustHolding(const std::string& identity, int exclusive, int companions) {
  std::lock_guard lock(holdingsMutex);
  // The static makes the fork handler register once per process. The handler just bumps the atomic
  // counter in the child and takes no mutex, which another thread could have held at the moment of
  // the fork.
  static const bool forkWatched = [] {
    ::pthread_atfork(nullptr, nullptr, [] { ++holdingsGeneration; });
    return true;
  }();
  (void)forkWatched;
  // Bumped while the mutex is held and before the map changes. A reader that sees the new number
  // and then calls holdingOf waits for the mutex, so it finds the finished change.
  ++holdingsGeneration;
  Holding& h = holdings()[identity];
  // A forked child starts from zero here. If it closes a handle inherited from its parent, the
  // count falls to -1 and the test below removes the entry.
  if (h.owner != ::getpid()) h = Holding{::getpid(), 0, 0};
  h.exclusive += exclusive;
  h.companions += companions;
  if (h.exclusive <= 0 && h.companions <= 0) holdings().erase(identity);
}

// Returns true when admitted as a lock-free companion reader.
bool takeLock(platform::File& file, bool exclusive, const std::string& name) {
  // Companions hold no file lock, so tryLock would not notice them; an exclusive open must look at
  // their count first.
  const Holding here = holdingOf(file.identity());
  if (exclusive && here.companions > 0)
    inUse(name, "the table is being read by a query of this program");
  if (file.tryLock(exclusive ? platform::LockMode::exclusive : platform::LockMode::shared))
    return false;
  // The lock was refused, but this process is itself an exclusive holder, so a shared open is let
  // in without a lock. With no such holder here, the refusal comes from elsewhere and is an error.
  if (!exclusive && here.exclusive > 0) return true;
  inUse(name, exclusive ? "the table is open elsewhere and cannot be had exclusively"
                        : "the table is open for exclusive use elsewhere");
}

// A language-driver byte the engine does not know is not guessed at: reading the table in a
// code page it was not written in would change every character outside ASCII without a word.
int chooseCodePage(const Header& header, const DbaseOpenOptions& options,
                   std::optional<int> sidecar, const std::string& tableName) {
  // The alias setting wins, then the .cpg file, then the language-driver byte in the header. With
  // neither of the first two, a byte of 0 names nothing and takes the default, while an unknown
  // nonzero byte is an error.
  if (options.codePageOverride) return *options.codePageOverride;
  if (sidecar) return *sidecar;
  if (auto fromByte = codePageFromLdid(header.ldid)) return *fromByte;
  if (header.ldid != 0) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02X", static_cast<unsigned>(header.ldid));
    throw EngineError::fromStatus(
        status::unsupportedFormat,
        {tableName + ": the language driver " + byte +
         " in the table header names no code page this program knows; set the table's code "
         "page with the alias's LANGDRIVER parameter (for example LANGDRIVER=1252 or "
         "LANGDRIVER=UTF-8)"});
  }
  return options.defaultCodePage;
}

// Looks at no more than the first 63 bytes. Text that is not a code page name gives nullopt, and
// the choice then falls to the header byte as if there were no .cpg file.
std::optional<int> readSidecar(platform::FileSystem& fsys, const fs::path& path) {
  auto file = fsys.open(path, platform::OpenMode::read);
  char text[64] = {};
  const std::size_t n = file->readAt(0, text, sizeof text - 1);
  return parseCodePageName(std::string_view(text, n));
}

[[noreturn]] void rethrowIo(const platform::FileError& e) {
  throw EngineError::fromStatus(status::ioError, {e.what()});
}

}  // namespace

// Writes through a shared open need everybody else gone for their duration: the read lock is
// turned into a write lock and back, and the record count re-read under it.
class DbaseTable::WriteScope {
 public:
  explicit WriteScope(DbaseTable& table) : table_(table) {
    // The lasting obstacles are tested before any lock is touched, so a table that cannot be
    // written is refused without disturbing other readers.
    if (table_.header_.productionIndex)
      throw EngineError::fromStatus(
          status::tableReadOnly,
          {table_.tableName_ + ": the table has a production index (.mdx) that this engine does "
                               "not maintain, so it is open for reading only"});
    if (!table_.file_->isWritable())
      throw EngineError::fromStatus(status::tableReadOnly,
                                    {table_.tableName_ + ": the file cannot be written"});
    // Must come before the companion_ test: if the exclusive holder has gone, this reader gets its
    // shared lock here and can go on to write.
    table_.settleCompanion();
    if (table_.companion_)
      inUse(table_.tableName_,
            "the table is open for exclusive use, so this reader cannot change it");
    if (!table_.exclusive_) {
      if (!table_.file_->tryLock(platform::LockMode::exclusive))
        inUse(table_.tableName_, "the table cannot be changed while another user has it open");
      upgraded_ = true;
      // Others may have appended while this handle had just a shared lock. Without the new count,
      // an append would land on top of their records.
      table_.refreshRecordCount();
    }
  }
  // Gives back just what the constructor upgraded, so a table opened exclusively keeps its lock.
  // Exceptions are swallowed because the destructor may run while another one is in flight.
  ~WriteScope() {
    if (upgraded_) {
      try {
        table_.file_->tryLock(platform::LockMode::shared);
      } catch (...) {
      }
    }
  }

 private:
  DbaseTable& table_;
  bool upgraded_ = false;
};

// Runs body and turns a platform::FileError into an EngineError with ioError, so callers see one
// kind of exception. EngineErrors thrown inside pass through unchanged.
template <typename F>
auto DbaseTable::guarded(F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const platform::FileError& e) {
    rethrowIo(e);
  }
}

DbaseTable::DbaseTable(std::unique_ptr<platform::File> dbf, std::unique_ptr<MemoFile> memo,
                       std::string tableName, Header header, int codePage, bool exclusive)
    : file_(std::move(dbf)),
      memo_(std::move(memo)),
      tableName_(std::move(tableName)),
      header_(std::move(header)),
      codec_(std::make_unique<TextCodec>(codePage)),
      exclusive_(exclusive) {
  // Built from the members, not the parameters, which have been moved from by now. That is also
  // why it waits for the constructor body.
  recordCodec_ = std::make_unique<RecordCodec>(header_, *codec_, memo_.get(), tableName_);
}

DbaseTable::~DbaseTable() {
  // identity_ is set just for exclusive handles and companions. An ordinary shared handle has
  // nothing registered and leaves the holdings alone.
  if (!identity_.empty()) adjustHolding(identity_, exclusive_ ? -1 : 0, companion_ ? -1 : 0);
}

// A companion whose exclusive holder has gone takes the shared lock it could not have before.
void DbaseTable::settleCompanion() {
  if (!companion_) return;
  // Loaded before the holdings are looked up: a change that slips in between leaves an older
  // number in settledGeneration_, and the next call looks again.
  const std::uint64_t generation = holdingsGeneration.load();
  if (generation == settledGeneration_) return;
  if (holdingOf(identity_).exclusive > 0) {
    settledGeneration_ = generation;  // still held: nothing to do until the holdings change
    return;
  }
  // Another process may have taken the file first. settledGeneration_ is left as it was, so the
  // next call tries again; until then this handle remains a companion.
  if (!file_->tryLock(platform::LockMode::shared)) return;
  adjustHolding(identity_, 0, -1);
  identity_.clear();
  companion_ = false;
}

std::unique_ptr<DbaseTable> DbaseTable::open(const fs::path& path,
                                             const DbaseOpenOptions& options) {
  platform::FileSystem& fsys =
      options.fileSystem ? *options.fileSystem : platform::realFileSystem();
  const std::string name = path.filename().string();
  if (!fsys.exists(path))
    throw EngineError::fromStatus(status::noSuchTable, {path.string() + ": no such table"});
  try {
    std::unique_ptr<platform::File> dbf;
    try {
      dbf = openReadWriteOrRead(fsys, path);
    } catch (const platform::FileError& e) {
      throw EngineError::fromStatus(status::fileOpenFailed, {e.what()});
    }
    // The result is dropped because the second open takes the lock again on the same file and
    // decides there whether this handle is a companion.
    takeLock(*dbf, options.exclusive, path.string());  // before reading anything
    // Parsed here to learn whether a memo file is needed and which extension it has. The second
    // open parses the header again for the table itself.
    Header header = parseHeader(*dbf, path.string());

    std::unique_ptr<platform::File> memo;
    if (header.hasMemoFields()) {
      const bool fox = header.flavor == Flavor::foxpro || header.flavor == Flavor::visualFoxpro;
      const std::string ext = fox ? ".fpt" : ".dbt";
      const auto memoPath = findBeside(path, ext);
      if (!memoPath)
        throw EngineError::fromStatus(
            status::corruptMemo, {(path.parent_path() / (path.stem().string() + ext)).string() +
                                  ": the memo file is missing"});
      try {
        // The memo file is opened for writing just when the table itself is writable.
        memo = dbf->isWritable() ? openReadWriteOrRead(fsys, *memoPath)
                                 : fsys.open(*memoPath, platform::OpenMode::read);
      } catch (const platform::FileError& e) {
        throw EngineError::fromStatus(status::corruptMemo, {e.what()});
      }
    }
    std::optional<int> sidecar;
    if (const auto cpg = findBeside(path, ".cpg")) sidecar = readSidecar(fsys, *cpg);
    return open(std::move(dbf), std::move(memo), name, options, sidecar);
  } catch (const platform::FileError& e) {
    rethrowIo(e);
  }
}

std::unique_ptr<DbaseTable> DbaseTable::open(std::unique_ptr<platform::File> dbf,
                                             std::unique_ptr<platform::File> memo,
                                             std::string tableName, const DbaseOpenOptions& options,
                                             std::optional<int> sidecarCodePage) {
  try {
    const bool companion = takeLock(*dbf, options.exclusive, tableName);
    Header header = parseHeader(*dbf, tableName);
    std::unique_ptr<MemoFile> memoFile;
    if (header.hasMemoFields()) {
      if (!memo)
        throw EngineError::fromStatus(status::corruptMemo,
                                      {tableName + ": the memo file is missing"});
      memoFile = std::make_unique<MemoFile>(std::move(memo), layoutFor(header.flavor));
    }
    const int codePage = chooseCodePage(header, options, sidecarCodePage, tableName);
    auto table = std::unique_ptr<DbaseTable>(new DbaseTable(std::move(dbf), std::move(memoFile),
                                                            std::move(tableName), std::move(header),
                                                            codePage, options.exclusive));
    table->companion_ = companion;
    // The handle is registered once it is fully built, so a failed open leaves no entry behind.
    // The destructor takes back these same counts.
    if (options.exclusive || companion) {
      table->identity_ = table->file_->identity();
      adjustHolding(table->identity_, options.exclusive ? 1 : 0, companion ? 1 : 0);
    }
    return table;
  } catch (const platform::FileError& e) {
    rethrowIo(e);
  }
}

const std::vector<FieldDesc>& DbaseTable::fields() const {
  return recordCodec_->fields();
}

// A companion reports read-only until settleCompanion gets it a shared lock, so the answer can
// change while the table is open.
bool DbaseTable::isReadOnly() const {
  return companion_ || header_.productionIndex || !file_->isWritable();
}

// Compares file identity, not names, so a second cursor on this same file is recognised. Cursors
// of other kinds do not clash with it.
bool DbaseTable::readableAlongside(const TableCursor& other) const {
  const auto* table = dynamic_cast<const DbaseTable*>(&other);
  return table == nullptr || table->file_->identity() != file_->identity();
}

// Fills deleted_ with the zero-based physical numbers of the deleted records, in ascending order,
// which physicalOf and readRecords depend on. It reads the whole table once; appends and deletes
// by this handle keep the result.
void DbaseTable::ensureScanned() {
  if (scanned_) return;
  deleted_.clear();
  const std::size_t length = header_.recordLength;
  // With 100-byte records this is 1048576 / 100 = 10485 records per read. The last read takes just
  // what is left.
  const std::uint32_t chunk =
      static_cast<std::uint32_t>(std::max<std::size_t>(1, kScanBytes / length));
  std::vector<unsigned char> bytes;
  for (std::uint32_t first = 0; first < header_.recordCount; first += chunk) {
    const std::uint32_t n = std::min(chunk, header_.recordCount - first);
    bytes.resize(std::size_t{n} * length);
    file_->readExact(header_.headerLength + std::uint64_t{first} * length, bytes.data(),
                     bytes.size());
    for (std::uint32_t i = 0; i < n; ++i)
      if (bytes[std::size_t{i} * length] == kRecordDeleted) deleted_.push_back(first + i);
  }
  // Set last, so a read that fails midway is started over by the next call, which clears the
  // partial list first.
  scanned_ = true;
}

std::int64_t DbaseTable::recordCount() {
  return guarded([&] {
    settleCompanion();
    ensureScanned();
    return static_cast<std::int64_t>(header_.recordCount) -
           static_cast<std::int64_t>(deleted_.size());
  });
}

// Live position k sits at physical k + j, where j counts the deleted records before it: the
// largest j with deleted_[j-1] - (j-1) <= k.
std::uint32_t DbaseTable::physicalOf(std::int64_t position) {
  // deleted_[mid] - mid is the number of live records before that deleted one. It does not fall as
  // mid grows, so a binary search works. With records 1, 2 and 5 deleted, the differences are 1, 1
  // and 3: position 0 stays at physical 0, position 1 passes two deleted records to 3, and
  // position 3 passes all three to 6.
  std::size_t lo = 0, hi = deleted_.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (static_cast<std::int64_t>(deleted_[mid]) - static_cast<std::int64_t>(mid) <= position)
      lo = mid + 1;
    else
      hi = mid;
  }
  return static_cast<std::uint32_t>(position + static_cast<std::int64_t>(lo));
}

// Positions count from 0, the message from 1. The scan runs here, so physicalOf may rely on
// deleted_ once this has returned.
void DbaseTable::checkPosition(std::int64_t position) {
  ensureScanned();
  const std::int64_t live =
      static_cast<std::int64_t>(header_.recordCount) - static_cast<std::int64_t>(deleted_.size());
  if (position < 0 || position >= live)
    throw EngineError::fromStatus(
        status::recordOutOfRange,
        {tableName_ + ": there is no record at position " + std::to_string(position + 1)});
}

// The pointer leads into buffer_ and holds until the next call that refills it or invalidates the
// window. physical must be below the record count.
const unsigned char* DbaseTable::recordBytes(std::uint32_t physical) {
  const std::size_t length = header_.recordLength;
  if (bufferCount_ == 0 || physical < bufferFirst_ || physical >= bufferFirst_ + bufferCount_) {
    const std::uint32_t chunk =
        static_cast<std::uint32_t>(std::max<std::size_t>(1, kWindowBytes / length));
    // Reading backwards keeps the window ending at the wanted record.
    std::uint32_t first = physical;
    // With 100-byte records a window holds 2621 of them. Stepping back from a window that starts
    // at 5000 to record 4999 loads 2379 to 4999, so the following backward steps need no read.
    // Near the start of the file the window begins at 0.
    if (bufferCount_ != 0 && physical < bufferFirst_)
      first = physical + 1 >= chunk ? physical + 1 - chunk : 0;
    const std::uint32_t n = std::min(chunk, header_.recordCount - first);
    buffer_.resize(std::size_t{n} * length);
    // Marked empty before the read: if the read fails, the half-filled buffer must not pass for
    // the old window.
    bufferCount_ = 0;
    file_->readExact(header_.headerLength + std::uint64_t{first} * length, buffer_.data(),
                     buffer_.size());
    bufferFirst_ = first;
    bufferCount_ = n;
  }
  return buffer_.data() + std::size_t{physical - bufferFirst_} * length;
}

void DbaseTable::readRecord(std::int64_t position, Row& row) {
  guarded([&] {
    settleCompanion();
    checkPosition(position);
    const std::uint32_t physical = physicalOf(position);
    recordCodec_->decode(recordBytes(physical), std::int64_t{physical} + 1, row);
  });
}

// Finds the physical start once and then walks forward, instead of searching deleted_ again for
// each row. Rows past the end raise recordOutOfRange, but after the ones that exist have been
// filled.
void DbaseTable::readRecords(std::int64_t first, std::span<Row> rows) {
  if (rows.empty()) return;
  guarded([&] {
    settleCompanion();
    checkPosition(first);
    const std::int64_t live =
        static_cast<std::int64_t>(header_.recordCount) - static_cast<std::int64_t>(deleted_.size());
    const auto readable =
        static_cast<std::size_t>(std::min<std::int64_t>(live - first, std::ssize(rows)));
    std::uint32_t physical = physicalOf(first);
    // The deleted records not yet passed: the next one at or after `physical`.
    auto nextDeleted = std::lower_bound(deleted_.begin(), deleted_.end(), physical);
    for (std::size_t i = 0; i < readable; ++i, ++physical) {
      // A loop, since deleted records can be adjacent. With 1 and 2 deleted, three rows from
      // position 0 come from physical records 0, 3 and 4.
      while (nextDeleted != deleted_.end() && *nextDeleted == physical) {
        ++nextDeleted;
        ++physical;
      }
      recordCodec_->decodeReusing(recordBytes(physical), std::int64_t{physical} + 1, rows[i]);
    }
    // Position first + readable is the first one past the end, so this call throws with that
    // position in the message.
    if (readable < rows.size()) checkPosition(first + static_cast<std::int64_t>(readable));
  });
}

// Reads the count straight from the header, four little-endian bytes at offset 4. A changed count
// discards the list of deleted records and the window, since both were made for the old count.
void DbaseTable::refreshRecordCount() {
  unsigned char count[4];
  file_->readExact(4, count, 4);
  const std::uint32_t now = readLe32(count);
  if (now == header_.recordCount) return;
  // Computed in 64 bits, because 50,000,000 records of 100 bytes already exceed what 32 bits hold.
  // The check comes before the count is accepted, so a bad header leaves the old state in place.
  if (std::uint64_t{header_.headerLength} + std::uint64_t{now} * header_.recordLength >
      file_->size())
    throw EngineError::fromStatus(
        status::corruptTable,
        {tableName_ + ": the header claims more records than the file holds"});
  header_.recordCount = now;
  scanned_ = false;
  invalidateBuffer();
}

void DbaseTable::writeRecordAt(std::uint32_t physical, const unsigned char* record) {
  file_->writeAt(header_.headerLength + std::uint64_t{physical} * header_.recordLength, record,
                 header_.recordLength);
  // The window may hold the old bytes of this record, so the next read has to fetch it again.
  invalidateBuffer();
}

// The row is encoded before the counters and the record are written, so a value that does not fit
// uses up no autoincrement number.
void DbaseTable::appendRecord(const Row& row) {
  guarded([&] {
    WriteScope scope(*this);
    // Taken after the WriteScope, which may have reloaded the count. The record number shown to
    // the codec starts at 1.
    const std::uint32_t count = header_.recordCount;
    if (count == 0xFFFFFFFFu)
      throw EngineError::fromStatus(status::valueNotStorable, {tableName_ + ": the table is full"});
    const std::int64_t recordNumber = std::int64_t{count} + 1;

    // Level 7 autoincrement fields get the next number when the row leaves them empty.
    Row filled = row;
    std::vector<std::pair<FieldInfo*, std::uint32_t>> counters;
    const auto& visible = recordCodec_->visible();
    for (std::size_t i = 0; i < visible.size() && i < filled.size(); ++i) {
      FieldInfo& f = header_.fields[visible[i]];
      if (f.type != '+' || header_.flavor != Flavor::dbase7) continue;
      if (isNull(filled[i])) {
        // With a next number of 5, an empty field stores 5 and moves the counter to 6. An explicit
        // 9 moves it to 10, and an explicit 3 leaves it at 5. A stored counter of 0 starts at 1.
        const std::uint32_t value = std::max<std::uint32_t>(f.nextAutoInc, 1);
        filled[i] = static_cast<std::int64_t>(value);
        counters.emplace_back(&f, value + 1);
      } else if (const auto* v = std::get_if<std::int64_t>(&filled[i]);
                 v && *v >= static_cast<std::int64_t>(f.nextAutoInc) && *v < 0x7FFFFFFF) {
        counters.emplace_back(&f, static_cast<std::uint32_t>(*v + 1));
      }
    }
    const std::size_t length = header_.recordLength;
    // One extra byte holds the end marker, so the record and the marker go out in a single write.
    scratch_.resize(length + 1);
    recordCodec_->encode(filled, recordNumber, scratch_.data());
    scratch_[length] = kEndOfFile;

    for (auto& [field, next] : counters) {  // a lost number is harmless, a reused one is not
      unsigned char bytes[4];
      writeLe32(bytes, next);
      file_->writeAt(field->autoIncHeaderOffset, bytes, 4);
      field->nextAutoInc = next;
    }

    appendEncoded(scratch_.data(), 1);
  });
}

// Expects `added` encoded records followed by one end marker byte. They start where the old marker
// stood and overwrite it.
void DbaseTable::appendEncoded(const unsigned char* records, std::uint32_t added) {
  const std::uint32_t count = header_.recordCount;
  const std::size_t length = header_.recordLength;
  const std::uint64_t offset = header_.headerLength + std::uint64_t{count} * length;
  try {
    file_->writeAt(offset, records, std::size_t{added} * length + 1);
  } catch (const platform::FileError&) {
    try {  // put the end marker back where it was
      const unsigned char eof = kEndOfFile;
      file_->writeAt(offset, &eof, 1);
      // Cuts off whatever part of the new records was written. If this repair fails too, its error
      // is dropped and the original one is passed on.
      file_->truncate(offset + 1);
    } catch (const platform::FileError&) {
    }
    throw;
  }

  // Bytes 1 to 7 of the header are the three-byte date of last update and the four-byte record
  // count. The old ones are kept so that a failed write can put them back.
  unsigned char before[7];
  file_->readExact(1, before, 7);
  unsigned char after[7];
  const auto date = lastUpdateToday();
  std::copy(date.begin(), date.end(), after);
  writeLe32(after + 3, count + added);
  try {
    file_->writeAt(1, after, 7);
  } catch (const platform::FileError&) {
    try {
      file_->writeAt(1, before, 7);
    } catch (const platform::FileError&) {
    }
    throw;
  }
  // Changed just after both writes succeeded. The read window stays usable, since it covers
  // records before the new ones.
  header_.recordCount = count + added;
}

namespace {

// Memo appends held back for one group of records: they collect in memory (in writes of about a
// megabyte) until flush(), and appends go straight to the file again once the group is done.
class GroupedMemos {
 public:
  explicit GroupedMemos(MemoFile* memo) : memo_(memo) {
    if (memo_) memo_->bufferAppends();
  }
  ~GroupedMemos() {
    if (memo_) memo_->stopBuffering();
  }
  // A copy would stop the buffering a second time, possibly while the other object still depends
  // on it.
  GroupedMemos(const GroupedMemos&) = delete;
  GroupedMemos& operator=(const GroupedMemos&) = delete;

  // Writes the memos still waiting, then the memo file's next-free block.
  void flush() {
    if (memo_) memo_->flush();
  }

 private:
  MemoFile* memo_;
};

}  // namespace

// Encodes the rows into one block and appends it with one write. `stored` tells how many rows from
// the front were written, and it is valid when an exception leaves this function as well.
void DbaseTable::writeRecords(std::span<const Row> rows, const std::vector<bool>* assigned,
                              std::size_t& stored) {
  stored = 0;
  const bool counters = std::any_of(header_.fields.begin(), header_.fields.end(),
                                    [](const FieldInfo& f) { return f.type == '+'; });
  // A single row gains nothing from grouping, and autoincrement fields need the counter handling
  // of appendRecord, so these cases take the base class's path.
  if (rows.size() < 2 || counters) return TableCursor::writeRecords(rows, assigned, stored);
  guarded([&] {
    WriteScope scope(*this);
    const std::uint32_t count = header_.recordCount;
    if (0xFFFFFFFFu - count < rows.size()) return TableCursor::writeRecords(rows, assigned, stored);
    const std::size_t length = header_.recordLength;
    group_.resize(rows.size() * length + 1);
    // The group's memos collect in memory and go out before its records, as a single append
    // writes a record's memos before the record; what a failed group leaves waiting is dropped.
    GroupedMemos memos(memo_.get());
    std::exception_ptr refusal;  // a value that does not fit: the records before it are written
    std::size_t encoded = 0;
    try {
      for (; encoded < rows.size(); ++encoded)
        recordCodec_->encode(rows[encoded], std::int64_t{count} + 1 + std::int64_t(encoded),
                             group_.data() + encoded * length);
    } catch (const EngineError&) {
      // If the fourth of ten rows does not fit, encoded stays 3: three records are appended,
      // stored becomes 3, and the error is thrown again at the end. File errors are not caught
      // here and leave stored at 0.
      refusal = std::current_exception();
    }
    if (encoded > 0) {
      memos.flush();
      // The marker follows the last row that was encoded, which may be well before the end of
      // group_.
      group_[encoded * length] = kEndOfFile;
      appendEncoded(group_.data(), static_cast<std::uint32_t>(encoded));
    }
    // Set after the append, so a failure while flushing memos or writing records reports none of
    // the group as stored.
    stored = encoded;
    if (refusal) std::rethrow_exception(refusal);
  });
}

// Rewrites the record in place, so its position and the record count stay the same. The position
// is checked inside the WriteScope, against the count as it stands under the lock.
void DbaseTable::updateRecord(std::int64_t position, const Row& row) {
  guarded([&] {
    WriteScope scope(*this);
    checkPosition(position);
    const std::uint32_t physical = physicalOf(position);
    scratch_.resize(header_.recordLength + 1);
    recordCodec_->encode(row, std::int64_t{physical} + 1, scratch_.data());
    writeRecordAt(physical, scratch_.data());
  });
}

// Sets the flag byte and leaves the rest of the record and the record count in the header alone.
// Later live positions each move down by one.
void DbaseTable::deleteRecord(std::int64_t position) {
  guarded([&] {
    WriteScope scope(*this);
    checkPosition(position);
    const std::uint32_t physical = physicalOf(position);
    const unsigned char flag = kRecordDeleted;
    file_->writeAt(header_.headerLength + std::uint64_t{physical} * header_.recordLength, &flag, 1);
    // Inserted at its sorted place, because the binary searches over deleted_ need ascending
    // order.
    deleted_.insert(std::lower_bound(deleted_.begin(), deleted_.end(), physical), physical);
    invalidateBuffer();
  });
}

UpsertResult DbaseTable::upsertRecord(const Row& row) {
  appendRecord(row);  // physical order has no key to match on
  return UpsertResult::inserted;
}

// Does nothing for a table opened for reading. Otherwise the table is synced first, then its memo
// file if that one is writable.
void DbaseTable::flush() {
  guarded([&] {
    if (!file_->isWritable()) return;
    file_->sync();
    if (memo_ && memo_->file().isWritable()) memo_->file().sync();
  });
}

}  // namespace dbengine::dbase
