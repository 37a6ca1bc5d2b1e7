#include "app/BusyIndicator.h"

#include <QPointer>

#include "platform/Dispatch.h"

namespace vigil {

BusyIndicator::BusyIndicator(QWidget* parent) : QProgressBar(parent) {
  setRange(0, 0);  // no end known: the bar runs back and forth
  setTextVisible(false);
  setMaximumHeight(12);
  setObjectName(QStringLiteral("searchingIndicator"));
  hide();
}

void BusyIndicator::startAnimation() {
  ++_pending;
  show();
}

void BusyIndicator::stopAnimation() {
  if (_pending > 0) --_pending;
  if (_pending == 0) hide();
}

void BusyIndicator::run(QObject* owner, BusyIndicator* busy, std::function<int()> work,
                        std::function<void(int)> done) {
  if (busy != nullptr) busy->startAnimation();
  QPointer<QObject> self(owner);
  QPointer<BusyIndicator> indicator(busy);
  npc::platform::Dispatch::global(
      [self, indicator, work = std::move(work), done = std::move(done)] {
        const int r = work ? work() : 0;
        npc::platform::Dispatch::main([self, indicator, done, r] {
          if (indicator) indicator->stopAnimation();
          if (self && done) done(r);
        });
      });
}

}  // namespace vigil
