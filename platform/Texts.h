// The interface texts: every text a window shows is looked up by its key in
// one table of English texts. A key with no entry shows as itself, so a key
// that is already English needs no entry.
#pragma once

#include <QString>

namespace npc::platform {

// The text of a key (UTF-8).
QString text(const char* key);
QString text(const QString& key);
// True when the table holds the key.
bool hasText(const QString& key);

}  // namespace npc::platform
