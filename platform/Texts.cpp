/*
 * Turns the keys used by the windows into the English they show, through one constant hash table.
 * Both text() overloads end in the same lookup, which hands an unknown key back unchanged, so a
 * missing entry shows the key instead of failing. Keys match exactly: the misspellings and
 * punctuation in them are part of the key and must agree with what the callers pass.
 */
#include "platform/Texts.h"

#include <QHash>

namespace npc::platform {

namespace {
// The table is built on the first call, which C++ makes thread-safe, and is only read after that.
// Texts with a %d keep it in their English form, so the result can be formatted just like the key.
const QHash<QString, QString>& Table() {
  // Keys that are not English texts, or whose text reads better than the key.
  static const QHash<QString, QString> table = {
      // Fixed texts of the original program's interface, kept as keys.
      {QStringLiteral("修改失败:%d"), QStringLiteral("Modification failed:%d")},
      {QStringLiteral("添加成功"), QStringLiteral("Added")},
      {QStringLiteral("删除"), QStringLiteral("Delete")},
      {QStringLiteral("提示"), QStringLiteral("Note")},
      {QStringLiteral("确定"), QStringLiteral("OK")},
      {QStringLiteral("修改成功"), QStringLiteral("Modified")},
      {QStringLiteral("日志记录"), QStringLiteral("Logs")},
      {QStringLiteral("添加失败:%d"), QStringLiteral("Adding failed:%d")},
      {QStringLiteral("密码和确认密码不一致"),
       QStringLiteral("The new password and its confirmation differ")},
      // Device Manager tab.
      {QStringLiteral("Addd Failed"), QStringLiteral("Add Failed")},
      {QStringLiteral("Mofify the connection parameters"),
       QStringLiteral("Modify the connection parameters")},
      // Login and server windows.
      {QStringLiteral("UserName"), QStringLiteral("User name")},
      {QStringLiteral("Forgot Password"), QStringLiteral("Forgot password?")},
      // Start page.
      {QStringLiteral("display living play of network cameras and other functions they include"),
       QStringLiteral("Watch your cameras live and steer them")},
      {QStringLiteral("grouping management devices,include functions of add,delete,modify and "
                      "configure devices"),
       QStringLiteral("Add, group, change and configure your devices")},
      {QStringLiteral("search and play the remote record files of specifies device , include some "
                      "other operation functions related to playback"),
       QStringLiteral("Find and play the recordings kept on a device")},
      {QStringLiteral("add,delete,modify the user of client"),
       QStringLiteral("Add, delete and change the users of this client")},
      {QStringLiteral("set the common parameters of client"),
       QStringLiteral("Set the common options of this client")},
      {QStringLiteral("Privacy Info"),
       QStringLiteral("Your account name and a keyed hash of this machine's id are sent to the "
                      "account server when you sign in. Nothing else about this machine is sent.")},
  };
  return table;
}
}  // namespace

QString text(const QString& key) {
  const auto& t = Table();
  const auto it = t.constFind(key);
  // The result is not looked up again. "Delete" has no entry and comes back as "Delete".
  return it == t.constEnd() ? key : *it;
}

// Some keys are Chinese, so the bytes must be decoded as UTF-8 to match.
QString text(const char* key) { return text(QString::fromUtf8(key)); }

// False does not mean that text() has nothing to show, since it falls back to the key.
bool hasText(const QString& key) { return Table().contains(key); }

}  // namespace npc::platform
