/*
 * Upgrades a single touch controller over USB and reports each step through a DialogPort.
 * RunDialogUpgrade drives one DialogRun, tells the port the result and then records it in the
 * status file. Run searches again after each mode change, because the kind of the entry found
 * shows which mode the controller is in. PortSink passes programming progress on to the same port.
 */
#include "firmlift/dialog_run.h"

#include <cstdio>
#include <cstdlib>

#include "firmlift/procedures.h"
#include "firmlift/texts.h"
#include "firmlift/search.h"
#include "platform/ini/ini_file.h"
#include "platform/paths/paths.h"

namespace tavrin::firmlift {

namespace {

class PortSink final : public UpgradeSink {
 public:
  explicit PortSink(DialogPort& port) : port_(port) {}
  void Progress(int percent) override {
    // The inner call turns 50 into "50 %"; passing that through %s keeps its percent sign from
    // being read as a format.
    port_.Log(Format("Complete %s\r\n", Format("%d %%", percent).c_str()));
    port_.Progress(percent);
  }
  // A text ending in a newline is logged as it is; others, a lone "\n" included, get a line end
  // added.
  void Line(const std::string& text) override { port_.Log(text.size() > 1 && text.back() == '\n' ? text : text + "\r\n"); }
  void Finished(bool ok) override {
    port_.Log(Format("Complete %s\r\n", ok ? "Success" : "Error"));
    if (ok) port_.Progress(100);
  }

 private:
  DialogPort& port_;
};

class DialogRun {
 public:
  DialogRun(UpgradeContext& ctx, std::string hex, DialogPort& port) : ctx_(ctx), hex_(std::move(hex)), port_(port) {}

  int Search() {
    port_.ShowSearch(true);
    const int n = SearchDevices(ctx_, {.progress = [&](int p) { port_.SearchProgress(p); },
                                       .cancelled = [&] { return port_.SearchCancelled(); }});
    // A cancelled search skips the completion notice, but the window is hidden and the count
    // returned either way.
    if (!port_.SearchCancelled()) port_.SearchComplete();
    port_.ShowSearch(false);
    return n;
  }

  bool Run() {
    port_.Progress(0);
    port_.Log("Search touch device...\r\n");
    int count = Search();
    if (count == 0) return Fail("[Error] No touch device !!!\r\n");
    if (count > 1) {
      port_.Log(Format("Found %d touch devices\r\n", count));
      return Fail("[Error] Only support one touch device to do firmware update !!!\r\n");
    }
    // A copy, so that later searches do not change it.
    DeviceEntry e = ctx_.entries[0];
    // e is replaced after the switch, so the old version must be put into the closing text now. A
    // controller that starts in its bootloader keeps the dashes.
    closing_ = "[Success] Update firmware complete !!!\r\n\r\nOld firmware version: -.-.-.-\r\n";
    if (e.kind == kUsbApplication) {
      closing_ = "[Success] Update firmware complete !!!\r\n\r\nOld firmware version: " + VersionText(e.firmware) + "\r\n";
      port_.Log("Firmware version: " + VersionText(e.firmware) + "\r\n");
    }
    if (hex_.empty()) hex_ = port_.AskHexFile();
    if (hex_.empty()) return Fail("[Error] Update procedure is canceled by user !!!\r\n");
    port_.Log("Load Hex file...\r\n");
    port_.Log("Parsing Hex file...\r\n");
    struct ToLog : hex::MessageSink {
      explicit ToLog(DialogPort& p) : p_(p) {}
      void Message(const std::string& m) override { p_.Log(m + "\r\n"); }
      DialogPort& p_;
    } toLog(port_);
    // A file that loads but holds no data is refused too. This comes before the mode switch, so a
    // bad file leaves a running application alone.
    if (!hex::LoadFirmLiftHex(hex_, image_, toLog, hex::MessageTarget::LogWindow) || !image_.HasData())
      return Fail("Parsing Hex file failed\r\n");
    port_.Log("Parsing Hex file successful\r\n");
    if (e.kind != kUsbApplication) {
      port_.Log("Touch device is in bootloader mode\r\n");
    } else {
      port_.Log("Touch device is in application mode\r\n");
      port_.Log("Change to bootloader mode...\r\n");
      bool switched;
      {
        // The transport has its own block so that it is destroyed before the searches below.
        Transport t(ctx_, e);
        switched = (e.protocol[0] == 2 && e.protocol[1] >= 3) ? SwitchToBootloaderUsb(t)
                   : e.reportId == 0 ? t.SendRaw({0xA5, 0xF1})
                                     : SwitchToBootloaderLegacyUsb(t);
      }
      if (!switched) {
        port_.Log("Change to bootloader mode failed\r\n");
        return Fail("[Error] Rerun this tool !!!\r\n");
      }
      port_.Log("Change to bootloader mode successful\r\n");
      port_.Log("Search touch device...\r\n");
      count = 0;
      // Up to 21 rounds of 500 ms, about 10.5 s of waiting besides the searches. The search after
      // a further 1000 ms replaces the count, so a controller that has gone again is reported as
      // missing.
      for (int i = 0; i < 21 && count == 0; ++i) {
        ctx_.PumpDelay(500);
        count = Search();
      }
      ctx_.PumpDelay(1000);
      count = Search();
      port_.Log(Format("Found %d touch devices\r\n", count));
      if (count == 0) return Fail("[Error] No touch device !!!\r\n");
    }
    e = ctx_.entries[0];
    if (e.kind != kUsbBootloader) return Fail("Change to bootloader mode failed!\r\n");
    port_.Log("Update firmware...\r\n");
    bool ok;
    {
      Transport t(ctx_, e);
      PortSink sink(port_);
      // e is now the bootloader's entry: a first number of 1 with a second of at least 4 selects
      // programming by regions, anything else the legacy way.
      ok = (e.protocol[0] == 1 && e.protocol[1] >= 4) ? ProgramRegionsUsb(t, image_, sink)
                                                      : ProgramLegacyUsb(t, image_, sink);
    }
    if (!ok) return Fail("[Error] Update firmware failed !!!\r\n");
    port_.Log("Update firmware success\r\n");
    port_.Log("Search touch device...\r\n");
    count = 0;
    // The rounds are longer here: 21 times 3000 ms is about 63 s. Again the later search gives the
    // count that matters.
    for (int i = 0; i < 21 && count == 0; ++i) {
      ctx_.PumpDelay(3000);
      count = Search();
    }
    ctx_.PumpDelay(3000);
    count = Search();
    port_.Log(Format("Found %d touch devices\r\n", count));
    if (count == 0) return Fail("[Error] No touch device !!!\r\n");
    if (ctx_.entries[0].kind != kUsbApplication) return Fail("Change to application mode failed!\r\n");
    newVersion_ = VersionText(ctx_.entries[0].firmware);
    port_.Log("New firmware version: " + newVersion_ + "\r\n");
    port_.Log("[Success] Update firmware complete !!!\r\n");
    return true;
  }

  bool Fail(const std::string& text) {
    port_.Log(text);
    return false;
  }

  const std::string& Closing() const { return closing_; }
  const std::string& NewVersion() const { return newVersion_; }

 private:
  UpgradeContext& ctx_;
  std::string hex_;
  DialogPort& port_;
  hex::FirmLiftImage image_;
  std::string closing_;
  std::string newVersion_;
};

}  // namespace

std::filesystem::path FwStatusFile() { return StateFolder() / "fw-status.ini"; }

bool RunDialogUpgrade(UpgradeContext& context, std::string hexPath, DialogPort& port,
                      const std::filesystem::path& statusFile) {
  DialogRun run(context, std::move(hexPath), port);
  const bool ok = run.Run();
  port.Finished(ok);
  std::error_code ec;
  // With ec the call does not throw; a folder that could not be created is not reported here.
  std::filesystem::create_directories(statusFile.parent_path(), ec);
  IniFile status(statusFile);
  if (ok) {
    status.WriteString("FWStatus", "Updated", "1");
    // NewVersion is set only at the end of a successful Run, so it is used only in this branch.
    port.Log(run.Closing() + "New firmware version: " + run.NewVersion() + "\r\n");
  } else {
    status.DeleteKey("FWStatus", "Updated");
    port.Log("[Error] Update firmware failed !!!\r\n");
  }
  context.PumpDelay(2000);
  return ok;
}

}  // namespace tavrin::firmlift
