// A fresh scratch folder standing for drive c:, fixed regional settings and no desktop showing,
// for every automation test.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "automation/desktop.h"
#include "automation/dispatch.h"
#include "platform/paths.h"
#include "platform/regional.h"

class AutomationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    automation::setDesktopShowingEnabled(false);
    root_ = std::filesystem::temp_directory_path() /
            ("kestrel-automation-" + std::to_string(getpid()) + "-" + std::to_string(++counter_));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "temp");
    platform::setDriveRoot('c', root_);
    platform::setRegionalSettingsOverride(platform::RegionalSettings{});
  }
  void TearDown() override {
    automation::setCallRecorder({});
    platform::setRegionalSettingsOverride(std::nullopt);
    platform::resetDriveRoots();
    std::filesystem::remove_all(root_);
  }

  // Writes bytes to c:\temp\<name> and returns the native path.
  std::filesystem::path writeText(const std::string& name, const std::string& bytes) {
    const std::filesystem::path file = root_ / "temp" / name;
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  const std::filesystem::path& root() const { return root_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path root_;
};
