// Messages to the user and modal dialogs, behind two seams that tests replace:
// the alert sink (what shows a message) and the dialog runner (what runs a
// dialog modally and gives its result code).
#pragma once

#include <QString>

#include <functional>
#include <memory>

class QDialog;
class QWidget;

namespace npc::platform {

// Runs a dialog modally and returns its result code (1 confirm, 0 cancel).
class DialogRunner {
 public:
  virtual ~DialogRunner() = default;
  virtual int run(QDialog& dialog) = 0;

  // The process-wide runner (the default runs the dialog's own event loop);
  // null restores the default.
  static DialogRunner& shared();
  static void setShared(std::shared_ptr<DialogRunner> runner);
};

// A runner for tests: hands each dialog to a script, which may fill it in and
// press its buttons, and returns the dialog's result afterwards.
class ScriptedDialogRunner final : public DialogRunner {
 public:
  using Script = std::function<void(QDialog&)>;
  explicit ScriptedDialogRunner(Script script) : _script(std::move(script)) {}
  int run(QDialog& dialog) override;
  int runs() const { return _runs; }

 private:
  Script _script;
  int _runs = 0;
};

// Shows one message with a title (on the main thread).
class AlertSink {
 public:
  virtual ~AlertSink() = default;
  virtual void show(const QString& title, const QString& message, bool warning) = 0;

  // The process-wide sink (the default builds a message box and runs it
  // through the shared dialog runner); null restores the default.
  static AlertSink& shared();
  static void setShared(std::shared_ptr<AlertSink> sink);
};

// The message box the default sink runs: the message as plain text (never
// read as markup), one "OK" button.
class MessageBoxAlertSink final : public AlertSink {
 public:
  void show(const QString& title, const QString& message, bool warning) override;
};

// Callable from any thread: the alert titled "Note" runs later on the main
// queue; the caller returns at once.
void showAlert(const QString& message);
// On the main thread: a warning with the message and one "OK" button.
void showAlertOnlyMessage(const QString& message);

}  // namespace npc::platform
