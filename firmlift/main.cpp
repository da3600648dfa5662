// firmlift: the firmware upgrade program. Its command line chooses the run: silent (upgrade one
// product ID, report to the program that started it), dialog, or the usage text.

#include "platform/qtloop/c_numbers.h"
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "firmlift/command_line.h"
#include "firmlift/silent_run.h"
#include "link/override_file.h"
#include "platform/hid/hid_bus_factory.h"
#include "platform/i2c/i2c_adapter.h"
#include "platform/ipc/owner_records.h"
#include "platform/process/interrupts.h"
#include "sim/replay_bus.h"
#include "sim/scenario_bus.h"

#ifdef TAVRIN_FIRMLIFT_DIALOGS
#include <QApplication>
#include <QIcon>

#include "firmlift/dialog_run.h"
#include "firmlift/dialogs/update_dialog.h"
#endif

namespace {

using namespace tavrin;
using namespace tavrin::firmlift;

// Clearing the screen and the title only on a terminal, by escape sequences.
void PrepareConsole(const char* title) {
  // Output sent to a file or a pipe must stay free of escape bytes.
  if (!::isatty(STDOUT_FILENO)) return;
  std::cout << "\033[H\033[2J\033]0;" << title << "\007" << std::flush;
}

// Prints to the console and sends reports to the owner program. After the first failed send owner_
// is null, so later reports are dropped without a further message.
class ConsoleAndOwner final : public SilentOutput {
 public:
  explicit ConsoleAndOwner(std::unique_ptr<ipc::RecordSender> owner) : owner_(std::move(owner)) {}
  void Print(const std::string& text) override { std::cout << text << std::flush; }
  void Report(uint32_t kind, const std::string& text) override {
    // A receiver that stopped answering is gone; the run goes on without it, and says so.
    if (owner_ && !owner_->Send(kind, text)) {
      owner_.reset();
      std::cerr << "firmlift: the owner program stopped taking records; the run goes on without it\n";
    }
  }

 private:
  std::unique_ptr<ipc::RecordSender> owner_;
};

// Reads a hexadecimal argument as one byte. A missing, malformed or too large one gives 0: "4A" is
// 0x4A, while "4AZ" leaves a character unread and "1FF" exceeds 0xFF.
uint8_t HexByte(const std::vector<std::string>& args, size_t i) {
  if (i >= args.size()) return 0;
  try {
    size_t used = 0;
    const unsigned long v = std::stoul(args[i], &used, 16);
    return used == args[i].size() && v <= 0xFF ? uint8_t(v) : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The simulated backends are registered before either kind of run chooses a bus.
  sim::RegisterScenarioBackend();
  sim::RegisterReplayBackend();
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << "firmlift " << TAVRIN_SUITE_VERSION << " (Tavrin Bench)" << std::endl;
    return 0;
  }
  const std::vector<std::string> args = ArgumentsFromVector(argc, argv);
  switch (ChooseRun(args)) {
    case RunKind::Usage:
      PrepareConsole(kUsageTitle);
      std::cout << kUsageText << std::flush;
      return ExitStatus(kExitNotRun);
    case RunKind::Dialog: {
#ifdef TAVRIN_FIRMLIFT_DIALOGS
      // Qt is shown only the program name, so it does not take the upgrade's own arguments for its
      // options. The count must outlive app, which keeps a reference to it.
      int qtArgc = 1;
      QApplication app(qtArgc, argv);
      tavrin::KeepPlainNumbers();
      app.setWindowIcon(QIcon::fromTheme("tavrin-firmlift"));
      const link::OverrideSettings o = link::LoadOverrideSettings();
      DialogSetup setup;
      setup.hexPath = args[0].substr(0, 255);
      // makeBus stays empty, so the dialog's worker chooses the bus itself with ChooseHidBus.
      setup.values = {uint16_t(o.vid), uint8_t(o.reportId), o.resultWriteIntoFlash};
      setup.statusFile = FwStatusFile();
      UpdateDialog dialog(setup);
      dialog.show();
      // Returns when the last window has closed. The dialog refuses to close during a run, so the
      // run is over by then.
      app.exec();
#else
      std::cerr << "firmlift: this build has no dialogs\n";
#endif
      // The exit status is the same however the dialog run ended.
      return ExitStatus(kExitNotRun);
    }
    case RunKind::Silent:
      break;
  }
  SilentArguments silent;
  silent.hexFile = args[0];
  silent.owner = args[2];
  try {
    size_t used = 0;
    const unsigned long pid = std::stoul(args[1], &used, 16);
    // Accepted only if the whole argument was read as hexadecimal and fits 16 bits; otherwise the
    // product ID is 0.
    silent.productId = used == args[1].size() && pid <= 0xFFFF ? uint16_t(pid) : 0;
  } catch (const std::exception&) {
    silent.productId = 0;
  }
  auto choice = ChooseHidBus(std::nullopt);
  if (!choice.bus) {
    std::cerr << "firmlift: " << choice.error << "\n";
    return ExitStatus(kExitNoDevice);
  }
  // Bus, loop and context are created in this order because each takes the one before, and they
  // are destroyed in reverse.
  auto loop = MakeLoopFor(*choice.bus);
  const link::OverrideSettings o = link::LoadOverrideSettings();
  std::string error;
  UpgradeContext context(*choice.bus, *loop,
                         {uint16_t(o.vid), uint8_t(o.reportId), o.resultWriteIntoFlash},
                         ChooseI2cAdapter(&error));
  // An adapter error is reported but does not stop the run.
  if (!error.empty()) std::cerr << "firmlift: " << error << "\n";
  // The fourth and fifth arguments may be left out; the addresses are then 0.
  context.i2cAddress1 = HexByte(args, 3);
  context.i2cAddress2 = HexByte(args, 4);
  ConsoleAndOwner out(ipc::RecordSender::Connect(silent.owner));
  PrepareConsole("Tavrin Firmware Upgrade Tool");
  // Installed before the run starts, so that an interrupt during it can be looked up afterwards.
  interrupts::Install("firmlift");
  const int code = RunSilent(context, silent, out);
  if (interrupts::Requested()) {
    std::cerr << "firmlift: interrupted; the run was finished first (result " << code << ")" << std::endl;
    // An interrupt that came only from the parent process leaves the run's own result as the exit
    // status; otherwise kExitInterrupted replaces it.
    if (!interrupts::OnlyFromParent()) return kExitInterrupted;
  }
  return ExitStatus(code);
}
