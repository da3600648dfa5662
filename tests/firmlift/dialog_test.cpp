// FirmLift's dialog run offscreen: a single USB controller upgraded on the in-process simulator,
// two controllers refused, a cancelled file choice; the gradient bar; PNGs of both dialogs.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <cstdlib>
#include <fstream>

#include "firmlift/dialogs/gradient_progress.h"
#include "firmlift/dialogs/update_dialog.h"
#include "platform/fs/atomic_file.h"
#include "sim/scenario_bus.h"
#include "tests/platform/clock_fixtures.h"
#include "tests/sim/upgrade_feed.h"

namespace tavrin::firmlift {
namespace {

namespace fs = std::filesystem;

// Renders the widget itself rather than the screen, so it works offscreen. A failed save is
// recorded as a test failure but lets the calling test go on.
void SavePng(QWidget& w, const QString& name) {
  QDir().mkpath(TAVRIN_FORM_PNG_DIR);
  EXPECT_TRUE(w.grab().save(QString(TAVRIN_FORM_PNG_DIR) + "/" + name));
}

// Gives each test its own directory, named after the process and the test, so parallel runs do not
// share an image or a status record.
class DialogRun : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("fl-dialog-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    hex_ = dir_ / "fw.hex";
    // The stream is a temporary, closed at the end of this statement, so the whole image is on
    // disk before a dialog opens it.
    std::ofstream(hex_) << sim::testing::ToHex(sim::testing::MakeImage(0x1800));
    // The "state" directory is not created here. The success test therefore also needs the run to
    // create it before the record can be written.
    status_ = dir_ / "state" / "fw-status.ini";
  }
  // Runs even after a failed ASSERT, so the process-wide dump variable cannot leak into the next
  // test.
  void TearDown() override {
    ::unsetenv("TAVRIN_SIM_DUMP");
    fs::remove_all(dir_);
  }
  // Runs the dialog until it closes by itself.
  void Run(UpdateDialog& d) {
    d.show();
    QElapsedTimer t;
    t.start();
    while ((d.isVisible() || d.Running()) && t.elapsed() < 60000) QApplication::processEvents(QEventLoop::AllEvents, 5);
    // A fatal assertion leaves only this helper, not the calling test, whose own checks on the log
    // and result still run. The loop above stops after 60 s of real time, ahead of the 120 s
    // watchdog.
    ASSERT_FALSE(d.isVisible()) << "the dialog closes itself";
  }
  DialogSetup Setup(const std::string& scenario, bool withHex = true) {
    DialogSetup s;
    if (withHex) s.hexPath = hex_.string();
    // The scenario name is captured by value because the dialog calls this after Setup has
    // returned.
    s.makeBus = [scenario] { return sim::ScenarioBus::Make(scenario); };
    s.statusFile = status_;
    return s;
  }
  fs::path dir_, hex_, status_;
  ::tavrin::testing::Watchdog dog_{120};  // a hung run fails the test
};

// The dump variable is set before the dialog exists, and the simulator's flash is then read back
// from that directory as independent evidence beside the log.
TEST_F(DialogRun, UpgradesTheOneUsbControllerAndRecordsIt) {
  ::setenv("TAVRIN_SIM_DUMP", (dir_ / "dump").c_str(), 1);
  UpdateDialog d(Setup("usb-region"));
  EXPECT_TRUE(d.windowTitle().startsWith("Tavrin FirmLift - v"));
  Run(d);
  const QString log = d.LogText();
  EXPECT_TRUE(d.Succeeded()) << log.toStdString();
  EXPECT_TRUE(log.contains("Touch device is in application mode\n"));
  EXPECT_TRUE(log.contains("Update firmware success\n"));
  EXPECT_TRUE(log.endsWith("New firmware version: 1.4.0.7\n")) << log.toStdString();
  EXPECT_NE(ReadWholeFile(status_).value_or("").find("Updated=1"), std::string::npos);
  const std::string flash = ReadWholeFile(dir_ / "dump" / "tp.flash.bin").value_or("");
  ASSERT_EQ(flash.size(), 0x20000u);
  const auto image = sim::testing::MakeImage(0x1800);
  // The cast matters: where char is signed, a flash byte of 0xFF would read as -1 and never equal
  // the image's 255.
  for (uint32_t a = 0; a < image.appEnd; ++a) ASSERT_EQ(uint8_t(flash[a]), image.bytes[a]) << a;
  SavePng(d, "FirmLiftUpdate-success.png");
}

TEST_F(DialogRun, RefusesTwoControllersAndRemovesTheRecord) {
  fs::create_directories(status_.parent_path());
  // Starts with a record of an earlier success, so the last check shows that a refused run takes
  // it away.
  std::ofstream(status_) << "[FWStatus]\nUpdated=1\n";
  UpdateDialog d(Setup("usb-two"));
  Run(d);
  const QString log = d.LogText();
  EXPECT_FALSE(d.Succeeded());
  EXPECT_TRUE(log.contains("Found 2 touch devices\n[Error] Only support one touch device to do firmware update !!!\n"))
      << log.toStdString();
  EXPECT_TRUE(log.endsWith("[Error] Update firmware failed !!!\n"));
  // A deleted file and a file without the key both pass, since an unreadable file counts as empty
  // text.
  EXPECT_EQ(ReadWholeFile(status_).value_or("").find("Updated"), std::string::npos);
  SavePng(d, "FirmLiftUpdate-failure.png");
}

TEST_F(DialogRun, ACancelledFileChoiceEndsTheRun) {
  UpdateDialog d(Setup("usb-region", false));
  // The empty string stands for a closed file chooser. The hook has to be in place before Run
  // shows the dialog.
  d.askHexFile = [] { return QString(); };
  Run(d);
  EXPECT_TRUE(d.LogText().contains("[Error] Update procedure is canceled by user !!!\n")) << d.LogText().toStdString();
  EXPECT_FALSE(d.Succeeded());
}

TEST(GradientBar, StepsColoursAndTheSearchDialog) {
  const QColor red(255, 0, 0), blue(0, 0, 255);
  EXPECT_TRUE(PlanGradient(300, 0, 101, 0, red, blue).steps.empty()) << "at the minimum: button face only";
  EXPECT_TRUE(PlanGradient(300, 0, 101, 101, red, blue).steps.empty()) << "at the maximum too";
  EXPECT_TRUE(PlanGradient(300, 0, 100, 50, red, red).steps.empty()) << "equal colours: no step";
  const GradientPaint half = PlanGradient(255, 0, 100, 50, red, blue);
  ASSERT_FALSE(half.steps.empty());
  EXPECT_EQ(half.steps.front().color, red);
  // 255 steps of 1 pixel: the filled half ends at 127.5, so 128 steps are drawn.
  EXPECT_EQ(half.steps.size(), 128u);
  // The last of 128 steps has index 127, so red has fallen by 127 to 128 and blue has risen to
  // 127.
  EXPECT_EQ(half.steps.back().color, QColor(255 - 127, 0, 127));
  EXPECT_DOUBLE_EQ(half.backgroundFrom, 128.0);

  SearchDialog s;
  s.show();
  for (auto [position, name] : {std::pair{0, "FirmLiftSearch-0.png"}, std::pair{50, "FirmLiftSearch-50.png"}}) {
    s.SetProgress(position);
    QApplication::processEvents();
    SavePng(s, name);
  }
  s.SetProgress(100);
  s.SetText("Search complete");
  QApplication::processEvents();
  SavePng(s, "FirmLiftSearch-done.png");
  // Cancel (Esc) marks the search cancelled without closing the window.
  static_cast<QDialog&>(s).reject();
  EXPECT_TRUE(s.Cancelled());
  EXPECT_TRUE(s.isVisible());
}

}  // namespace
}  // namespace tavrin::firmlift
