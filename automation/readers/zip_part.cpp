#include "automation/readers/zip_part.h"

#include <algorithm>

namespace automation::readers {

namespace {

std::string zipErrorText(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

std::shared_ptr<ZipPackage> ZipPackage::openFile(const std::filesystem::path& file) {
  int code = 0;
  ZipHandle zip(zip_open(file.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code));
  if (!zip) {
    throw cannotOpen(file, "the file is not a valid workbook (" + zipErrorText(code) + ")");
  }
  return std::shared_ptr<ZipPackage>(new ZipPackage(file, std::move(zip), nullptr));
}

std::shared_ptr<ZipPackage> ZipPackage::openBuffer(std::shared_ptr<const std::string> bytes,
                                                   const std::filesystem::path& file) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes->data(), bytes->size(), 0, &error);
  if (source == nullptr) {
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw cannotOpen(file, text);
  }
  ZipHandle zip(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
  if (!zip) {
    zip_source_free(source);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw cannotOpen(file, "the file is not a valid workbook (" + text + ")");
  }
  zip_error_fini(&error);
  return std::shared_ptr<ZipPackage>(new ZipPackage(file, std::move(zip), std::move(bytes)));
}

std::optional<zip_uint64_t> ZipPackage::find(const std::string& name) const {
  const zip_int64_t index = zip_name_locate(zip_.get(), name.c_str(), ZIP_FL_NOCASE);
  if (index < 0) return std::nullopt;
  return static_cast<zip_uint64_t>(index);
}

std::string ZipPackage::readAll(const std::string& name, std::uint64_t limit) const {
  ZipPart part(std::const_pointer_cast<ZipPackage>(shared_from_this()), name, limit);
  std::string text;
  char buffer[1 << 16];
  while (const std::size_t got = part.read(buffer, sizeof buffer)) text.append(buffer, got);
  return text;
}

ZipPart::ZipPart(std::shared_ptr<ZipPackage> package, const std::string& name, std::uint64_t limit)
    : package_(std::move(package)), name_(name), limit_(limit) {
  std::lock_guard guard(package_->lock());
  const auto& file = package_->file();
  const auto index = package_->find(name);
  if (!index) throw cannotOpen(file, "the part " + name + " is missing");
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(package_->handle(), *index, 0, &stat) != 0 ||
      (stat.valid & ZIP_STAT_SIZE) == 0 || (stat.valid & ZIP_STAT_COMP_SIZE) == 0) {
    throw cannotOpen(file, "the part " + name + " is damaged");
  }
  if (stat.size > limit_) {
    throw cannotOpen(file, "the part " + name + " is too large");
  }
  if (stat.size > kRatioCheckFrom &&
      stat.size / std::max<zip_uint64_t>(stat.comp_size, 1) > kMaxCompressionRatio) {
    throw cannotOpen(file, "the part " + name + " is compressed beyond any sane ratio");
  }
  declared_ = stat.size;
  file_.reset(zip_fopen_index(package_->handle(), *index, 0));
  if (!file_) {
    throw cannotOpen(file, "the part " + name + " cannot be read (" +
                               std::string(zip_strerror(package_->handle())) + ")");
  }
}

ZipPart::~ZipPart() {
  std::lock_guard guard(package_->lock());
  file_.reset();
}

std::size_t ZipPart::read(char* buffer, std::size_t size) {
  std::lock_guard guard(package_->lock());
  // Ask for one byte past the declared size so an entry that inflates further is noticed.
  const std::uint64_t room = std::min(declared_, limit_) + 1 - seen_;
  const zip_int64_t got = zip_fread(file_.get(), buffer, std::min<std::uint64_t>(size, room));
  if (got < 0) {
    throw cannotOpen(package_->file(), "the part " + name_ + " is damaged (" +
                                           std::string(zip_file_strerror(file_.get())) + ")");
  }
  seen_ += static_cast<std::uint64_t>(got);
  if (seen_ > declared_ || seen_ > limit_) {
    throw cannotOpen(package_->file(), "the part " + name_ + " is larger than it declares");
  }
  return static_cast<std::size_t>(got);
}

}  // namespace automation::readers
