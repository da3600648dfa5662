// CapView V2's window on virtual time against the in-process simulator, driven by object
// names; the partner messages through a probe window; the program's single instance.

#include <gtest/gtest.h>

#include <QScrollArea>
#include <QGroupBox>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <atomic>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "capview2/window/chart_panel.h"
#include "capview2/window/play_panel.h"
#include "capview2/window/tfrm_power_bar.h"
#include "tests/capview2/power_bar_fixture.h"
#include "link/team_member.h"
#include "platform/fs/atomic_file.h"
#include "platform/qtloop/qt_event_loop.h"
#include "sim/scenario.h"
#include "sim/sim_bus.h"

// Declared here because POSIX leaves this declaration to the program. Spawn copies the list for
// the child.
extern char** environ;

namespace tavrin::capview2 {
namespace {

// The steps depend on each other: connecting picks the sensing method, and the stop timer has to
// be running before Start is clicked, because that click comes back only once the run is over.
TEST_F(PowerBar, ConnectStartFramesStopAndTheStatisticsShow) {
  Open("usb");
  // The presence check finds only a USB controller and switches the interface to it.
  EXPECT_EQ(Find<QComboBox>("CBox_Interface")->currentText(), "USB");
  EXPECT_FALSE(Find<QPushButton>("Btn_Start")->isVisible());
  SavePng("TfrmPowerBar-idle.png");
  Click("Btn_Interface");
  // The streamed text is evaluated only if the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(Find<QPushButton>("Btn_Interface")->text(), "Dis-Connect");
  // Family 6: "Trace Loading" and "All Node: X Driven" disabled, "All Node: Y Driven" chosen.
  EXPECT_FALSE(Find<QRadioButton>("RGroup_SensingMethod_0")->isEnabled());
  EXPECT_TRUE(Find<QRadioButton>("RGroup_SensingMethod_2")->isChecked());
  StopAfter(5);
  Click("Btn_Start");
  loop_.RemoveTimer(stopTimer_);
  EXPECT_GE(form_->Acquire().Frames(), 5);
  EXPECT_TRUE(boxes_.empty());
  // Only the beginning is compared, as the figure behind it depends on the frames.
  EXPECT_EQ(Find<QLabel>("Lbl_Max")->text().left(8), "Maximum:");
  EXPECT_TRUE(Find<QPushButton>("Btn_Start")->isVisible());
  EXPECT_FALSE(Find<QPushButton>("Btn_Stop")->isVisible());
  SavePng("TfrmPowerBar-frames.png");
  // The same button connects and disconnects, and its caption names what the next click will do.
  Click("Btn_Interface");
  EXPECT_EQ(Find<QPushButton>("Btn_Interface")->text(), "Connect");
  EXPECT_FALSE(form_->Session().Connected());
}

// A controller naming more channels than the frames hold: the window says so where the
// connection's state shows, and the frames run.
TEST_F(PowerBar, APanelWiderThanTheFramesIsSaid) {
  const auto file = std::filesystem::temp_directory_path() / ("tavrin-wide-" + std::to_string(::getpid()) + ".ini");
  std::string text = ReadWholeFile(*sim::ResolveScenario("usb")).value_or("");
  // 15 is the length of "channels_x = 28". If the scenario no longer held that text, find would
  // give npos and replace would throw.
  text.replace(text.find("channels_x = 28"), 15, "channels_x = 130");
  ASSERT_TRUE(WriteFileAtomically(file, text));
  Open(file.string());
  // Open has read the scenario by now, so the file can go before any check gets a chance to leave
  // it behind.
  std::filesystem::remove(file);
  Click("Btn_Interface");
  EXPECT_TRUE(boxes_.empty());
  EXPECT_EQ(Find<QLabel>("Lbl_Status")->text().toStdString(),
            "The controller names a panel of 130 x 20 channels; at most 127 are read, so the frames show 127 x 20");
  // The run has to work with x cut from 130 to 127. The message alone would not show that the
  // frames still fit.
  StopAfter(2);
  Click("Btn_Start");
  loop_.RemoveTimer(stopTimer_);
  EXPECT_GE(form_->Acquire().Frames(), 2);
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  SavePng("TfrmPowerBar-wide-panel.png");
}

TEST_F(PowerBar, FailuresShowTheirTexts) {
  Open("tddi-bridge-2.4.1");
  Click("Btn_Interface");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Bridge Version is V 2.4.1.0 !!\r\n AP only support V 2.4.2.X above!!");
  EXPECT_EQ(form_->Status(), kNotConnected);
  // The handler is called directly, so the refusal is tested in the handler itself, whatever state
  // the button is in.
  form_->Btn_StartClick();
  EXPECT_EQ(boxes_.back(), kCantConnect);
}

TEST_F(PowerBar, UnplugDuringAcquisitionEndsNotConnected) {
  // The fault comes 2500 ms into virtual time, which leaves room to connect first. The check after
  // connecting catches the case where it would come too early and the run would never start.
  Open("usb", "[fault:gone]\nkind = unplug\ndevice = tp-usb\nat_ms = 2500\n");
  Click("Btn_Interface");
  ASSERT_TRUE(form_->Session().Connected());
  Click("Btn_Start");  // runs until the unplug check stops it
  EXPECT_FALSE(form_->Session().Connected());
  EXPECT_EQ(form_->Status(), kNotConnected);
  EXPECT_EQ(Find<QPushButton>("Btn_Interface")->text(), "Connect");
  EXPECT_FALSE(form_->Acquire().Running());
}

TEST_F(PowerBar, MappingAndRegisterDumpOfKernelClass7) {
  Open("bridge-k7");
  Click("Btn_Interface");
  ASSERT_TRUE(form_->Session().Connected()) << (boxes_.empty() ? "" : boxes_[0]);
  EXPECT_TRUE(Find<QWidget>("GBox_Mapping")->isVisible());
  EXPECT_TRUE(Find<QWidget>("GBox_Debug")->isVisible());  // internal mode
  EXPECT_TRUE(Find<QWidget>("RGroup_Single_Multi_Drive")->isVisible());
  const auto dir = std::filesystem::temp_directory_path() / ("power-bar-k7-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The panel is 4 x 3, and this table is for one of 5 x 3. It is well formed otherwise, so only
  // the size can be the reason for the refusal.
  ASSERT_TRUE(WriteFileAtomically(dir / "bad.csv", "Original_X,5\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n0\n"));
  // Replaces the file dialog, which would wait for a user. This and the later hooks refer to
  // locals of the test, while the window lives on until TearDown, so nothing may call them after
  // the test body has returned.
  form_->chooseMappingFile = [&] { return (dir / "bad.csv").string(); };
  Click("suiBtn_Open_Mapping_File");
  ASSERT_EQ(boxes_.size(), 1u);
  EXPECT_EQ(boxes_[0], "Mapping File Format Error!!");
  // A refused file leaves the field empty, so the window does not show a mapping that is not in
  // use.
  EXPECT_TRUE(Find<QLineEdit>("edt_Mapping")->text().isEmpty());
  // Node 5 exists in a 4 x 3 panel, whose nodes run from 0 to 11.
  ASSERT_TRUE(WriteFileAtomically(dir / "good.csv", "Original_X,4\nOriginal_Y,3\nMapping_X,1\nMapping_Y,1\n5\n"));
  form_->chooseMappingFile = [&] { return (dir / "good.csv").string(); };
  Click("suiBtn_Open_Mapping_File");
  EXPECT_FALSE(Find<QLineEdit>("edt_Mapping")->text().isEmpty());

  std::vector<std::string> infos;
  form_->showInfo = [&](const std::string& t) { infos.push_back(t); };
  Click("Btn_Debug");
  // One box is already there from the refused mapping, so only a second one can explain a dump
  // that failed.
  ASSERT_EQ(infos.size(), 1u) << (boxes_.size() > 1 ? boxes_.back() : "");
  EXPECT_EQ(infos[0], "Read Data Finish!!");
  Click("suiButton1");
  EXPECT_TRUE(Find<QTextEdit>("RichEdit1")->isVisible());
  EXPECT_TRUE(Find<QTextEdit>("RichEdit3")->toPlainText().contains("CDC_CU"));
  SavePng("TfrmPowerBar-dump.png");
  form_->chooseDumpFile = [&] { return (dir / "regs.rtf").string(); };
  Click("Btn_Save");
  EXPECT_EQ(infos.back(), "Save File Finish!!");
  // One chosen name becomes three files, with the stage put in front of the file name and the
  // folder kept.
  for (const char* stage : {"[Stage_1]regs.rtf", "[Stage_2]regs.rtf", "[Stage_3]regs.rtf"})
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / stage)) << stage;
  std::filesystem::remove_all(dir);
}

// A partner window: collects what it is sent.
struct Probe {
  explicit Probe(std::string t) : title(std::move(t)) {
    std::string error;
    // The callback may run outside the test's thread, so it takes the lock that Got takes as well.
    // Returning true answers every message as taken.
    listener = ipc::WindowListener::Start(title, [this](const std::vector<uint8_t>& d) {
      std::lock_guard lock(m);
      got.push_back(d);
      return true;
    }, &error);
    EXPECT_TRUE(listener) << error;
  }
  // Hands out a copy made under the lock, so a test can look through it while further messages
  // arrive.
  std::vector<std::vector<uint8_t>> Got() {
    std::lock_guard lock(m);
    return got;
  }
  std::string title;
  std::mutex m;
  std::vector<std::vector<uint8_t>> got;
  // Members are destroyed in reverse order, so being last makes the listener go first, before the
  // mutex and the vector its callback uses.
  std::unique_ptr<ipc::WindowListener> listener;
};

// The partner's title is sent first, and the window answers with "OPEN" and its own caption. The
// later "CLOSE" can reach the probe only because that title was kept. Each message is followed by
// pumping the loop, as the window acts on it there.
TEST_F(PowerBar, PartnerMessages) {
  Open("empty");
  ASSERT_TRUE(form_->Listen());
  Probe probe("Partner Probe " + std::to_string(::getpid()));
  // The word is in small letters here and in capitals in the tests below, and both have to be
  // understood.
  ASSERT_TRUE(ipc::SendWindowMessage(caption_, ipc::CommandBlock("title", probe.title)));
  // The wait ends as soon as the message is in and gives up after 100 rounds, so a lost message
  // fails the next check and does not hang the test.
  for (int i = 0; i < 100 && probe.Got().empty(); ++i) loop_.PumpWait(10);
  ASSERT_EQ(probe.Got().size(), 1u);
  const auto open = probe.Got()[0];
  EXPECT_EQ(open.size(), ipc::kCommandBlockBytes);
  EXPECT_EQ(ipc::ParseCommand(open).word, "OPEN");
  EXPECT_EQ(ipc::ParseCommand(open).text, caption_);
  EXPECT_EQ(form_->PartnerTitle(), probe.title);

  // What the window does not take is not answered as taken: a word it does not know.
  EXPECT_FALSE(ipc::SendWindowMessage(caption_, ipc::CommandBlock("REBOOT", "")));

  // A second start of the program asks the running one to come to the front.
  ASSERT_TRUE(ipc::SendWindowMessage(caption_, ipc::CommandBlock("ACTIVATE", "")));
  for (int i = 0; i < 100 && form_->Activations() == 0; ++i) loop_.PumpWait(10);
  EXPECT_EQ(form_->Activations(), 1);

  // "CLOSE" closes the window, which tells the partner "CLOSE" with its title.
  ASSERT_TRUE(ipc::SendWindowMessage(caption_, ipc::CommandBlock("CLOSE", "")));
  for (int i = 0; i < 100 && form_->isVisible(); ++i) loop_.PumpWait(10);
  EXPECT_FALSE(form_->isVisible());
  // Two in all: the "OPEN" from before and the "CLOSE". Neither the unknown word nor the
  // activation is passed on to the partner.
  ASSERT_EQ(probe.Got().size(), 2u);
  EXPECT_EQ(ipc::ParseCommand(probe.Got()[1]).word, "CLOSE");
  EXPECT_EQ(ipc::ParseCommand(probe.Got()[1]).text, caption_);
}

TEST_F(PowerBar, APartnerThatIsNotThereIsNotTold) {
  Open("empty");
  ASSERT_TRUE(form_->Listen());
  const int64_t before = loop_.MillisecondClock();
  ASSERT_TRUE(ipc::SendWindowMessage(caption_, ipc::CommandBlock("TITLE", "Nobody " + std::to_string(::getpid()))));
  // Runs the loop for a little over two seconds of its clock with a title no window has. The limit
  // of 400 rounds ends the test even if the clock stood still, and the check below then fails.
  for (int i = 0; i < 400 && loop_.MillisecondClock() - before < 2100; ++i) loop_.PumpWait(10);
  EXPECT_GE(loop_.MillisecondClock() - before, 2000);
  // Not finding the partner is no reason for the window to close.
  EXPECT_TRUE(form_->isVisible());
}

// A flood of "TITLE" messages (a hostile or broken peer) nests no waits: the partner search runs
// on a timer, one at a time, and what a peer can queue is bounded. The window answers after it.
TEST_F(PowerBar, AFloodOfTitlesLeavesTheWindowAnswering) {
  Open("empty");
  ASSERT_TRUE(form_->Listen());
  std::atomic<int> sent{0};
  std::atomic<bool> done{false};
  // Messages are sent from a second thread while this one pumps the loop, so the queue fills and
  // drains at the same time. Both counters are atomic because the two threads share them.
  std::thread flood([&] {
    const auto block = ipc::CommandBlock("TITLE", "Nobody " + std::to_string(::getpid()));
    for (int i = 0; i < 20000; ++i)
      if (ipc::SendWindowMessage(caption_, block)) ++sent;
    done = true;
  });
  while (!done.load()) loop_.PumpWait(1);
  // The thread uses locals of this test by reference, so it has to be finished before they go.
  flood.join();
  // Those beyond the queue's room are answered as not taken; the rest were taken.
  EXPECT_GT(sent.load(), 0);
  EXPECT_LE(sent.load(), 20000);
  Probe probe("Partner Probe flood " + std::to_string(::getpid()));
  // A real partner after the flood is the actual test: its title has to be taken and answered
  // although many searches for a missing window came before it. It gets up to 300 rounds, more
  // than in the quiet test.
  ASSERT_TRUE(ipc::SendWindowMessage(caption_, ipc::CommandBlock("TITLE", probe.title)));
  for (int i = 0; i < 300 && probe.Got().empty(); ++i) loop_.PumpWait(10);
  ASSERT_EQ(probe.Got().size(), 1u);
  EXPECT_EQ(ipc::ParseCommand(probe.Got()[0]).word, "OPEN");
  EXPECT_TRUE(form_->isVisible());
}

// "Record" is offered only once the run has chosen its loop and knows its panel.
TEST_F(PowerBar, RecordWaitsForTheRunsPanel) {
  CdcSettings settings;
  settings.recordAndPlay = true;
  Open("bridge-f4", "", true, settings);
  // The second entry is the bridge interface, which the bridge scenarios need before connecting.
  Find<QComboBox>("CBox_Interface")->setCurrentIndex(1);
  Click("Btn_Interface");
  ASSERT_TRUE(form_->Session().Connected());
  int earlyTicks = 0, earlyEnabled = 0, bannerSeen = 0;
  bool recordStarted = false;
  std::string recordError;
  auto* record = Find<QPushButton>("Btn_Record_Start1");
  const auto folder = std::filesystem::temp_directory_path() / ("capview2-record-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  // One timer walks through the run. While the panel is unknown, its x is 0 and the button's state
  // is counted. After the first frame a recording is started once, and recordStarted lets later
  // ticks pass on to the last branch. From four frames on, the banner is read and the run stopped.
  const TimerId t = loop_.AddTimer(1, [&] {
    if (!form_->Acquire().Running()) return;
    if (form_->Acquire().Shape().x == 0) {
      ++earlyTicks;
      earlyEnabled += record->isEnabled();
    } else if (form_->Acquire().Frames() >= 1 && !recordStarted) {
      recordStarted = true;
      // StartRecording gives back an error text or nothing, so an empty string here means the
      // recording began.
      recordError = form_->Acquire().StartRecording(folder, std::tm{}, "t").value_or("");
    } else if (form_->Acquire().Frames() >= 4) {
      // The banner has to be read before Stop is clicked, since the run's end closes the
      // recording.
      bannerSeen += form_->Charts().Banner().rfind("Record: ", 0) == 0;
      Click("Btn_Stop");
    }
  });
  Click("Btn_Start");
  loop_.RemoveTimer(t);
  // Without at least one tick in the early phase, the count of zero below would prove nothing.
  EXPECT_GT(earlyTicks, 0);
  EXPECT_EQ(earlyEnabled, 0);
  EXPECT_EQ(recordError, "");
  EXPECT_GT(bannerSeen, 0);
  std::filesystem::remove_all(folder);
}

// Nothing in the side panel is cut, whatever the family puts there and at a larger system font:
// every button shows its whole caption inside the panel, connected or not, while recording too.
TEST_F(PowerBar, TheSidePanelShowsEveryCaptionWhole) {
  const QFont before = QApplication::font();
  QFont larger = before;
  // A quarter larger than the system's font, which makes the captions wider while the panel has to
  // keep up.
  larger.setPointSizeF(before.pointSizeF() * 1.25);
  QApplication::setFont(larger);
  CdcSettings settings;
  settings.recordAndPlay = true;
  for (const char* scenario : {"usb-128", "bridge-f13", "usb-f13"}) {
    SCOPED_TRACE(scenario);
    Open(scenario, "", true, settings);
    auto check = [&](const char* when) {
      auto* scroll = Find<QScrollArea>("suiSideChannel1");
      const int right = scroll->viewport()->width();
      for (QAbstractButton* b : scroll->widget()->findChildren<QAbstractButton*>()) {
        // Buttons a family does not use stay in the panel but are hidden, and their sizes say
        // nothing.
        if (!b->isVisibleTo(form_.get())) continue;
        // The right edge is translated into the coordinates of the visible area, so it can be
        // compared with that area's width however deep the button is nested. A button can be wide
        // enough for its caption and still stick out, which is why both are checked.
        const int edge = b->mapTo(scroll->viewport(), QPoint(b->width(), 0)).x();
        EXPECT_GE(b->width(), b->sizeHint().width()) << when << ": " << b->text().toStdString();
        EXPECT_LE(edge, right) << when << ": " << b->text().toStdString();
      }
    };
    check("not connected");
    if (std::string(scenario).rfind("bridge", 0) == 0) Find<QComboBox>("CBox_Interface")->setCurrentIndex(1);
    Click("Btn_Interface");
    ASSERT_TRUE(form_->Session().Connected());
    loop_.PumpWait(10);
    check("connected");
    // Only the caption is changed, no recording runs. The check needs the text the button shows
    // then and the room it takes.
    Find<QPushButton>("Btn_Record_Start1")->setText("Stop Record");
    loop_.PumpWait(10);
    check("recording");
    Click("Btn_Interface");
    // The next Open replaces the bus before it builds a new window, so the old window must be gone
    // by then.
    form_.reset();
  }
  QApplication::setFont(before);
}

// Family 11 takes a "Data Type" only with item 2, from the first look after connecting on.
TEST_F(PowerBar, FamilyElevenOffersADataTypeOnlyForItemTwo) {
  Open("usb-128");
  Click("Btn_Interface");
  ASSERT_TRUE(form_->Session().Connected());
  ASSERT_TRUE(Find<QRadioButton>("RGroup_SensingMethod_1")->isChecked());  // "Open Test"
  EXPECT_FALSE(Find<QGroupBox>("RGroup_CDCType")->isEnabled());
  // Going to item 2 and on to item 4 shows that the group follows the choice in both directions.
  Click("RGroup_SensingMethod_2");
  EXPECT_TRUE(Find<QGroupBox>("RGroup_CDCType")->isEnabled());
  Click("RGroup_SensingMethod_4");
  EXPECT_FALSE(Find<QGroupBox>("RGroup_CDCType")->isEnabled());
  form_->resize(1280, 1024);
  SavePng("TfrmPowerBar-family11-1280x1024.png");
}

// A recording under way when the run ends is closed, and the button says so.
TEST_F(PowerBar, TheRunsEndClosesTheRecordingAndTheButtonSaysSo) {
  CdcSettings settings;
  settings.recordAndPlay = true;
  const auto folder = std::filesystem::temp_directory_path() / ("capview2-main-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  // The path is given with a slash at its end, the same form as the system path in the test
  // further down.
  settings.path = folder.string() + "/";
  Open("bridge-f4", "", true, settings);
  Find<QComboBox>("CBox_Interface")->setCurrentIndex(1);
  Click("Btn_Interface");
  ASSERT_TRUE(form_->Session().Connected());
  auto* record = Find<QPushButton>("Btn_Record_Start1");
  std::string during;
  const TimerId t = loop_.AddTimer(1, [&] {
    if (!form_->Acquire().Running() || form_->Acquire().Frames() < 1) return;
    // The text doubles as a mark that the click has been made: it is empty until the first frame
    // is in, then holds the caption right after the click. Stop comes at three frames with the
    // recording still open, so closing it is left to the end of the run.
    if (during.empty()) {
      Click("Btn_Record_Start1");
      during = record->text().toStdString();
    } else if (form_->Acquire().Frames() >= 3) {
      Click("Btn_Stop");
    }
  });
  Click("Btn_Start");
  loop_.RemoveTimer(t);
  EXPECT_TRUE(boxes_.empty()) << boxes_.front();
  EXPECT_EQ(during, "Stop Record");
  EXPECT_EQ(record->text(), "Start Record");
  // With no run there is nothing to record, so the button goes back to its old caption and is
  // disabled as well.
  EXPECT_FALSE(record->isEnabled());
  std::filesystem::remove_all(folder);
}

// Records never go into a system folder: a Main_Path that names one (an installed TouchBench, or
// settings an older run wrote) sends them to the user's data folder.
TEST_F(PowerBar, RecordsOfAnInstalledCopyGoToTheUsersDataFolder) {
  // The variable set below points the user's data folder into the temporary folder before the
  // window exists, so the test neither reads nor fills the real one.
  const auto data = std::filesystem::temp_directory_path() / ("capview2-data-" + std::to_string(::getpid()));
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  CdcSettings settings;
  settings.recordAndPlay = true;
  settings.path = "/usr/bin/";
  Open("empty", "", true, settings);
  // Play mode works without a device, and opening it is enough to have the record folder chosen.
  Click("Btn_Play_Mode");
  EXPECT_EQ(form_->Play().recordFolder, data / "tavrin" / "Record_File");
  ::unsetenv("XDG_DATA_HOME");
  std::filesystem::remove_all(data);
}

// Starts the program with this process's environment plus the given entries. Gives -1 if it could
// not be started; otherwise the caller has to wait for the process, as WaitExit does.
pid_t Spawn(const std::vector<std::string>& env) {
  std::vector<std::string> vars;
  for (char** e = environ; *e; ++e) vars.emplace_back(*e);
  for (const auto& v : env) vars.push_back(v);
  // Pointers are taken only after the last entry is in, because a growing vector moves its strings
  // and would leave earlier pointers dangling. The list must end with a null pointer.
  std::vector<char*> envp;
  for (auto& v : vars) envp.push_back(v.data());
  envp.push_back(nullptr);
  std::string program = TAVRIN_CAPVIEW2;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  // posix_spawn returns the error number itself, and 0 means success.
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  return pid;
}

// Asks every 10 ms whether the process has ended, so a limit of 10000 means 1000 tries. Gives the
// exit code, 128 if a signal ended it, or -1 if time ran out. In that last case the process is
// killed and collected, so no test leaves one running.
int WaitExit(pid_t pid, int limitMs) {
  for (int i = 0; i < limitMs / 10; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

// Runs the real program twice in real time, without the simulator. The temporary folder is set for
// both children and for this process, so that the messages sent from here and the programs work
// with the same one.
TEST(CapView2Program, ASecondStartEndsAndCloseEndsTheFirst) {
  const auto temp = std::filesystem::temp_directory_path() / ("capview2-instance-" + std::to_string(::getpid()));
  std::filesystem::remove_all(temp);
  std::filesystem::create_directories(temp);
  std::filesystem::permissions(temp, std::filesystem::perms::owner_all);
  const std::string tempVar = "TAVRIN_TEMP_DIR=" + temp.string();
  ::setenv("TAVRIN_TEMP_DIR", temp.c_str(), 1);
  const std::vector<std::string> env = {tempVar, "QT_QPA_PLATFORM=offscreen", "TAVRIN_HID=hidapi",
                                        "TAVRIN_PROGRAM_DIR=" + temp.string()};
  const pid_t first = Spawn(env);
  ASSERT_GT(first, 0);
  const auto v = link::ProgramVersion();
  // The caption is built from the version just as the running program shows it, since that is the
  // only way to find its window.
  const std::string caption = CapViewCaption(v.major, v.minor, v.release, v.build);
  bool up = false;
  // Waits up to 1000 times 10 ms for the first window. The second start must come after it, or
  // there would be no running program to hand over to.
  for (int i = 0; i < 1000 && !up; ++i) {
    up = ipc::WindowExists(caption);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(up);
  const pid_t second = Spawn(env);
  EXPECT_EQ(WaitExit(second, 10000), 0);
  // With WNOHANG, 0 means the child exists and has not ended. A finished one would give its pid
  // and be collected here, and the wait further down would find nothing.
  EXPECT_EQ(::waitpid(first, nullptr, WNOHANG), 0);  // still running
  EXPECT_TRUE(ipc::SendWindowMessage(caption, ipc::CommandBlock("CLOSE", "")));
  EXPECT_EQ(WaitExit(first, 10000), 0);
  ::unsetenv("TAVRIN_TEMP_DIR");
  std::filesystem::remove_all(temp);
}

}  // namespace
}  // namespace tavrin::capview2
