#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

namespace tavrin::widgets {

// The window a box about `owner` belongs above: the modal dialog or window of ours in front (a
// full-screen chart, a maximised viewer) if there is one, else the owner's own window.
QWidget* BoxParent(QWidget* owner);

// A modal message box with that window as its parent, raised and activated once shown, so it never
// opens behind a maximised or full-screen window where nothing could reach it.
QMessageBox::StandardButton ShowBox(QWidget* owner, QMessageBox::Icon icon, const QString& caption,
                                    const QString& text,
                                    QMessageBox::StandardButtons buttons = QMessageBox::Ok,
                                    QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

}  // namespace tavrin::widgets
