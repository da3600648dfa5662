#pragma once
// The splash form: logo, release version, notice and a one-second gauge; it decides
// team-member mode (the domain check, or F5 while it shows) and then hands over to the main
// window.

#include <QLabel>
#include <QProgressBar>
#include <QWidget>
#include <functional>

#include "link/team_member.h"
#include "platform/clock/event_loop.h"

namespace tavrin::touchbench {

class TfrmLogo final : public QWidget {
 public:
  TfrmLogo(EventLoop& loop, bool teamMember, QWidget* parent = nullptr);
  ~TfrmLogo() override;

  bool TeamMember() const { return teamMember_; }
  // Called when the gauge is full and the splash has hidden itself.
  std::function<void(bool teamMember)> handOver;

  void FormShow();
  void Timer1Timer();

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  void ShowMode();
  EventLoop& loop_;
  bool teamMember_;
  QLabel *info_, *version_, *notice_;
  QProgressBar* gauge_;
  TimerId timer_ = 0;
};

inline constexpr char kNotice[] =
    "Confidentiality Notice:\n   Any information of this tool is  \n  confidential and privileged.\n"
    "  Do not copy or pass it on without\n  the written consent of Tavrin.";

}  // namespace tavrin::touchbench
