// Every XML token of a workbook part is bounded: a tag (with its attributes), a text run, a
// comment or a processing instruction just past kMaxXmlTokenBytes is refused naming the part,
// one just under it is read; a token of hundreds of megabytes (minutes of expat's rescanning
// without the bound) is refused after the bound. And a stop request ends a read.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "automation/readers/sheet_reader.h"
#include "automation/readers/xml_stream.h"
#include "readers_fixtures.h"
#include "zip_builder.h"

namespace {

using namespace automation::readers;
using namespace readers_test;

const std::string kOneCell = "<row r=\"1\"><c r=\"A1\"><v>1</v></c></row>";
const std::string kSharedCell = "<row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row>";

struct TokenCase {
  const char* name;
  const char* part;  // the part the message must name
  // The workbook's parts with a token whose length is about `length` bytes.
  std::function<Parts(std::size_t length)> make;
  Cell firstCell;
};

// `wrapperBytes` of markup around the filler: the token is that plus the filler.
std::string filler(std::size_t length, std::size_t wrapperBytes) {
  return std::string(length - wrapperBytes, 'q');
}

std::vector<TokenCase> tokenCases() {
  const std::string sst = "<?xml version=\"1.0\"?><sst xmlns=\"x\">";
  return {
      {"SheetAttribute", "xl/worksheets/sheet1.xml",
       [](std::size_t n) {
         const std::string tag = "<row r=\"1\" spans=\"\">";
         return workbookParts({sheetXml("<row r=\"1\" spans=\"" + filler(n, tag.size()) +
                                        "\"><c r=\"A1\"><v>1</v></c></row>")});
       },
       Cell::ofNumber(1)},
      {"SheetTextRun", "xl/worksheets/sheet1.xml",
       [](std::size_t n) {
         return workbookParts(
             {sheetXml(kOneCell, "<sheetPr><x>" + filler(n, 0) + "</x></sheetPr>")});
       },
       Cell::ofNumber(1)},
      {"SheetComment", "xl/worksheets/sheet1.xml",
       [](std::size_t n) {
         return workbookParts({sheetXml(kOneCell, "<!--" + filler(n, 7) + "-->")});
       },
       Cell::ofNumber(1)},
      {"SheetProcessingInstruction", "xl/worksheets/sheet1.xml",
       [](std::size_t n) {
         return workbookParts({sheetXml(kOneCell, "<?pi " + filler(n, 7) + "?>")});
       },
       Cell::ofNumber(1)},
      {"SharedStringsAttribute", "xl/sharedStrings.xml",
       [sst](std::size_t n) {
         return workbookParts({sheetXml(kSharedCell)}, "",
                              sst + "<si><t x=\"" + filler(n, 8) + "\">a</t></si></sst>");
       },
       Cell::ofText("a")},
      {"SharedStringsComment", "xl/sharedStrings.xml",
       [sst](std::size_t n) {
         return workbookParts({sheetXml(kSharedCell)}, "",
                              sst + "<!--" + filler(n, 7) + "--><si><t>a</t></si></sst>");
       },
       Cell::ofText("a")},
      {"WorkbookProcessingInstruction", "xl/workbook.xml",
       [](std::size_t n) {
         return workbookParts({sheetXml(kOneCell)}, "<?pi " + filler(n, 7) + "?>");
       },
       Cell::ofNumber(1)},
      {"StylesTextRun", "xl/styles.xml",
       [](std::size_t n) {
         return workbookParts({sheetXml(kOneCell)}, "", "",
                              "<styleSheet><x>" + filler(n, 0) + "</x></styleSheet>");
       },
       Cell::ofNumber(1)},
  };
}

std::string storedZip(const Parts& parts) {
  ZipLayout layout;
  layout.stored = true;  // no compression ratio to refuse: the token bound alone decides
  return buildZip(std::vector<std::pair<std::string, std::string>>(parts.begin(), parts.end()),
                  layout)
      .bytes;
}

class TokenBound : public testing::TestWithParam<TokenCase> {};

TEST_P(TokenBound, JustUnderTheBoundIsRead) {
  TempFolder folder;
  const fs::path file = folder / "under.xlsx";
  writeFile(file, storedZip(GetParam().make(kMaxXmlTokenBytes - 16)));
  const auto rows = readActiveSheet(file);
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_EQ(rows[0].cells.size(), 1u);
  EXPECT_EQ(rows[0].cells[0], GetParam().firstCell);
}

TEST_P(TokenBound, JustOverTheBoundIsRefusedNamingThePart) {
  TempFolder folder;
  const fs::path file = folder / "over.xlsx";
  writeFile(file, storedZip(GetParam().make(kMaxXmlTokenBytes + 16)));
  try {
    readActiveSheet(file);
    FAIL() << "read";
  } catch (const ReadError& error) {
    const std::string message = error.what();
    EXPECT_NE(message.find("'" + file.string() + "' cannot be opened"), std::string::npos)
        << message;
    EXPECT_NE(message.find(std::string("the part ") + GetParam().part + " holds"),
              std::string::npos)
        << message;
    EXPECT_NE(message.find("longer than"), std::string::npos) << message;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, TokenBound, testing::ValuesIn(tokenCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A 256 MiB attribute: fed to expat a block at a time it would be rescanned from its start at
// every block (minutes); the bound refuses it after its first 4 MiB. Its filler repeats with a
// short period, so the archive stays a few megabytes yet its ratio passes the ratio guard.
TEST(TokenBound, AHugeAttributeIsRefusedAfterTheBound) {
  std::string period;
  std::uint32_t seed = 12345;
  for (int i = 0; i < 997; ++i) {
    seed = seed * 1103515245 + 12345;
    period += static_cast<char>('a' + (seed >> 16) % 26);
  }
  const std::string empty = sheetXml("");
  const std::string head =
      empty.substr(0, empty.find("<sheetData>") + 11) + "<row r=\"1\" spans=\"";
  const std::string tail = "\"><c r=\"A1\"><v>1</v></c></row></sheetData></worksheet>";
  Parts parts = workbookParts({sheetXml("")});
  parts.erase("xl/worksheets/sheet1.xml");
  std::vector<ZipSource> sources;
  for (const auto& [name, content] : parts) sources.push_back(prepareEntry(name, content, false));
  sources.push_back(generatedEntry("xl/worksheets/sheet1.xml", head, period, 256ULL << 20, tail));
  TempFolder folder;
  const fs::path file = folder / "huge_attribute.xlsx";
  writeFile(file, buildZip(sources, {}).bytes);
  try {
    readActiveSheet(file);
    FAIL() << "read";
  } catch (const ReadError& error) {
    EXPECT_NE(std::string(error.what()).find("the part xl/worksheets/sheet1.xml holds a tag"),
              std::string::npos)
        << error.what();
  }
}

// ---- stop requests ---------------------------------------------------------------------------

std::atomic<int> stopChecks{0};
bool stopAfterAFewChecks() {
  return ++stopChecks > 3;
}

class StopRequestScope {
 public:
  StopRequestScope() {
    stopChecks = 0;
    setStopRequest(&stopAfterAFewChecks);
  }
  ~StopRequestScope() { setStopRequest(nullptr); }
};

TEST(StopRequest, EndsTheReadingOfAWorkbookAndOfAText) {
  TempFolder folder;
  std::string rows;
  for (int i = 1; i <= 20000; ++i)
    rows += "<row r=\"" + std::to_string(i) + "\"><c><v>" + std::to_string(i) + "</v></c></row>";
  const fs::path book = folder / "long.xlsx";
  writeZip(book, workbookParts({sheetXml(rows)}));
  const fs::path text = folder / "long.csv";
  std::string lines;
  for (int i = 0; i < 60000; ++i) lines += std::to_string(i) + ";text\n";
  writeFile(text, lines);
  for (const fs::path& file : {book, text}) {
    {
      const StopRequestScope stop;
      try {
        readActiveSheet(file);
        FAIL() << "read " << file;
      } catch (const ReadError& error) {
        EXPECT_NE(std::string(error.what()).find("reading was stopped"), std::string::npos)
            << error.what();
      }
    }
    EXPECT_GT(readActiveSheet(file).size(), 15000u) << "without a request the file reads";
  }
}

}  // namespace

namespace {

// Records what the parser reports, text runs joined (expat may split them anywhere).
class EventLog : public XmlHandler {
 public:
  std::string log;
  void startElement(std::string_view name, const char** attributes) override {
    flush();
    log += "<" + std::string(name);
    for (const char** a = attributes; a[0] != nullptr; a += 2)
      log += " " + std::string(a[0]) + "=" + a[1];
    log += ">";
  }
  void endElement(std::string_view name) override {
    flush();
    log += "</" + std::string(name) + ">";
  }
  void characters(std::string_view text) override { text_ += text; }
  void flush() {
    if (!text_.empty()) log += "[" + text_ + "]";
    text_.clear();
  }

 private:
  std::string text_;
};

// Markup held back at a chunk's end is the same markup expat reads whole: every split of a
// document full of token kinds gives the same events as the document in one piece.
TEST(TokenBound, HoldingMarkupBackKeepsTheEventsWhereverTheChunksEnd) {
  const std::string document =
      "<?xml version=\"1.0\"?>\n<!-- a - comment - with dashes --><root a=\"x>y\" b='q\"r'>"
      "text &amp; more<?pi data ? > still ?><![CDATA[ <not> ]] markup ]]><e/>"
      "<f g=\"&lt;&#65;\">&#x42;</f><!----><?x?></root><!-- tail -->";
  auto parse = [&](std::size_t chunk) {
    EventLog log;
    XmlStream xml(log, "split.xml", "part.xml");
    for (std::size_t at = 0; at < document.size(); at += chunk)
      xml.feed(document.data() + at, std::min(chunk, document.size() - at), false);
    xml.feed(nullptr, 0, true);
    log.flush();
    return log.log;
  };
  const std::string whole = parse(document.size());
  EXPECT_NE(whole.find("a=x>y b=q\"r"), std::string::npos) << whole;
  EXPECT_NE(whole.find("[text & more <not> ]] markup ]<e></e>"), std::string::npos) << whole;
  for (std::size_t chunk : {1, 2, 3, 5, 7, 11, 64}) EXPECT_EQ(parse(chunk), whole) << chunk;
}

}  // namespace
