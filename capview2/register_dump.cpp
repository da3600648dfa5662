/*
 * Steps a connected controller through three states and reads the same table of registers in each,
 * one text line per register, into three boxes. RunRegisterDump clears what an earlier run left in
 * the session and hands over to a one-shot Dump object, whose Steps sends the set-up reports and
 * calls Box after each stage. A failed set-up step ends the dump, while a failed register read
 * only costs its own line. Saving is separate: SaveDump renders each box as RTF and writes one
 * file per stage.
 */
#include "capview2/register_dump.h"

#include <cstdio>

#include "platform/fs/atomic_file.h"
#include "platform/hid/maker_ids.h"

namespace tavrin::capview2 {

const std::vector<RegisterBlock>& RegisterBlocks() {
  // Built once, on the first call. Both ends of a range are read, and Box prints the blocks in
  // this order.
  static const std::vector<RegisterBlock> kBlocks = {
      {"SYS_CU", {{0x40000, 0x4002C}, {0x40040, 0x40048}, {0x40080, 0x40098}}},
      {"MTP_CU", {{0x41000, 0x41038}}},
      {"ANA_CU", {{0x42000, 0x42068}}},
      {"T1_CU", {{0x50000, 0x5001C}}},
      {"T0_CU", {{0x51000, 0x5101C}}},
      {"WDT_CU", {{0x52000, 0x52020}}},
      {"I2C_CU", {{0x60000, 0x600BC}}},
      {"UART_CU", {{0x61000, 0x61010}}},
      {"EXTPIN_CU", {{0x70000, 0x7001C}}},
      {"IO_CU", {{0x71000, 0x71028}, {0x71040, 0x71068}, {0x71080, 0x71084}}},
      {"BUFF_CU",
       {{0x72000, 0x72048}, {0x72080, 0x72088}, {0x720C0, 0x720C8}, {0x72100, 0x72108}, {0x72140, 0x72148},
        {0x72180, 0x72188}, {0x72200, 0x72218}, {0x72240, 0x72248}}},
      {"CDC_CU",
       {{0x80000, 0x80058}, {0x80080, 0x800A8}, {0x800C0, 0x800E8}, {0x80100, 0x8011C}, {0x80140, 0x801F4},
        {0x80200, 0x803F4}}},
  };
  return kBlocks;
}

int RegistersPerStage() {
  int n = 0;
  // Both ends count, hence the + 1: {0x40000, 0x4002C} gives 0x2C / 4 + 1 = 12 registers.
  for (const auto& b : RegisterBlocks())
    for (auto [from, to] : b.ranges) n += int((to - from) / 4 + 1);
  return n;
}

namespace {

class Dump {
 public:
  // The choice and the callback are held by reference, so they must outlive Run.
  Dump(CdcSession& s, const AcquisitionChoice& c, const std::function<void(int, const DumpLine&)>& line,
       const std::atomic<bool>* stop)
      : s_(s), choice_(c), line_(line), stop_(stop) {}

  // Meant for one call per object: firstFailure_ is not reset, and result_ points at this call's
  // local result.
  DumpResult Run() {
    DumpResult r;
    result_ = &r;
    const bool ok = Steps();
    // Registers that did not answer were left out; the first failure is what the dump ends with.
    if (ok) s_.StopSequence();
    // When Steps failed, the code and message are taken before StopSequence runs, so the closing
    // traffic cannot replace the reason. The first failed read outranks whatever the session
    // reports at the end.
    const uint8_t code = firstFailure_ ? firstFailure_ : s_.ErrorCode();
    r.interrupted = Stopped();
    // A dump that reached its end is still not ok if one read failed. The stop flag is read again
    // here, so a stop raised after the last register also counts as interrupted, and that text
    // goes before an error text.
    r.ok = ok && code == err::kNone && !r.interrupted;
    r.message = r.ok ? kReadDataFinish : r.interrupted ? "interrupted" : ErrorText(code, s_.BridgeVersion());
    if (!ok) s_.StopSequence();
    return r;
  }

 private:
  bool Send(std::initializer_list<uint8_t> bytes, int waitMs) {
    s_.Put(bytes);
    return s_.SendReport(waitMs);
  }
  // Acknowledged through the bridge; on USB a plain send.
  bool Acked(std::initializer_list<uint8_t> bytes) {
    s_.Put(bytes);
    return s_.Usb() ? s_.SendReport(8) : s_.AcknowledgedSend();
  }
  void Add(int box, DumpLine l) {
    // The callback sees the line first, because the next statement moves it into the box.
    if (line_) line_(box, l);
    result_->boxes[size_t(box)].push_back(std::move(l));
  }
  bool Stopped() const { return stop_ && stop_->load(); }
  // Returns false only for a stop request; lines read before it stay in the box.
  bool Box(int box) {
    for (const RegisterBlock& b : RegisterBlocks()) {
      Add(box, {b.name, true});
      for (auto [from, to] : b.ranges)
        for (uint32_t a = from; a <= to; a += 4) {
          if (Stopped()) return false;
          // The address goes out low byte first, in three bytes: 0x4002C becomes 2C 00 04.
          s_.Put({0xA3, 0x04, 0x04, 0x25, uint8_t(a), uint8_t(a >> 8), uint8_t(a >> 16)});
          const auto r = s_.RequestAndWait();
          if (!r) {
            // Leave this register out and go on. The fault and the error are cleared after the
            // first code is saved, so that the next read starts without them.
            ++result_->failedReads;
            if (!firstFailure_) firstFailure_ = s_.ErrorCode();
            s_.ClearLinkFault();
            s_.ClearError();
            continue;
          }
          // The value is in reply bytes 4 to 7, low byte first: 78 56 34 12 gives 0x12345678. The
          // casts keep the shift by 24 out of signed int.
          const uint32_t v = uint32_t((*r)[4]) | uint32_t((*r)[5]) << 8 | uint32_t((*r)[6]) << 16 | uint32_t((*r)[7]) << 24;
          char text[32];
          std::snprintf(text, sizeof text, "0x%08X,0x%08X", a, v);
          Add(box, {text, false});
        }
    }
    return true;
  }
  // [A7 code m X Y 00 k 00 o 00 b e m v] as the bridge capture sets it up.
  void CaptureReport(uint8_t code) {
    const PANEL_INFORMATION& info = s_.Info();
    const bool micro = choice_.sensingItem == 0;
    // Sensing item 0 takes its mode from the data format (9, 10 or 4), the other items from the
    // drive choice (2 or 3).
    const uint8_t m = micro ? uint8_t(choice_.dataFormatItem == 0 ? 9 : choice_.dataFormatItem == 1 ? 10 : 4)
                            : uint8_t(choice_.singleDrive ? 2 : 3);
    const bool marks = !micro;
    // Only queues the bytes; the caller picks how they go out, through CaptureSetUp in stage 2 and
    // SendReport in stage 3.
    s_.Put({0xA7, code, m, info.xChannels, info.yChannels, 0x00, info.KernelId, 0x00,
            uint8_t(marks && choice_.rxOvlp), 0x00, uint8_t(marks && choice_.baseLineCali),
            uint8_t(choice_.sensingItem == 1 ? 15 : 0), uint8_t(marks && choice_.mmf), info.driveByte});
  }
  // Stops at the first step that fails, which leaves the boxes of later stages empty.
  bool Steps() {
    const PANEL_INFORMATION& info = s_.Info();
    if (!Send({0xA1, 0x05, 0x00, 0x00, 0x00}, 5) || !s_.StartupSequence()) return false;
    if ((info.IcFamily == 8 || info.IcFamily == 9) && !s_.BusyWait()) return false;
    if (!Send({0xA3, 0x02, 0x00, 0xF2, 0x01}, 500)) return false;
    // Stage 1: register access.
    if (!Acked({0xA3, 0x04, 0x00, 0x25, kIceEntry[0], kIceEntry[1], kIceEntry[2]})) return false;
    s_.Loop().PumpWait(10);
    if (!Acked({0xA3, 0x04, 0x00, 0x25, 0x20, 0x00, 0x04})) return false;
    s_.Loop().PumpWait(10);
    s_.Put({0xA3, 0x04, 0x01, 0x25, 0x9B, 0x00, 0x04});
    // The reply's content is not used, but it has to arrive: unlike in Box, no answer here ends
    // the dump.
    if (!s_.RequestAndWait()) return false;
    s_.Loop().PumpWait(10);
    if (!Box(0)) return false;
    // Stage 2: after the capture set-up.
    if (!Send({0xA1, 0x05, 0x00, 0x00, 0x00}, 5) || !s_.StartupSequence()) return false;
    s_.Loop().PumpWait(500);
    if (!s_.BusyWait() || !Acked({0xA3, 0x02, 0x00, 0xF2, 0x01})) return false;
    if (!Send({0xA7, 0x00, 0x00, 0x00, 0x00}, 8)) return false;
    s_.Loop().PumpWait(10);
    CaptureReport(0xF3);
    if (!s_.CaptureSetUp()) return false;
    if (!Box(1)) return false;
    // Stage 3: after a capture.
    CaptureReport(choice_.sensingItem == 0 ? 0xE0 : 0xE2);
    if (!s_.SendReport(2000)) return false;
    if (!Box(2)) return false;
    return true;
  }

  CdcSession& s_;
  const AcquisitionChoice& choice_;
  const std::function<void(int, const DumpLine&)>& line_;
  const std::atomic<bool>* stop_;
  DumpResult* result_ = nullptr;
  uint8_t firstFailure_ = err::kNone;
};

std::string RtfEscape(const std::string& t) {
  std::string out;
  for (char c : t) {
    // These three characters are RTF syntax; "a{b" becomes "a\{b".
    if (c == '\\' || c == '{' || c == '}') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

DumpResult RunRegisterDump(CdcSession& session, const AcquisitionChoice& choice,
                           const std::function<void(int, const DumpLine&)>& line,
                           const std::atomic<bool>* stop) {
  // A leftover error code would otherwise make a dump without failures end as not ok.
  session.ClearError();
  session.ClearLinkFault();
  session.StopRequested = false;
  return Dump(session, choice, line, stop).Run();
}

std::string RtfDocument(const DumpBox& box) {
  // \fs counts half points, so 20 is 10 pt.
  std::string out = "{\\rtf1\\ansi\\deff0{\\fonttbl{\\f0\\fmodern Monospac821 BT;}}\r\n\\f0\\fs20\r\n";
  for (const DumpLine& l : box) {
    // The blank after \b ends the control word and is not printed.
    if (l.bold) out += "\\b " + RtfEscape(l.text) + "\\b0\\par\r\n";
    else out += RtfEscape(l.text) + "\\par\r\n";
  }
  out += "}\r\n";
  return out;
}

std::vector<std::filesystem::path> DumpFiles(const std::filesystem::path& folder, const std::string& name) {
  return {folder / ("[Stage_1]" + name), folder / ("[Stage_2]" + name), folder / ("[Stage_3]" + name)};
}

std::optional<std::string> SaveDump(const std::filesystem::path& folder, const std::string& name,
                                    const std::array<DumpBox, 3>& boxes, bool overwrite) {
  const auto files = DumpFiles(folder, name);
  std::error_code ec;
  // All three names are checked before the first write, so a clash on the third file leaves the
  // first two unwritten.
  if (!overwrite)
    for (const auto& f : files)
      if (std::filesystem::exists(f, ec)) return f.string() + " exists";
  for (size_t i = 0; i < files.size(); ++i) {
    std::string why;
    // Files written before the failing one stay on disk.
    if (!WriteFileAtomically(files[i], RtfDocument(boxes[i]), &why)) return "cannot write " + why;
  }
  return std::nullopt;
}

}  // namespace tavrin::capview2
