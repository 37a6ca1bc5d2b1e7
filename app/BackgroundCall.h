// A server call from a window: the call runs on the global queue (it may
// wait for the server), its result comes back on the main thread, and only
// while the window that asked still exists. While it runs the window's busy
// indicator spins.
#pragma once

#include <QPointer>
#include <QProgressBar>

#include <functional>
#include <utility>

#include "platform/Dispatch.h"

namespace vigil {

// The look of a busy indicator: a thin bar, empty while idle.
inline void styleBusyIndicator(QProgressBar* bar) {
  bar->setRange(0, 1);
  bar->setValue(0);
  bar->setTextVisible(false);
  bar->setFixedHeight(4);
  bar->setStyleSheet(QStringLiteral(
      "QProgressBar { border: none; background: transparent; }"
      " QProgressBar::chunk { background: rgb(221, 28, 41); }"));
}

// A thin bar under a form that spins while a call runs.
inline QProgressBar* makeBusyIndicator(QWidget* parent) {
  auto* bar = new QProgressBar(parent);
  bar->setObjectName(QStringLiteral("busyIndicator"));
  styleBusyIndicator(bar);
  return bar;
}

inline void setBusy(QProgressBar* bar, bool busy) {
  bar->setRange(0, busy ? 0 : 1);
  bar->setValue(0);
}

inline bool isBusy(const QProgressBar* bar) { return bar->maximum() == 0; }

// work runs on the global queue and gives a code; done(code) runs on the
// main thread if owner is still there.
template <class Owner>
void runServerCall(Owner* owner, std::function<int()> work, std::function<void(int)> done) {
  QPointer<Owner> self(owner);
  npc::platform::Dispatch::global([self, work = std::move(work), done = std::move(done)] {
    const int code = work();
    npc::platform::Dispatch::main([self, done, code] {
      if (self) done(code);
    });
  });
}

}  // namespace vigil
