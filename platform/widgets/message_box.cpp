#include "message_box.h"

#include <QApplication>
#include <QTimer>
#include <QWidget>

namespace tavrin::widgets {

QWidget* BoxParent(QWidget* owner) {
  if (QWidget* modal = QApplication::activeModalWidget(); modal && modal->isVisible()) return modal;
  if (QWidget* active = QApplication::activeWindow(); active && active->isVisible()) return active;
  // Nothing of ours is active (another program is in front): a visible full-screen window of ours
  // would still cover the owner.
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible() && w->isFullScreen() && w != owner) return w;
  return owner ? owner->window() : nullptr;
}

QMessageBox::StandardButton ShowBox(QWidget* owner, QMessageBox::Icon icon, const QString& caption,
                                    const QString& text, QMessageBox::StandardButtons buttons,
                                    QMessageBox::StandardButton defaultButton) {
  QMessageBox box(icon, caption, text, buttons, BoxParent(owner));
  if (defaultButton != QMessageBox::NoButton) box.setDefaultButton(defaultButton);
  box.setWindowModality(Qt::ApplicationModal);
  QTimer::singleShot(0, &box, [&box] {
    box.raise();
    box.activateWindow();
  });
  return QMessageBox::StandardButton(box.exec());
}

}  // namespace tavrin::widgets
