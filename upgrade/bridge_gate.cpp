// The bridge's firmware gate: its version asked, refused or upgraded, and the connection an action
// needs.

#include "upgrade/fw_upgrade.h"

#include "upgrade/fw_upgrade_detail.h"

namespace tavrin::upgrade {

bool FwUpgrade::QueryBridgeVersion() {
  ++bridgeVersionQueries;
  link_.SetBridgeVersion({0, 0, 0, 0});  // a device that does not answer has no version
  if (link_.LinkFault()) return true;
  bool sent = false;
  if (const auto in = AskBridge(0x02, 2000, &sent)) link_.SetBridgeVersion({(*in)[4], (*in)[5], (*in)[6], (*in)[7]});
  if (!sent) {
    view_.Box(text::kSendFailed, text::kCaptionHid, link::BoxIcon::Error);
    return false;
  }
  link_.PumpWait(10);
  return true;
}

void FwUpgrade::BridgeRefused() {
  failure = Failure::Refused;
  view_.DataLine(text::kBridgeNotMatch, TextColor::Red);
  view_.DataRepaint();
  view_.MemoRed();
  view_.Box(text::kBridgeUnsupported, text::kCaptionHid, link::BoxIcon::Error);
  session_.Disconnect();
}

// An accepted bridge goes straight to the flags at the end; a refused one can be upgraded only for
// OnlineProgramming. Each failure after the first connection leaves the session disconnected.
bool FwUpgrade::Connect(BridgeAction action) {
  failure = Failure::None;
  if (!session_.ConnectPlain()) {
    failure = Failure::NoDevice;
    return false;
  }
  if (!QueryBridgeVersion()) {
    session_.Disconnect();
    return false;
  }
  if (!BridgeAccepted(action, link_.ProductString, link_.BridgeVersion())) {
    if (action != BridgeAction::OnlineProgramming) {
      BridgeRefused();
      return false;
    }
    if (!link_.BridgeMode) {
      failure = Failure::Refused;
      view_.Box(text::kWrongInterface, text::kCaptionHid, link::BoxIcon::Error);
      session_.Disconnect();
      view_.CloseForm();
      return false;
    }
    view_.DataLine(text::kWaitBridgeUpgrade, TextColor::Red);
    view_.DataRepaint();
    std::string why;
    // An unset hook counts as a failed start. The default one does not report how the program
    // ended; the version asked again below decides whether the bridge is usable.
    if (!runBridgeUpgrade || !runBridgeUpgrade(&why)) {
      view_.DataLine(text::kUpgradeFileMissing, TextColor::Red);
      if (!why.empty()) view_.DataLine(why, TextColor::Red);
      view_.Box(text::kBridgeUnsupported, text::kCaptionHid, link::BoxIcon::Error);
      session_.Disconnect();
      return false;
    }
    session_.Disconnect();
    if (!session_.ConnectPlain()) return false;
    if (!link_.LinkFault() && !Interface(link::SetBridgeClock(settings_.Current().bridgeClock), 10)) {
      session_.Disconnect();
      return false;
    }
    if (!QueryBridgeVersion()) {
      session_.Disconnect();
      return false;
    }
    if (!UpgradedBridgeAccepted(link_.BridgeVersion())) {
      view_.Box(text::kBridgeUnsupported, text::kCaptionHid, link::BoxIcon::Error);
      session_.Disconnect();
      return false;
    }
  }
  // Reached only with an accepted bridge, so a refused one does not bring up the "Stop" caption.
  session_.Flags().BootloaderActive = true;
  view_.StopCaption();
  view_.FirmwareVersion("");
  return true;
}

}  // namespace tavrin::upgrade
