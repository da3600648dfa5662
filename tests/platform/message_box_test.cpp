#include "platform/widgets/message_box.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace tavrin::widgets {
namespace {

// A box about a window that a full-screen window of ours covers (the viewer's full-screen chart
// over it) opens above the cover, not behind it where nothing could reach it.
TEST(MessageBox, OpensAboveTheWindowInFront) {
  for (const bool fullScreen : {true, false}) {
    SCOPED_TRACE(fullScreen ? "full-screen cover" : "no cover");
    QWidget owner;
    owner.resize(400, 300);
    owner.show();
    QWidget cover;
    if (fullScreen) {
      cover.showFullScreen();
      cover.activateWindow();
    }
    QWidget* parent = nullptr;
    bool raised = false;
    QTimer::singleShot(20, [&] {
      QWidget* box = QApplication::activeModalWidget();
      ASSERT_NE(box, nullptr);
      parent = box->parentWidget();
      raised = box->isVisible();
      box->close();
    });
    ShowBox(&owner, QMessageBox::Critical, "Caption", "Text");
    EXPECT_TRUE(raised);
    EXPECT_EQ(parent, fullScreen ? &cover : &owner);
  }
}

}  // namespace
}  // namespace tavrin::widgets
