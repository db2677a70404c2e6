// zolvix: the host application. Opens the main window, loads the extensions of its
// extensions folder (bin/extensions beside the executable, or --extensions DIR) and shows
// each one in a tab.
//
//   zolvix [--extensions DIR] [--screenshot FILE [--delay MS]]
//
// --screenshot grabs the window into FILE after MS milliseconds (default 3000) and quits.

#include <QApplication>
#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QTimer>
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "zolvix/app/appContext.h"
#include "zolvix/app/hostWindow.h"
#include "zolvix/app/hugeMalloc.h"

namespace {
QPointer<zolvix::HostWindow> g_window;
QtMessageHandler g_previous = nullptr;

void forward_message(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (g_previous) g_previous(type, ctx, msg);
  if (!g_window) return;
  const char* level = "INFO";
  switch (type) {
    case QtDebugMsg: level = "DEBUG"; break;
    case QtInfoMsg: level = "INFO"; break;
    case QtWarningMsg: level = "WARNING"; break;
    case QtCriticalMsg: level = "ERROR"; break;
    case QtFatalMsg: level = "CRITICAL"; break;
  }
  g_window->append_log_line(QStringLiteral("%1 %2 %3: %4")
                                .arg(QTime::currentTime().toString(QStringLiteral("HH:mm:ss")),
                                     QString::fromLatin1(level),
                                     QString::fromLatin1(ctx.category ? ctx.category : "default"),
                                     msg));
}
}  // namespace

int main(int argc, char** argv) {
  // Before the window allocates: a restart, once, with malloc's large blocks in 2 MiB pages.
  zolvix::restart_with_huge_malloc(argv);
  // A write past the file size limit fails with EFBIG, which every writer reports, instead of
  // killing the process with the user's unsaved work and leaving its temporary file behind.
  std::signal(SIGXFSZ, SIG_IGN);
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("zolvix"));

  QCommandLineParser parser;
  parser.addHelpOption();
  QCommandLineOption extOpt(QStringLiteral("extensions"), QStringLiteral("Extensions folder."),
                            QStringLiteral("dir"),
                            QDir(QApplication::applicationDirPath()).filePath(QStringLiteral("extensions")));
  QCommandLineOption shotOpt(QStringLiteral("screenshot"),
                             QStringLiteral("Grab the window into this PNG file and quit."),
                             QStringLiteral("file"));
  QCommandLineOption delayOpt(QStringLiteral("delay"),
                              QStringLiteral("Milliseconds before the screenshot."),
                              QStringLiteral("ms"), QStringLiteral("3000"));
  parser.addOptions({extOpt, shotOpt, delayOpt});
  parser.process(app);

  int rc = 0;
  {
    zolvix::HostWindow window;
    g_window = &window;
    g_previous = qInstallMessageHandler(forward_message);
    window.show();

    const QStringList problems = window.load_extensions(parser.value(extOpt));
    for (const QString& p : problems) std::fprintf(stderr, "zolvix: %s\n", qPrintable(p));

    if (parser.isSet(shotOpt)) {
      const QString file = parser.value(shotOpt);
      QTimer::singleShot(parser.value(delayOpt).toInt(), &window, [&window, file] {
        const bool ok = window.grab().save(file);
        std::fprintf(stderr, "zolvix: screenshot %s %s\n", qPrintable(file),
                     ok ? "saved" : "could not be saved");
        QApplication::exit(ok ? 0 : 1);
      });
    }
    rc = app.exec();
    qInstallMessageHandler(g_previous);
  }
  // The windows are gone (their settings saved). Work an extension could not stop still runs:
  // exit-time destructors would run under it.
  if (zolvix::exit_without_cleanup_requested()) {
    std::fflush(nullptr);
    std::_Exit(rc);
  }
  return rc;
}
