/*
 * Stores a number on a widget as a dynamic property, finds widgets by it, and uses that search to
 * put translated texts on labels and buttons.
 */
#include "app/ViewTags.h"

#include <QAbstractButton>
#include <QLabel>
#include <QVariant>

#include "platform/Texts.h"

namespace vigil {

namespace {
constexpr char kTagProperty[] = "vxTag";
}

void setViewTag(QWidget* w, int tag) {
  if (w != nullptr) w->setProperty(kTagProperty, tag);
}

QWidget* viewWithTag(QWidget* root, int tag) {
  if (root == nullptr) return nullptr;
  const QVariant own = root->property(kTagProperty);
  // An unset property converts to 0, so without the validity check an untagged widget would match
  // tag 0.
  if (own.isValid() && own.toInt() == tag) return root;
  for (QWidget* w : root->findChildren<QWidget*>()) {
    const QVariant v = w->property(kTagProperty);
    if (v.isValid() && v.toInt() == tag) return w;
  }
  return nullptr;
}

int applyTexts(QWidget* root, std::initializer_list<TagText> table) {
  int found = 0;
  for (const TagText& t : table) {
    QWidget* w = viewWithTag(root, t.tag);
    if (w == nullptr) continue;
    // Counted before the type check, so a tagged widget that is neither label nor button counts
    // too.
    ++found;
    const QString s = npc::platform::text(t.key);
    if (auto* label = qobject_cast<QLabel*>(w))
      label->setText(s);
    else if (auto* button = qobject_cast<QAbstractButton*>(w))
      button->setText(s);
  }
  return found;
}

}  // namespace vigil
