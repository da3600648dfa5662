/*
 * Puts the real window on a simulated bus, both running on one virtual-time loop, so a test
 * presses buttons and waits without real delays. Open must come first, as the helpers reach the
 * window through form_. Error texts land in boxes_ instead of opening a dialog that would block
 * the test.
 */
#pragma once
// CapView V2's window on virtual time against the in-process simulator, driven by object names.

#include <gtest/gtest.h>
#include <unistd.h>

#include <QAbstractButton>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capview2/window/tfrm_power_bar.h"
#include "platform/fs/atomic_file.h"
#include "platform/qtloop/qt_event_loop.h"
#include "sim/scenario.h"
#include "sim/sim_bus.h"

namespace tavrin::capview2 {

class PowerBar : public ::testing::Test {
 protected:
  void Open(const std::string& scenario, const std::string& extra = "", bool internalMode = true,
            CdcSettings settings = {}) {
    bus_ = std::make_unique<sim::SimBus>(loop_.Time());
    std::string error;
    auto file = sim::ResolveScenario(scenario);
    // The extra text is added to the scenario, for example a fault section that unplugs the
    // device.
    scenario_ = sim::LoadScenario(*bus_, (file ? ReadWholeFile(*file).value_or("") : "") + extra, &error);
    ASSERT_TRUE(scenario_) << error;
    // The process id keeps windows of parallel test programs apart, since messages find them by
    // caption.
    caption_ = "Tavrin C-TP Utility : CDC v test " + std::to_string(::getpid());
    form_ = std::make_unique<TfrmPowerBar>(*bus_, loop_, settings, link::OverrideSettings{}, internalMode, caption_);
    form_->showError = [this](const std::string& text) { boxes_.push_back(text); };
    form_->show();
    form_->FormShow();
  }
  void TearDown() override {
    // The window holds a reference to the bus, so it goes first.
    form_.reset();
    bus_.reset();
  }
  template <typename T>
  T* Find(const char* name) {
    T* w = form_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  void Click(const char* name) {
    if (auto* b = Find<QAbstractButton>(name)) b->click();
  }
  // Stop Test once n frames are in (the acquisition pumps the loop while it runs).
  void StopAfter(int n) {
    // Clicking Start returns only when the run ends, so this timer is set before it and removed by
    // the test afterwards.
    stopTimer_ = loop_.AddTimer(5, [this, n] {
      if (form_->Acquire().Running() && form_->Acquire().Frames() >= n) Click("Btn_Stop");
    });
  }
  void SavePng(const char* name) {
    std::filesystem::create_directories(TAVRIN_FORM_PNG_DIR);
    loop_.PumpWait(20);
    EXPECT_TRUE(form_->grab().save(QString(TAVRIN_FORM_PNG_DIR) + "/" + name));
  }

  VirtualQtEventLoop loop_;
  std::unique_ptr<sim::SimBus> bus_;
  std::optional<sim::LoadedScenario> scenario_;
  std::unique_ptr<TfrmPowerBar> form_;
  std::vector<std::string> boxes_;
  std::string caption_;
  TimerId stopTimer_ = 0;
};

}  // namespace tavrin::capview2
