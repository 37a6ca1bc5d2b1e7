/*
 * Shows the privacy text in a read-only box in a window of its own: the constructor builds the
 * box, and windowDidLoad then finds it again by its tag and fills it.
 */
#include "app/PrivacyWindowController.h"

#include <QPlainTextEdit>
#include <QVBoxLayout>

#include "app/AppIcon.h"
#include "app/ViewTags.h"
#include "platform/Texts.h"

namespace vigil {

PrivacyWindowController::PrivacyWindowController(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName(QStringLiteral("PrivacyWindowController"));
  // Closing deletes the window, so it has to be made with new, and a plain pointer kept to it
  // dangles afterwards.
  setAttribute(Qt::WA_DeleteOnClose);
  setWindowIcon(appIcon());
  auto* root = new QVBoxLayout(this);
  root->setContentsMargins(16, 16, 16, 16);
  auto* body = new QPlainTextEdit(this);
  setViewTag(body, 1);
  body->setReadOnly(true);
  body->setFrameShape(QFrame::NoFrame);
  root->addWidget(body);
  resize(460, 320);
  windowDidLoad();
}

void PrivacyWindowController::windowDidLoad() {
  setWindowTitle(npc::platform::text("Privacy Policy"));
  if (auto* body = qobject_cast<QPlainTextEdit*>(viewWithTag(this, 1))) {
    body->setPlainText(npc::platform::text("Privacy Info"));
    QPalette pal = body->palette();
    pal.setColor(QPalette::Text, Qt::black);
    pal.setColor(QPalette::Base, Qt::white);
    body->setPalette(pal);
  }
}

}  // namespace vigil
