// Module Unit1: the spreadsheet steps of the two spreadsheet commands, shared by the main
// window's handlers and the command-line tool so that both drive the application alike.
#pragma once

#include <functional>
#include <string>

#include "dataaccess/dataaccess.h"

namespace main_window {

// The transfers' scratch files, on the mapped drive C.
inline constexpr const char* kScratchFolder = "c:\\temp";
inline constexpr const char* kAnswerTable = "c:\\temp\\tmp.dbf";
inline constexpr const char* kStagingText = "c:\\temp\\tmp.txt";
inline constexpr const char* kImportTable = "c:\\temp\\tmp1.dbf";

// Where a transfer keeps its scratch files: the window's fixed names above, or the same names in
// a folder of one run's own (the command-line tool, so that runs side by side never meet).
struct ScratchNames {
  std::string folder = kScratchFolder;     // the staging tables' database
  std::string answerTable = kAnswerTable;  // the query answer, "tmp.dbf"
  std::string stagingText = kStagingText;  // the tab-separated text, "tmp.txt"
  std::string importTable = kImportTable;  // the workbook's sheet as a table, "tmp1.dbf"

  static ScratchNames inFolder(const std::string& folder) {
    return {folder, folder + "/tmp.dbf", folder + "/tmp.txt", folder + "/tmp1.dbf"};
  }
};

// Has "Excel.Application" load the staging text (`scratch.stagingText`), freeze and bold the
// header row, shrink and fit the cells, save the workbook as `fileName` and show itself; deletes
// the staging text file afterwards, also when the save fails. An earlier file of that name is
// replaced only by a complete workbook: a failed save leaves it as it was. Throws
// AutomationError.
void SaveStagingTextAsWorkbook(std::string& fileName, const ScratchNames& scratch = {});

// Told the name of each step as it begins ("reading workbook", "saving staging table"), for a
// progress display.
using TransferStepHook = std::function<void(const char* step)>;

// Has "Excel.Application" open `workbookName` and save its active sheet as the dBASE IV table
// `scratch.importTable`, after closing `stagingTable` and deleting that table; Excel quits also
// when opening or saving fails. A `sheetNumber` from 1 makes that sheet the active one first (the
// command-line tool's --sheet); 0 keeps the sheet the workbook opened on. Throws AutomationError.
void SaveWorkbookAsStagingTable(dataaccess::TTable* stagingTable, std::string& workbookName,
                                int sheetNumber = 0, const ScratchNames& scratch = {},
                                const TransferStepHook& onStep = {});

}  // namespace main_window
