// Controls without a field of their own are found by a number (their view
// tag) and given their texts from a table: tag -> text key. A tag no control
// carries is skipped.
#pragma once

#include <QWidget>

#include <initializer_list>

namespace vigil {

struct TagText {
  int tag;
  const char* key;
};

void setViewTag(QWidget* w, int tag);
// The first control under root (root itself included) with the tag, or null.
QWidget* viewWithTag(QWidget* root, int tag);
// Labels get the text as their text, buttons and check boxes as their title.
// Returns how many tags were found.
int applyTexts(QWidget* root, std::initializer_list<TagText> table);

}  // namespace vigil
