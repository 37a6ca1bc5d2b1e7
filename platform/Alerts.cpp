#include "platform/Alerts.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>

#include <mutex>

#include "platform/Dispatch.h"
#include "platform/Texts.h"

namespace npc::platform {

namespace {
class ExecDialogRunner final : public DialogRunner {
 public:
  int run(QDialog& dialog) override { return dialog.exec(); }
};

std::mutex g_mutex;
std::shared_ptr<DialogRunner> g_runner;
std::shared_ptr<AlertSink> g_sink;
}  // namespace

DialogRunner& DialogRunner::shared() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_runner) g_runner = std::make_shared<ExecDialogRunner>();
  return *g_runner;
}

void DialogRunner::setShared(std::shared_ptr<DialogRunner> runner) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_runner = std::move(runner);
}

int ScriptedDialogRunner::run(QDialog& dialog) {
  ++_runs;
  // A script that neither accepts nor rejects leaves the dialog cancelled.
  dialog.setResult(QDialog::Rejected);
  if (_script) _script(dialog);
  return dialog.result();
}

AlertSink& AlertSink::shared() {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (!g_sink) g_sink = std::make_shared<MessageBoxAlertSink>();
  return *g_sink;
}

void AlertSink::setShared(std::shared_ptr<AlertSink> sink) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_sink = std::move(sink);
}

void MessageBoxAlertSink::show(const QString& title, const QString& message, bool warning) {
  QMessageBox box(QApplication::activeWindow());
  box.setWindowModality(Qt::ApplicationModal);
  // Room for a sentence on one or two lines rather than a narrow column.
  box.setStyleSheet(QStringLiteral("QLabel#qt_msgbox_informativelabel { min-width: 300px; }"));
  box.setIcon(warning ? QMessageBox::Warning : QMessageBox::Information);
  box.setWindowTitle(title);
  box.setText(title);
  box.setInformativeText(message);
  box.setTextFormat(Qt::PlainText);
  // The box's text format does not reach its informative label: the message
  // comes from outside and must never be read as markup.
  if (auto* info = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel")))
    info->setTextFormat(Qt::PlainText);
  QPushButton* ok = box.addButton(text("OK"), QMessageBox::AcceptRole);
  box.setDefaultButton(ok);
  DialogRunner::shared().run(box);
}

void showAlert(const QString& message) {
  Dispatch::main([message] { AlertSink::shared().show(text("Note"), message, false); });
}

void showAlertOnlyMessage(const QString& message) {
  AlertSink::shared().show(text("Note"), message, true);
}

}  // namespace npc::platform
