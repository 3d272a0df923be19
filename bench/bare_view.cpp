// The peer of the whole-program benchmark: a bare QWebEngineView that shows
// the program's main page and nothing else. No data modules, no script
// bridge, no single-instance guard: what is left is the cost of the browser
// and the page themselves, which the program's start and memory are compared
// with (scripts/bench-window).
//
//   bare_view [--file]
//
// The page is ui/Index.g8 of the program folder (ZANT_PROGRAM_DIR, else this
// executable's folder, which holds no pages: the runner always sets it),
// served by the program's own "local" scheme handler; --file loads ui/Index.html through a file: address
// instead. Prints "loaded <ms since the Unix epoch> ok=<0|1>" on standard
// output when the main frame has loaded, in the window the program uses
// (1024 x 670). Quits on SIGTERM or when the window is closed.
#include "Paths.h"
#include "zantFileScheme.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

int GSignalPipe[2] = {-1, -1};

void OnTerminate(int)
{
    const char byte = 1;
    // Only write() is safe in a signal handler; the loop quits from the notifier.
    [[maybe_unused]] const ssize_t written = ::write(GSignalPipe[1], &byte, 1);
}

} // namespace

int main(int argc, char **argv)
{
    const bool viaFile = argc > 1 && std::strcmp(argv[1], "--file") == 0;
    RegisterLocalScheme();

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("bare_view"));

    // Ends the same way as the program when the runner stops it: an orderly
    // quit of the event loop, so that the browser's processes end with it.
    if (::pipe(GSignalPipe) == 0) {
        auto *notifier = new QSocketNotifier(GSignalPipe[0], QSocketNotifier::Read, &app);
        QObject::connect(notifier, &QSocketNotifier::activated, &app, [] { QCoreApplication::quit(); });
        std::signal(SIGTERM, OnTerminate);
    }

    QWebEngineProfile *profile = QWebEngineProfile::defaultProfile();
    profile->installUrlSchemeHandler(LocalSchemeName.toLatin1(), new TZantSchemeHandler(profile));

    QWebEngineView view;
    view.setContextMenuPolicy(Qt::NoContextMenu);
    view.resize(1024, 670);
    view.setWindowTitle(QStringLiteral("bare_view"));
    QObject::connect(&view, &QWebEngineView::loadFinished, &view, [](bool ok) {
        std::printf("loaded %lld ok=%d\n", static_cast<long long>(QDateTime::currentMSecsSinceEpoch()), ok ? 1 : 0);
        std::fflush(stdout);
    });

    const QString folder = Platform::ProgramFolder();
    const QUrl url = viaFile ? QUrl::fromLocalFile(QDir(folder).filePath(QStringLiteral("ui/Index.html")))
                             : QUrl(QStringLiteral("local://app/ui/Index.g8"));
    view.load(url);
    view.show();
    const int code = app.exec();
    return code;
}
