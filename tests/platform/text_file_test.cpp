// The staging writer: exact bytes, replacing, the writer's lock, and every failure text made
// real (missing folder, folder in the file's place, read-only file, descriptor and size limits,
// a full disk, failures at a given line and at closing).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/os_error.h"
#include "platform/text_file.h"

namespace {

namespace fs = std::filesystem;
using platform::InOutError;
using platform::TextFileWriter;

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeBytes(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// A folder of its own per test, readable by everyone so that a child that gave up root can reach
// the files in it.
class ScratchFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kestrel-textfile-XXXXXX").string();
    ASSERT_NE(::mkdtemp(templ.data()), nullptr);
    dir_ = templ;
    ::chmod(dir_.c_str(), 0755);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// Runs `body` in a forked child and returns what it reports; the parent's limits and identity
// stay untouched.
std::string inChild(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::string report;
    try {
      report = body();
    } catch (const std::exception& e) {
      report = std::string("unexpected: ") + e.what();
    }
    const ssize_t ignored = ::write(fds[1], report.data(), report.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[256];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return report;
}

// What opening, writing two lines and closing gives: "ok" or "<code> <text>".
std::string outcomeOfWriting(const fs::path& path, std::size_t bufferSize = 4096) {
  try {
    TextFileWriter out(path, bufferSize);
    out.write("Name\tCity\r\n");
    out.write("Ann\tBonn\r\n");
    out.close();
    return "ok";
  } catch (const InOutError& e) {
    return std::to_string(e.errorCode()) + " " + e.what();
  }
}

// --- Bytes and replacing ------------------------------------------------------------------------

using TextFileWriting = ScratchFolder;

TEST_F(TextFileWriting, WritesBytesUnchangedAndReplacesALongerFile) {
  const fs::path path = dir_ / "tmp.txt";
  writeBytes(path, std::string(5000, 'x'));
  TextFileWriter out(path);
  out.write("A\t\"q\"\tB\r\n");
  out.write(std::string("\xC3\xA4\x00z\r\n", 6));
  out.close();
  EXPECT_EQ(readBytes(path), std::string("A\t\"q\"\tB\r\n\xC3\xA4\x00z\r\n", 15));
}

TEST_F(TextFileWriting, PiecesAroundTheBufferSizeArriveInOrder) {
  const fs::path path = dir_ / "tmp.txt";
  std::string expected;
  {
    TextFileWriter out(path, 8);
    for (const std::string piece : {"abc", "defgh", "", "ijklmnopqrstuvwxyz", "1234567", "8"}) {
      out.write(piece);
      expected += piece;
    }
    out.close();
  }
  EXPECT_EQ(readBytes(path), expected);
}

// Pieces built in place go out at the same calls as the same pieces copied in: the count of
// writes after each piece and the bytes on disk agree, for pieces shorter than, as long as and
// longer than the buffer.
TEST_F(TextFileWriting, PiecesBuiltInPlaceGoOutAsWrittenOnes) {
  const std::vector<std::string> pieces = {"abc",      "defgh", "",         "ijklmnopqrstuvwxyz",
                                           "1234567",  "8",     "9abcdefg", "h",
                                           "ijklmnop", "",      "qr",       "stuvwxyz0123"};
  const auto run = [&](const fs::path& path, bool inPlace) {
    auto counter = std::make_shared<platform::FaultInjector>(1000, platform::FaultKind::noSpace);
    platform::FaultyFileSystem counting(platform::realFileSystem(), counter);
    std::vector<int> callsAfterEachPiece;
    TextFileWriter out(path, 8, counting);
    for (const std::string& piece : pieces) {
      if (inPlace)
        out.writeWith([&](std::string& buffer) { buffer += piece; });
      else
        out.write(piece);
      callsAfterEachPiece.push_back(counter->calls());
    }
    out.close();
    callsAfterEachPiece.push_back(counter->calls());
    return callsAfterEachPiece;
  };
  EXPECT_EQ(run(dir_ / "in_place.txt", true), run(dir_ / "copied.txt", false));
  EXPECT_EQ(readBytes(dir_ / "in_place.txt"), readBytes(dir_ / "copied.txt"));
  EXPECT_EQ(readBytes(dir_ / "in_place.txt").size(), 65u);
}

TEST_F(TextFileWriting, PieceWhoseBuildingThrowsLeavesNothingBehind) {
  const fs::path path = dir_ / "tmp.txt";
  {
    TextFileWriter out(path, 16);
    out.write("kept\r\n");
    EXPECT_THROW(out.writeWith([](std::string& buffer) {
      buffer += "half a li";
      throw std::invalid_argument("no value");
    }),
                 std::invalid_argument);
    out.writeWith([](std::string& buffer) { buffer += "next\r\n"; });
    out.close();
  }
  EXPECT_EQ(readBytes(path), "kept\r\nnext\r\n");
}

TEST_F(TextFileWriting, DestructorWritesOutWhatIsBuffered) {
  const fs::path path = dir_ / "tmp.txt";
  { TextFileWriter(path).write("kept\r\n"); }
  EXPECT_EQ(readBytes(path), "kept\r\n");
}

TEST_F(TextFileWriting, WritingAfterCloseIsAnError) {
  TextFileWriter out(dir_ / "tmp.txt");
  out.close();
  EXPECT_THROW(out.write("x"), InOutError);
  EXPECT_NO_THROW(out.close());
}

// --- The writer's lock --------------------------------------------------------------------------

TEST_F(TextFileWriting, SecondWriterGetsSharingViolationWhileReadersMayRead) {
  const fs::path path = dir_ / "tmp.txt";
  TextFileWriter first(path);
  first.write("first\r\n");
  first.flush();
  try {
    TextFileWriter second(path);
    FAIL() << "a second writer opened a locked file";
  } catch (const InOutError& e) {
    EXPECT_EQ(e.errorCode(), 32);
    EXPECT_STREQ(e.what(), "I/O error 32");
  }
  EXPECT_EQ(readBytes(path), "first\r\n") << "the refused writer must not empty the file";
  first.close();
  EXPECT_EQ(outcomeOfWriting(path), "ok") << "the lock ends with the first writer";
}

TEST_F(TextFileWriting, LockHeldByAnotherProcessIsASharingViolation) {
  const fs::path path = dir_ / "tmp.txt";
  int ready[2], release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    TextFileWriter holder(path);
    holder.write("held\r\n");
    holder.flush();
    char c = 1;
    (void)!::write(ready[1], &c, 1);
    (void)!::read(release[0], &c, 1);
    ::_exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  EXPECT_EQ(outcomeOfWriting(path), "32 I/O error 32");
  EXPECT_EQ(readBytes(path), "held\r\n");
  (void)!::write(release[1], &c, 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

// --- Failures from the operating system ---------------------------------------------------------

struct FailureCase {
  const char* name;
  // Prepares the folder and returns the path to write.
  std::function<fs::path(const fs::path& dir)> prepare;
  // Runs in the child before writing: limits, identity.
  std::function<void()> inChildFirst;
  const char* expected;
};

class TextFileFailure : public ScratchFolder, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(TextFileFailure, GivesTheSystemText) {
  const fs::path path = GetParam().prepare(dir_);
  const auto& before = GetParam().inChildFirst;
  EXPECT_EQ(inChild([&] {
              if (before) before();
              return outcomeOfWriting(path, 4);
            }),
            GetParam().expected);
}

void limit(int resource, rlim_t value) {
  struct rlimit lim {};
  ::getrlimit(resource, &lim);
  lim.rlim_cur = value;
  ::setrlimit(resource, &lim);
}

// Root ignores file modes, so the check runs as the unprivileged user "nobody".
void becomeNobodyIfRoot() {
  if (::geteuid() != 0) return;
  if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
}

INSTANTIATE_TEST_SUITE_P(
    Causes, TextFileFailure,
    ::testing::Values(FailureCase{"MissingFolder",
                                  [](const fs::path& d) { return d / "temp" / "tmp.txt"; }, nullptr,
                                  "3 Invalid filename"},
                      FailureCase{"FileWhereAFolderShouldBe",
                                  [](const fs::path& d) {
                                    writeBytes(d / "temp", "x");
                                    return d / "temp" / "tmp.txt";
                                  },
                                  nullptr, "3 Invalid filename"},
                      FailureCase{"FolderInTheFilesPlace",
                                  [](const fs::path& d) {
                                    fs::create_directory(d / "tmp.txt");
                                    return d / "tmp.txt";
                                  },
                                  nullptr, "5 File access denied"},
                      FailureCase{"ReadOnlyFile",
                                  [](const fs::path& d) {
                                    writeBytes(d / "tmp.txt", "old");
                                    ::chmod((d / "tmp.txt").c_str(), 0444);
                                    return d / "tmp.txt";
                                  },
                                  becomeNobodyIfRoot, "5 File access denied"},
                      FailureCase{"DescriptorLimitReached",
                                  [](const fs::path& d) { return d / "tmp.txt"; },
                                  [] {
                                    // The sanitizer runtime checks dynamic types with descriptors
                                    // of its own; a failing open before the limit lets it check
                                    // those on this path.
                                    (void)outcomeOfWriting("/nonexistent-kestrel-folder/tmp.txt");
                                    limit(RLIMIT_NOFILE, 0);
                                  },
                                  "4 Too many open files"},
                      FailureCase{"FileSizeLimitReachedWhileWriting",
                                  [](const fs::path& d) { return d / "tmp.txt"; },
                                  [] {
                                    ::signal(SIGXFSZ, SIG_IGN);
                                    limit(RLIMIT_FSIZE, 12);
                                  },
                                  "223 I/O error 223"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TextFileWriting, ReadOnlyFileKeepsItsContents) {
  const fs::path path = dir_ / "tmp.txt";
  writeBytes(path, "old");
  ::chmod(path.c_str(), 0444);
  inChild([&] {
    becomeNobodyIfRoot();
    return outcomeOfWriting(path);
  });
  EXPECT_EQ(readBytes(path), "old");
}

// --- Where a failure is reported ----------------------------------------------------------------

struct FaultCase {
  const char* name;
  int failingCall;  // 1 is the emptying of the file, 2 the first write of the buffer, ...
  platform::FaultKind kind;
  const char* expectedStage;  // "opening", "line <n>" or "closing"
  const char* expected;
};

class TextFileFaultAt : public ScratchFolder, public ::testing::WithParamInterface<FaultCase> {
 protected:
  // Writes the six lines, copied in or built in place, and returns where the failure came and
  // its text.
  std::pair<std::string, std::string> stageAndTextOfFailure(bool inPlace) {
    auto injector =
        std::make_shared<platform::FaultInjector>(GetParam().failingCall, GetParam().kind);
    platform::FaultyFileSystem faulty(platform::realFileSystem(), injector);
    std::string stage = "opening";
    std::string text;
    try {
      TextFileWriter out(dir_ / "tmp.txt", 10, faulty);
      for (int line = 1; line <= 6; ++line) {
        stage = "line " + std::to_string(line);
        const std::string bytes = "line" + std::to_string(line) + "\n";
        if (inPlace)
          out.writeWith([&](std::string& buffer) { buffer += bytes; });
        else
          out.write(bytes);
      }
      stage = "closing";
      out.close();
      stage = "none";
    } catch (const InOutError& e) {
      text = e.what();
    }
    return {stage, text};
  }
};

// Six lines of six bytes through a ten-byte buffer: line n (n >= 2) writes out line n - 1, so the
// n-th call fails in the course of line n; what stays buffered fails at the closing.
TEST_P(TextFileFaultAt, ReportsTheFailureAtTheLineOrClosingItHappensIn) {
  const auto [stage, text] = stageAndTextOfFailure(false);
  EXPECT_EQ(stage, GetParam().expectedStage);
  EXPECT_EQ(text, GetParam().expected);
}

// The same lines built in place in the writer's buffer fail at the same line.
TEST_P(TextFileFaultAt, ReportsTheSameForLinesBuiltInPlace) {
  const auto [stage, text] = stageAndTextOfFailure(true);
  EXPECT_EQ(stage, GetParam().expectedStage);
  EXPECT_EQ(text, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, TextFileFaultAt,
    ::testing::Values(
        FaultCase{"EmptyingFails", 1, platform::FaultKind::ioError, "opening", "I/O error 1117"},
        FaultCase{"DiskFullAtSecondLine", 2, platform::FaultKind::noSpace, "line 2",
                  "I/O error 112"},
        FaultCase{"ShortWriteAtFourthLine", 4, platform::FaultKind::shortWrite, "line 4",
                  "I/O error 112"},
        FaultCase{"DeviceErrorAtSixthLine", 6, platform::FaultKind::ioError, "line 6",
                  "I/O error 1117"},
        FaultCase{"DiskFullAtClosing", 7, platform::FaultKind::noSpace, "closing", "I/O error 112"},
        FaultCase{"NoFailure", 99, platform::FaultKind::noSpace, "none", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TextFileWriting, FailedWriterReleasesTheFileForTheNextExport) {
  const fs::path path = dir_ / "tmp.txt";
  auto injector = std::make_shared<platform::FaultInjector>(2, platform::FaultKind::noSpace);
  platform::FaultyFileSystem faulty(platform::realFileSystem(), injector);
  {
    TextFileWriter out(path, 4, faulty);
    EXPECT_THROW(out.write("abcdef"), InOutError);
  }
  EXPECT_EQ(outcomeOfWriting(path), "ok");
  EXPECT_EQ(readBytes(path), "Name\tCity\r\nAnn\tBonn\r\n");
}

TEST(InOutErrorText, CodesWithoutTextOfTheirOwnShowTheNumber) {
  EXPECT_STREQ(InOutError(2).what(), "File not found");
  EXPECT_STREQ(InOutError(3).what(), "Invalid filename");
  EXPECT_STREQ(InOutError(4).what(), "Too many open files");
  EXPECT_STREQ(InOutError(5).what(), "File access denied");
  EXPECT_STREQ(InOutError(32).what(), "I/O error 32");
  EXPECT_STREQ(InOutError(112).what(), "I/O error 112");
}

}  // namespace
