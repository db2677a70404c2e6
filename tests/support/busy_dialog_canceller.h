#pragma once
// Presses "Cancel" in the loader busy dialog whenever it shows, and "Abandon" when the dialog
// offers that (a script that does not stop). A timer looks for it every 10 ms; the timer runs
// inside the event loop that waits for the loader, so a test simply calls the code that runs the
// loader while a canceller exists.

#include <QApplication>
#include <QProgressDialog>
#include <QPushButton>
#include <QStringList>
#include <QTimer>

namespace testutil {

class BusyDialogCanceller {
 public:
  /// What the dialog looked like each time it was cancelled.
  struct Seen {
    QString title;
    QString label;
    int minimum = -1;
    int maximum = -1;
    Qt::WindowModality modality = Qt::NonModal;
    QString button;  // the button pressed
  };

  BusyDialogCanceller() {
    timer_.setInterval(10);
    QObject::connect(&timer_, &QTimer::timeout, [this] { poll(); });
    timer_.start();
  }

  std::vector<Seen> seen;

 private:
  void poll() {
    auto* dialog = qobject_cast<QProgressDialog*>(QApplication::activeModalWidget());
    if (!dialog || !dialog->isVisible()) return;
    for (QPushButton* button : dialog->findChildren<QPushButton*>()) {
      if ((button->text() != QLatin1String("Cancel") && button->text() != QLatin1String("Abandon")) ||
          !button->isVisible())
        continue;
      seen.push_back({dialog->windowTitle(), dialog->labelText(), dialog->minimum(),
                      dialog->maximum(), dialog->windowModality(), button->text()});
      button->click();
      return;
    }
  }

  QTimer timer_;
};

}  // namespace testutil
