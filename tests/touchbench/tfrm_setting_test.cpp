/*
 * Drives the setting form through its own widgets, found by object name, and checks what comes out
 * at three places: the recording host, the settings store and the ini file on disk. A test calls
 * Open for a form on the fixture's folder, shows it, then types and clicks as a user would. The
 * save question, the error box and the file picker are callbacks here, so a test sets the answer
 * beforehand and reads the count or the texts afterwards. Host, counters and errors belong to the
 * test, so they carry over when one test opens several forms.
 */
#include "touchbench/settings/tfrm_setting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QTest>

#include "platform/ini/ini_file.h"
#include "tests/settings/settings_fixture.h"

namespace tavrin::settings {
namespace {

// Keeps the last value of each kind the form hands out. The optionals stay empty until a first
// push, so a test can tell "nothing was pushed" from a push of zeros.
struct Host final : SettingFormHost {
  // The count shows that a later push did not happen, which the stored geometry alone cannot: it
  // still holds the earlier one.
  void PushGeometry(const PanelGeometry& g) override { geometry = g, ++pushes; }
  void PushPanel(const PanelGeometry& g) override { panel = g; }
  void SetSampleDelayCode(uint8_t c) override { sampleCode = c; }
  void ApplyFeatureButtons(const SettingsValues& v) override { buttons = v.switches, ++applied; }
  void RedoShow() override { ++redoShow; }
  std::optional<PanelGeometry> geometry, panel;
  int pushes = 0, applied = 0, redoShow = 0;
  // A code is a uint8_t, so -1 can only mean that none was set yet.
  int sampleCode = -1;
  std::array<bool, kSwitchCount> buttons{};
};

class SettingForm : public testing::SettingsFolder {
 protected:
  std::unique_ptr<TfrmSetting> Open(bool teamMember) {
    store_ = std::make_unique<SettingsStore>(Store());
    // A fixed screen size keeps the expected numbers independent of the machine that runs the
    // tests.
    auto form = std::make_unique<TfrmSetting>(*store_, host_, teamMember, ScreenSize{1280, 800});
    // Reads answer_ at the moment of the question, so a test may change it after Open and between
    // two clicks.
    form->askSave = [this] {
      ++asked_;
      return answer_;
    };
    form->showError = [this](const QString& e) { errors_.push_back(e.toStdString()); };
    form->pickHexFile = [] { return std::optional<QString>("/fw/new.hex"); };
    return form;
  }
  template <typename T>
  static T* Find(QWidget& form, const char* name) {
    T* w = form.findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  // Selecting first makes the typed text replace the old one. Real key events pass through the
  // edit's validator and length limit, which setText would partly skip.
  static void Type(QWidget& form, const char* edit, const QString& text) {
    auto* e = Find<QLineEdit>(form, edit);
    e->selectAll();
    QTest::keyClicks(e, text);
  }
  static void Click(QWidget& form, const char* name) {
    // The common base class lets one helper click push buttons, check boxes and radio buttons.
    QTest::mouseClick(Find<QAbstractButton>(form, name), Qt::LeftButton);
  }
  static void SavePng(QWidget& form, const char* name) {
    QDir().mkpath(TAVRIN_FORM_PNG_DIR);
    EXPECT_TRUE(form.grab().save(QString(TAVRIN_FORM_PNG_DIR) + "/" + name));
  }

  Host host_;
  std::unique_ptr<SettingsStore> store_;
  QMessageBox::StandardButton answer_ = QMessageBox::Yes;
  int asked_ = 0;
  std::vector<std::string> errors_;
};

TEST_F(SettingForm, LayoutByModeAndPictures) {
  auto member = Open(true);
  member->show();
  // A widget counts as visible only once its window is shown, so this check needs the show()
  // before it.
  EXPECT_TRUE(Find<QGroupBox>(*member, "GBox_FunctionSetting")->isVisible());
  EXPECT_TRUE(Find<QGroupBox>(*member, "GBox_I2CBootloader")->isVisible());
  EXPECT_EQ(member->windowTitle(), "Tavrin TouchBench: Setting");
  SavePng(*member, "TfrmSetting.png");
  member->hide();

  auto user = Open(false);  // no file: the I2C Bootloader switch starts off
  user->show();
  EXPECT_FALSE(Find<QGroupBox>(*user, "GBox_FunctionSetting")->isVisible());
  EXPECT_FALSE(Find<QGroupBox>(*user, "GBox_I2CBootloader")->isVisible());
  EXPECT_FALSE(Find<QPushButton>(*user, "Btn_Save")->isVisible());
  EXPECT_LT(user->width(), member->width());
  SavePng(*user, "TfrmSetting-user.png");
  EXPECT_EQ(host_.sampleCode, 0);
  EXPECT_EQ(host_.buttons[kSetting], true);
  ASSERT_TRUE(host_.geometry);  // pushed at creation
  EXPECT_EQ(host_.geometry->canvasWidth, 1280);
  EXPECT_EQ(host_.geometry->pitchX, 124);
}

// On an 800 x 600 screen (a panel taking 30 pixels) the form stays on it with room for its title
// bar, OK in view below the page, which scrolls to its far corner.
TEST_F(SettingForm, FitsASmallScreen) {
  // The rectangle covers rows 30 to 599: the top 30 belong to the panel.
  const QRect area(0, 30, 800, 570);
  for (const bool team : {true, false}) {
    SCOPED_TRACE(team ? "team member" : "user");
    auto form = Open(team);
    form->SetAvailableArea(area);
    form->show();
    // The wait runs the event loop. Until the window manager has added its frame, frameGeometry is
    // no larger than the form itself.
    QTest::qWait(300);  // a window manager frames it
    const QRect frame = form->frameGeometry();
    EXPECT_TRUE(area.contains(frame)) << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
    // Leaves 40 pixels for a title bar even where no window manager draws one: with 570 available,
    // the form may be 530 high at most.
    EXPECT_LE(form->height() + 40, area.height());
    auto* ok = Find<QPushButton>(*form, "Btn_OK");
    EXPECT_TRUE(ok->isVisible());
    EXPECT_TRUE(form->rect().contains(ok->geometry()));
    auto* page = Find<QScrollArea>(*form, "Scroll_Setting");
    EXPECT_TRUE(page->verticalScrollBar()->isVisible());  // there is more below, and it shows
    // The lowest widget differs by mode, as Btn_Save is hidden from a user. The casts give both
    // branches of the conditional one type.
    QWidget* far = team ? static_cast<QWidget*>(Find<QPushButton>(*form, "Btn_Save"))
                        : static_cast<QWidget*>(Find<QGroupBox>(*form, "GBox_PanelInformation"));
    page->ensureWidgetVisible(far, 0, 0);
    // The last pixel inside the widget is at width - 1, height - 1; one further would lie outside
    // it and could fail at an exact fit.
    const QPoint corner = far->mapTo(page->viewport(), QPoint(far->width() - 1, far->height() - 1));
    EXPECT_TRUE(page->viewport()->rect().contains(corner)) << corner.x() << "," << corner.y();
    if (team) SavePng(*form, "TfrmSetting-800x600.png");
    form->hide();
  }
}

TEST_F(SettingForm, OpeningAndClosingUntouchedNeverAsksOrWrites) {
  auto form = Open(true);
  form->show();
  Click(*form, "Btn_OK");
  EXPECT_FALSE(form->isVisible());
  form->show();
  // The window's own close takes another route than OK and must stay just as quiet.
  form->close();
  EXPECT_EQ(asked_, 0);
  EXPECT_FALSE(std::filesystem::exists(File()));
}

TEST_F(SettingForm, CanvasSizeRuleAndPanelPitch) {
  auto form = Open(true);
  form->show();
  Click(*form, "RGroup_Canvas_SizeSel_7");  // 1/8 Resolution of 4096 x 4096
  auto* h = Find<QLineEdit>(*form, "Edit_Canvas_H");
  auto* v = Find<QLineEdit>(*form, "Edit_Canvas_V");
  EXPECT_EQ(h->text(), "512");
  EXPECT_EQ(v->text(), "512");
  EXPECT_FALSE(h->isEnabled());
  ASSERT_TRUE(host_.geometry);
  EXPECT_EQ(host_.geometry->canvasWidth, 512);
  EXPECT_EQ(host_.geometry->pitchX, 124);
  Click(*form, "RGroup_Canvas_SizeSel_3");  // User Defined keeps the values
  EXPECT_TRUE(h->isEnabled());
  EXPECT_EQ(h->text(), "512");

  const int pushes = host_.pushes;
  // The edit accepts the letters; they are refused only when the form converts the text to a
  // number.
  Type(*form, "Edit_PannelINF_Resolution_X", "12ab");
  Click(*form, "RGroup_Canvas_SizeSel_2");
  EXPECT_EQ(errors_, std::vector<std::string>{"'12ab' is not a valid integer value"});
  // The canvas choice fills its edits with 320 first, then the bad panel value stops the work
  // before the host is told. The form and the host therefore differ until the value is corrected.
  EXPECT_EQ(h->text(), "320");  // edits updated before the error
  EXPECT_EQ(host_.pushes, pushes);
}

TEST_F(SettingForm, NoKeepsValuesForThisRunOnly) {
  auto form = Open(true);
  form->show();
  Type(*form, "Edit_I2CAddr", "0xA0");
  answer_ = QMessageBox::No;
  Click(*form, "Btn_OK");
  EXPECT_EQ(asked_, 1);
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(store_->Current().i2cAddress, "0xA0");  // the live value others read
  EXPECT_FALSE(std::filesystem::exists(File()));
  // A second store on the same file stands for the next run of the program: it finds no file and
  // gives the default address.
  SettingsStore next = Store();
  next.Load();
  EXPECT_EQ(next.Values().i2cAddress, "0x82");
}

TEST_F(SettingForm, YesSavesAndCancelStays) {
  auto form = Open(true);
  form->show();
  Type(*form, "Edit_I2CAddr2", "0xB0");
  // With OK, Cancel keeps the form open and the button usable, so the second click below can still
  // save.
  answer_ = QMessageBox::Cancel;
  Click(*form, "Btn_OK");
  EXPECT_TRUE(form->isVisible());
  EXPECT_TRUE(Find<QPushButton>(*form, "Btn_OK")->isEnabled());
  answer_ = QMessageBox::Yes;
  Click(*form, "Btn_OK");
  EXPECT_FALSE(form->isVisible());
  // Read straight from the file, so a value held only in the store's memory would not pass.
  EXPECT_EQ(IniFile(File()).ReadString("SETTING", "I2C_Address2", ""), "0xB0");
  // Saving also leaves a second file, whose text must equal the main one.
  EXPECT_EQ(ReadWholeFile(Copy()), FileText());
  EXPECT_EQ(host_.redoShow, 1);

  // Esc closes whatever the answer, and only Yes saves.
  form->show();
  Type(*form, "Edit_I2CAddr2", "0xC0");
  answer_ = QMessageBox::Cancel;
  QTest::keyClick(form.get(), Qt::Key_Escape);
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(IniFile(File()).ReadString("SETTING", "I2C_Address2", ""), "0xB0");
}

TEST_F(SettingForm, SwitchesHexFileAndSampling) {
  auto form = Open(true);
  form->show();
  auto* console = Find<QCheckBox>(*form, "CBox_Console");
  auto* receive = Find<QCheckBox>(*form, "CBox_ReceiveCMD");
  EXPECT_FALSE(receive->isChecked());
  Click(*form, "CBox_Console");  // clearing Console ticks Receive CMD
  EXPECT_FALSE(console->isChecked());
  EXPECT_TRUE(receive->isChecked());

  Click(*form, "Btn_I2CBL_OpenFile");
  EXPECT_EQ(Find<QLineEdit>(*form, "lEdit_I2CBL_FilePath")->text(), "/fw/new.hex");
  EXPECT_TRUE(form->Modified());

  auto* sample = Find<QComboBox>(*form, "CB_BridgeSampleDelay");
  sample->setCurrentIndex(9);
  // Qt emits activated only for a user's choice, not for setCurrentIndex, so the test sends it
  // itself.
  emit sample->activated(9);
  // The host gets twice the list index, 9 giving 18, while the file keeps the index 9, as checked
  // below.
  EXPECT_EQ(host_.sampleCode, 18);

  Click(*form, "CBox_I2CBootloader");
  Click(*form, "Btn_Save");  // saves without asking
  EXPECT_EQ(asked_, 0);
  SettingsStore next = Store();
  next.Load();
  EXPECT_TRUE(next.Values().switches[kReceive]);
  EXPECT_FALSE(next.Values().switches[kConsole]);
  EXPECT_EQ(next.Values().hexFilePath, "/fw/new.hex");
  EXPECT_EQ(next.Values().sampleRate, 9);
}

// Pasted text with line breaks never adds keys or sections to the file.
TEST_F(SettingForm, EditsHoldOneLine) {
  auto form = Open(true);
  form->show();
  auto* address = Find<QLineEdit>(*form, "Edit_I2CAddr");
  address->selectAll();
  // Written out whole, this value would end its own line in the file and open an I2C_BL section
  // with a key in it. The edit keeps what stands before the first line break.
  address->insert("0x90\n[I2C_BL]\nOnline_Programming=1");  // as a paste does
  EXPECT_EQ(address->text(), "0x90");
  Click(*form, "Btn_Save");
  EXPECT_EQ(IniFile(File()).ReadString("SETTING", "I2C_Address", ""), "0x90");
  EXPECT_FALSE(IniFile(File()).Load().HasSection("I2C_BL"));
}

TEST_F(SettingForm, StableTimeTakesDigitsUpTo65535AndKeepsItsList) {
  auto form = Open(true);
  form->show();
  auto* box = Find<QComboBox>(*form, "CBox_ReadCMD_StableTime");
  const int items = box->count();
  struct Case {
    const char* typed;
    // Keys are judged one at a time, and a refused key leaves the text as it was. In "12a-3" the
    // letter and the dash drop out, leaving 123; in "65536" the last 6 would pass 65535, so 6553
    // stays.
    const char* kept;
  } cases[] = {{"123", "123"}, {"12a-3", "123"}, {"99999", "9999"}, {"65535", "65535"},
               {"65536", "6553"}};
  for (const auto& c : cases) {
    box->lineEdit()->clear();
    QTest::keyClicks(box->lineEdit(), c.typed);
    // An editable combo box by default appends the typed text to its list on Return, which the
    // count below rules out.
    QTest::keyClick(box->lineEdit(), Qt::Key_Return);
    EXPECT_EQ(box->currentText(), c.kept) << c.typed;
    EXPECT_EQ(box->count(), items) << c.typed;  // Return adds nothing to the fixed list
  }
}

TEST_F(SettingForm, PanelValuesReachTheMainWindowEvenWithoutACanvasSize) {
  // One canvas value is empty and the other is no number, so there is no canvas size to push, yet
  // the panel values are complete.
  WriteFile("[SETTING]\nCanvas_H=\nCanvas_V=wide\nResolution_X=2048\nResolution_Y=1024\n"
            "ChannelNum_X=15\nChannelNum_Y=9\n");
  auto form = Open(true);
  EXPECT_FALSE(host_.geometry);
  ASSERT_TRUE(host_.panel);
  EXPECT_EQ(host_.panel->resolutionX, 2048);
  EXPECT_EQ(host_.panel->resolutionY, 1024);
  EXPECT_EQ(host_.panel->channelX, 15);
  // The pitch is the resolution divided by one more than the channel count, fraction dropped: 2048
  // / (15 + 1) = 128, and 1024 / (9 + 1) = 102.4 gives 102.
  EXPECT_EQ(host_.panel->pitchX, 128);
  EXPECT_EQ(host_.panel->pitchY, 102);
}

TEST_F(SettingForm, ListsWithNothingChosenShowTheirTitle) {
  auto form = Open(true);  // no file: neither list has a selection
  form->show();
  for (const char* name : {"ComboBox_Canvas_LineWidth", "CBox_Linear_Regression_Radius"}) {
    auto* box = Find<QComboBox>(*form, name);
    // At index -1 a combo box shows its placeholder text, which has to repeat the first item for
    // the title to appear.
    EXPECT_EQ(box->currentIndex(), -1) << name;
    EXPECT_EQ(box->placeholderText(), box->itemText(0)) << name;
  }
  SavePng(*form, "TfrmSetting-no-file.png");
}

}  // namespace
}  // namespace tavrin::settings
