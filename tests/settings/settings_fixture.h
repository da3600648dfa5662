/*
 * Gives each test a program folder and a temporary folder under one root named after the process
 * id and the test, so parallel runs stay apart. SetUp empties and builds that tree, the helpers
 * derive their paths from root_, and TearDown deletes it.
 */
#pragma once
// A program folder and a private temporary folder of the test's own.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/fs/atomic_file.h"
#include "settings/settings_store.h"

namespace tavrin::settings::testing {

class SettingsFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("tavrin-settings-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "program");
    std::filesystem::create_directories(root_ / "tmp");
  }
  void TearDown() override {
    // A test may have made this folder read-only; without write permission remove_all could not
    // delete what is inside.
    std::filesystem::permissions(root_ / "program", std::filesystem::perms::owner_all);
    std::filesystem::remove_all(root_);
  }
  std::filesystem::path File() const { return root_ / "program" / kFileName; }
  std::filesystem::path Copy() const { return root_ / "tmp" / kFileName; }
  void WriteFile(const std::string& text) const { std::ofstream(File(), std::ios::binary) << text; }
  std::string FileText() const { return ReadWholeFile(File()).value_or("<none>"); }
  SettingsStore Store() const { return SettingsStore(File(), Copy()); }

  std::filesystem::path root_;
};

}  // namespace tavrin::settings::testing
