/*
 * Checks the settings store against real INI files, then the canvas and sample-delay rules on
 * plain values. A store test prepares the file text, or leaves the file out, calls Load, looks at
 * or changes Values(), calls Save and reads the result from disk. Reloading goes through a second
 * store, so a value that lived only in memory would be noticed. The exact texts and masked numbers
 * expected here are the file format, so a change to either breaks files already saved.
 */
#include "settings/settings_store.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ini/ini_file.h"
#include "tests/settings/settings_fixture.h"
#include "settings/canvas_rule.h"

namespace tavrin::settings {
namespace {

using testing::SettingsFolder;

using Switches = std::array<bool, kSwitchCount>;
// Switches not listed stay false, so comparing the whole array also catches a switch that is
// wrongly on.
Switches On(std::initializer_list<int> which) {
  Switches s{};
  for (int w : which) s[size_t(w)] = true;
  return s;
}
// What a load must switch on when a file exists but its switch entries are absent or do not hold
// together: a bare section, a file without the section, or a hand-edited value.
const Switches kFallback =
    On({kSetting, kConsole, kDraw, kI2CBootloader, kCapViewV2, kSend, kReceive, kLines, kRate});

TEST_F(SettingsFolder, NoFileKeepsTheFormDefaults) {
  SettingsStore store = Store();
  // The size passed to Load ends up in the canvas edits as text, 1280 and 1024, when there is no
  // file to read them from. The false result means only that no file was found; the values are
  // still usable.
  EXPECT_FALSE(store.Load({1280, 1024}));
  const SettingsValues& v = store.Values();
  EXPECT_EQ(v.switches, On({kSetting, kConsole, kDraw, kLines}));
  EXPECT_EQ(v.sampleRate, 0);
  EXPECT_EQ(v.bridgeClock, 1);
  EXPECT_EQ(v.readCmdStableTime, "10");
  EXPECT_EQ(v.canvasSizeSelect, 0);
  EXPECT_EQ(v.canvasH, "1280");
  EXPECT_EQ(v.canvasV, "1024");
  EXPECT_EQ(v.vdd, kNoSelection);
  EXPECT_EQ(v.penSize, kNoSelection);
  EXPECT_EQ(v.i2cAddress, "0x82");
  EXPECT_FALSE(std::filesystem::exists(File()));  // loading never writes
}

// A missing key and a missing file have different defaults. Here vdd is 0 and penSize 3, where the
// test above expects kNoSelection for both, and canvasSizeSelect is 1 instead of 0.
TEST_F(SettingsFolder, OnlyTheSectionLineGivesKeyDefaultsAndTheFallbackSet) {
  WriteFile("[SETTING]\r\n");
  SettingsStore store = Store();
  EXPECT_TRUE(store.Load());
  const SettingsValues& v = store.Values();
  EXPECT_TRUE(v.showUpdate);
  EXPECT_FALSE(v.showUpdateVisible);
  EXPECT_EQ(v.isp, "ISP");
  EXPECT_EQ(v.vdd, 0);
  EXPECT_EQ(v.canvasSizeSelect, 1);
  EXPECT_EQ(v.penSize, 3);
  EXPECT_EQ(v.regressionRadius, 4);
  EXPECT_EQ(v.resolutionX, "800");
  EXPECT_EQ(v.resolutionY, "600");
  EXPECT_EQ(v.channelX, "32");
  EXPECT_EQ(v.switches, kFallback);
  EXPECT_EQ(v.hexFilePath, "");
  EXPECT_EQ(FileText(), "[SETTING]\r\n");
}

TEST_F(SettingsFolder, ConversionsOfStoredValues) {
  WriteFile(
      "[SETTING]\nResolution_X=abc\nResolution_Y=0800\nChannelNum_X= 40x\n"
      "Canvas_Inverse_X=01\nCanvas_Inverse_Y=1\nVDD=7\nI2C_Address=0xA0\n");
  SettingsStore store = Store();
  store.Load();
  const SettingsValues& v = store.Values();
  // Numbers are read from the front of the text and written back plainly: abc has no digits and
  // gives 0, 0800 loses its leading zero, and 40x after a blank keeps 40.
  EXPECT_EQ(v.resolutionX, "0");
  EXPECT_EQ(v.resolutionY, "800");
  EXPECT_EQ(v.channelX, "40");
  // The flag compares text rather than a number: 01 is false although it equals 1 numerically.
  EXPECT_FALSE(v.inverseX);
  EXPECT_TRUE(v.inverseY);
  EXPECT_EQ(v.vdd, kNoSelection);  // beyond the list
  EXPECT_EQ(v.i2cAddress, "0xA0");
}

TEST_F(SettingsFolder, SwitchesRoundTripAndAHandEditTurnsOnTheFallback) {
  SettingsStore store = Store();
  store.Load();
  store.Values().switches = On({kConsole, kCdcValue, kBalls, kCdcFull});
  ASSERT_TRUE(store.Save().ok);
  SettingsStore again = Store();
  again.Load();
  EXPECT_EQ(again.Values().switches, On({kConsole, kCdcValue, kBalls, kCdcFull}));
  EXPECT_TRUE(again.Values().showUpdateVisible);
  // Stored switch values are masked ordinals, not "1".
  IniFile ini(File());
  EXPECT_NE(ini.ReadString("SETTING", "Console", ""), "1");
  // A switch that is off has no key at all, so the reader hands back its own default.
  EXPECT_EQ(ini.ReadString("SETTING", "Setting", "absent"), "absent");

  // Only this one value changes; the stored count still says four. A bare 1 is not the masked
  // ordinal expected for Console, which is enough to bring in the fallback set.
  ASSERT_TRUE(ini.WriteString("SETTING", "Console", "1"));
  SettingsStore edited = Store();
  edited.Load();
  // Of the four switches saved above, kCdcValue and kBalls are outside the fallback set and must
  // be off again, Console is part of it, and kCdcFull alone survives from the file.
  Switches expected = kFallback;
  expected[kCdcFull] = true;  // kept as read
  EXPECT_EQ(edited.Values().switches, expected);
  EXPECT_FALSE(edited.Values().showUpdateVisible);
}

TEST_F(SettingsFolder, ClearingEverySwitchLeavesOnlyTheDrawingStyle) {
  SettingsStore store = Store();
  store.Load();
  store.Values().switches = On({kLines});  // the radio group always keeps one style
  ASSERT_TRUE(store.Save().ok);
  IniFile ini(File());
  // Code holds the number of switches that are on, combined with a mask by exclusive or. One
  // switch is on here, so the count is 1. This count lets the next load tell a deliberately small
  // set from a damaged one.
  EXPECT_EQ(ini.ReadString("SETTING", "Code", ""), std::to_string(1 ^ kCountMask));
  SettingsStore next = Store();
  next.Load();
  EXPECT_EQ(next.Values().switches, On({kLines}));
  EXPECT_FALSE(next.Values().switches[kSetting]);
}

TEST_F(SettingsFolder, BootloaderSectionFollowsItsSwitch) {
  WriteFile("[I2C_BL]\nHexFile_Directory=/fw/a.hex\nOnline_Programming=1\n");
  SettingsStore store = Store();
  // The file has no SETTING section, so the switches come from the fallback set, and that set
  // includes kI2CBootloader. Without it the two values below would not be expected.
  store.Load();  // fallback set: I2C Bootloader on
  EXPECT_EQ(store.Values().hexFilePath, "/fw/a.hex");
  EXPECT_TRUE(store.Values().onlineProgramming);
  store.Values().switches[kI2CBootloader] = false;
  ASSERT_TRUE(store.Save().ok);
  // Switching the feature off must remove the section with its keys, not just leave them unread.
  EXPECT_EQ(FileText().find("I2C_BL"), std::string::npos);
  EXPECT_EQ(FileText().find("Online_Programming"), std::string::npos);
}

TEST_F(SettingsFolder, SaveKeepsForeignKeysAndRefreshesAByteIdenticalCopy) {
  const std::string foreign =
      "[SETTING]\r\nRecord&Play=1\r\nTVRC1_Special_Function=1\r\nTVRC1_SF_Mutual_CMD=0x2A\r\n"
      "InterfaceSelect=1\r\n\r\n[My Notes]\r\nwho = me ; hand-written\r\n";
  WriteFile(foreign);
  SettingsStore store = Store();
  store.Load();
  ASSERT_TRUE(store.Save().ok);
  const std::string saved = FileText();
  // Each line is searched for with its CR LF, and the note with its blanks and semicolon, so a
  // save that reformatted or reordered such a pair would fail.
  for (const char* line :
       {"Record&Play=1\r\n", "TVRC1_Special_Function=1\r\n", "TVRC1_SF_Mutual_CMD=0x2A\r\n",
        "InterfaceSelect=1\r\n", "[My Notes]\r\nwho = me ; hand-written\r\n"}) {
    EXPECT_NE(saved.find(line), std::string::npos) << line;
  }
  EXPECT_EQ(ReadWholeFile(Copy()), saved);

  // Main_Path is recorded with its trailing separator, and the copy follows.
  ASSERT_TRUE(store.RecordMainPath("/opt/tavrin").ok);
  EXPECT_EQ(IniFile(File()).ReadString("Main_Path", "Path", ""), "/opt/tavrin/");
  EXPECT_EQ(ReadWholeFile(Copy()), FileText());
}

// The copy for CapView V2 is never written through a link placed at its name (a same-user
// program could aim it at any file of the user's): the copy replaces the link.
TEST_F(SettingsFolder, TheCopyIsNeverWrittenThroughALink) {
  std::filesystem::permissions(root_ / "tmp", std::filesystem::perms::owner_all);
  const auto aimed = root_ / "aimed";
  { std::ofstream(aimed) << "keep"; }
  std::filesystem::create_symlink(aimed, Copy());
  SettingsStore store = Store();
  // Recording the path needs no Load before it, and it creates both the settings file and the
  // copy.
  ASSERT_TRUE(store.RecordMainPath("/home/me/tavrin").ok);
  EXPECT_FALSE(std::filesystem::is_symlink(Copy()));
  EXPECT_EQ(ReadWholeFile(Copy()), FileText());
  EXPECT_EQ(ReadWholeFile(aimed), "keep");
}

TEST_F(SettingsFolder, ColoursReadStrictlyAndWriteAsOneKey) {
  SettingsStore store = Store();
  std::string error;
  EXPECT_EQ(store.ReadColor(kStartColor, &error), 0xFFFFFF);  // defaults without a file
  EXPECT_EQ(store.ReadColor(kEndColor, &error), 0xFF00FF);
  ASSERT_TRUE(store.WriteKey(kSectionColor, kStartColor, "255").ok);
  // WriteKey stores the text unchecked; only ReadColor judges it. That is why this write succeeds
  // and the read below comes back empty with a message.
  ASSERT_TRUE(store.WriteKey(kSectionColor, kEndColor, "red").ok);
  EXPECT_EQ(store.ReadColor(kStartColor, &error), 255);
  EXPECT_FALSE(store.ReadColor(kEndColor, &error));
  EXPECT_EQ(error, "'red' is not a valid integer value");
  EXPECT_EQ(FileText(), "[COLOR_SETTING]\nStart_Color=255\nEnd_Color=red\n");
}

TEST_F(SettingsFolder, FullSaveWritesEveryKeyInTableOrder) {
  SettingsStore store = Store();
  store.Load({800, 600});
  ASSERT_TRUE(store.Save().ok);
  EXPECT_EQ(FileText(),
            "[SETTING]\nShowUpdate=0\nISP=ISP\nISPPC=ISPPC\nVDD=-1\nVDIO=-1\nI2C_Address=0x82\n"
            "I2C_Address2=0xBA\nBridge_SampleRate=0\nBridge_INT_Active_State=0\n"
            "ReadCMD_StableTime=10\nSet_Bridge_Clock=1\nCanvasSizeSelect=0\nCanvas_H=800\n"
            "Canvas_V=600\nCanvas_PenSize=-1\nCanvas_Linear_Regression_Radius=-1\n"
            "Canvas_Inverse_X=0\nCanvas_Inverse_Y=0\nResolution_X=4096\nResolution_Y=4096\n"
            "ChannelNum_X=32\nChannelNum_Y=32\nSetting=" +
                std::to_string(1 ^ kSwitchMask) + "\nConsole=" + std::to_string(2 ^ kSwitchMask) +
                "\nDraw=" + std::to_string(3 ^ kSwitchMask) +
                "\nLines=" + std::to_string(9 ^ kSwitchMask) +
                "\nCode=" + std::to_string(4 ^ kCountMask) + "\n");
}

// A refused save: the folder does not take files. Root ignores permission bits, so the save
// then runs in a child process that has given up root.
TEST_F(SettingsFolder, RefusedSaveReportsThePathAndLeavesTheFileIntact) {
  const std::string original = "[SETTING]\nISP=keep\n";
  WriteFile(original);
  ::chmod(File().c_str(), 0644);
  // Taking the owner's write permission from the folder stops new files from appearing in it,
  // while read and execute for everyone let the child, under another user id, still load the file.
  std::filesystem::permissions(
      root_ / "program",
      std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
          std::filesystem::perms::group_read | std::filesystem::perms::others_read |
          std::filesystem::perms::group_exec | std::filesystem::perms::others_exec);
  auto attempt = [this] {
    SettingsStore store = Store();
    store.Load();
    return store.Save();
  };
  WriteResult r;
  if (::geteuid() != 0) {
    r = attempt();
  } else {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The group must go first: once the user id is no longer root, setgid would be refused. Exit
      // code 3 is kept for this step so that the parent can tell it from a refused save.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
      WriteResult child = attempt();
      if (::write(fds[1], child.error.data(), child.error.size()) < 0) ::_exit(4);
      ::_exit(child.ok ? 0 : 1);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so a child that ends without writing yields end of
    // file here instead of a read that waits for ever.
    char buf[512];
    ssize_t n = ::read(fds[0], buf, sizeof(buf));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_NE(WEXITSTATUS(status), 3) << "could not drop root";
    r.ok = WEXITSTATUS(status) == 0;
    // A failed read returns -1; the clamp turns that into an empty text rather than a huge length.
    r.error.assign(buf, size_t(std::max<ssize_t>(n, 0)));
  }
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "Unable to write to " + File().string());
  EXPECT_EQ(FileText(), original);
  // The copy follows a successful write only, so a refused save must not leave one behind.
  EXPECT_FALSE(std::filesystem::exists(Copy()));
}

// Screen size is 1280 by 800. Item 0 takes it whole, item 1 halves it to 640 by 400, item 3 uses
// the edits, and items 4, 5 and 7 divide the resolution by 1, 2 and 8. The pitch is resolution /
// (channels + 1), cut to 8 bits: 4096 / 33 = 124, 800 / 33 = 24, 4096 / 256 = 16, and 801 / 1
// leaves 33.
TEST(CanvasRule, SizesPitchesAndErrors) {
  struct Case {
    int select;
    const char *resX, *resY, *chX;
    int32_t width, height;
    uint8_t pitchX;
    bool enabled;
  } cases[] = {
      {7, "4096", "4096", "32", 512, 512, 124, false},
      {4, "800", "600", "32", 800, 600, 24, false},
      {5, "801", "601", "0", 400, 300, uint8_t(801), false},  // pitch truncated to 8 bits
      {1, "4096", "4096", "32", 640, 400, 124, false},
      {3, "4096", "4096", "255", 111, 222, 16, true},
      {0, "4096", "4096", "256", 1280, 800, 0, false},  // 256 channels wrap to 0: pitch 4096 & 0xFF
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select);
    SettingsValues v = SettingsValues::BuiltIn();
    v.canvasSizeSelect = c.select;
    v.resolutionX = c.resX;
    v.resolutionY = c.resY;
    v.channelX = c.chX;
    // These edits count only for item 3. For the other items the rule must overwrite them, which
    // the comparison of v.canvasH with the expected width checks.
    v.canvasH = "111";
    v.canvasV = "222";
    CanvasOutcome out = ApplyCanvasRule(v, {1280, 800});
    ASSERT_TRUE(out.geometry) << out.error;
    EXPECT_EQ(out.geometry->canvasWidth, c.width);
    EXPECT_EQ(out.geometry->canvasHeight, c.height);
    EXPECT_EQ(v.canvasH, std::to_string(c.width));
    EXPECT_EQ(out.geometry->pitchX, c.pitchX);
    EXPECT_EQ(out.editsEnabled, c.enabled);
  }
  SettingsValues v = SettingsValues::BuiltIn();
  v.canvasSizeSelect = 1;
  v.channelY = "3x";
  CanvasOutcome out = ApplyCanvasRule(v, {1000, 1000});
  EXPECT_FALSE(out.geometry);
  EXPECT_EQ(out.error, "'3x' is not a valid integer value");
  EXPECT_EQ(v.canvasH, "500");  // the edits were updated before the error
}

TEST(SampleDelay, CodesByItem) {
  // Items 0 and 1 share code 0 and later codes skip numbers, so an item's index cannot stand in
  // for its code.
  const int codes[] = {0, 0, 1, 3, 4, 5, 7, 10, 13, 18};
  for (int i = 0; i < 10; ++i) EXPECT_EQ(SampleDelayCode(i), codes[i]);
  EXPECT_FALSE(SampleDelayCode(kNoSelection));
}

}  // namespace
}  // namespace tavrin::settings
