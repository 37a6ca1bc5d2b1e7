/*
 * Counts overlapping calls so that only the first start and the last stop change how the bar
 * looks.
 */
#include "app/BusyIndicator.h"

#include <QPointer>

#include "app/BackgroundCall.h"

namespace vigil {

BusyIndicator::BusyIndicator(QWidget* parent) : QProgressBar(parent) {
  setObjectName(QStringLiteral("searchingIndicator"));
  styleBusyIndicator(this);
}

void BusyIndicator::startAnimation() {
  if (++_pending == 1) setBusy(this, true);
}

void BusyIndicator::stopAnimation() {
  // A stop without a start is ignored, which keeps the count from going below zero.
  if (_pending == 0) return;
  if (--_pending == 0) setBusy(this, false);
}

void BusyIndicator::run(QObject* owner, BusyIndicator* busy, std::function<int()> work,
                        std::function<void(int)> done) {
  if (busy != nullptr) busy->startAnimation();
  // The view may delete the indicator before the answer comes.
  QPointer<BusyIndicator> indicator(busy);
  runServerCall(owner, std::move(work), [indicator, done = std::move(done)](int r) {
    if (indicator) indicator->stopAnimation();
    if (done) done(r);
  });
}

}  // namespace vigil
