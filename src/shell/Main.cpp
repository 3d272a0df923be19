// The program: process-wide set-up, the single-instance check, the data
// modules and the main window in their order, the event loop, and the
// orderly end in reverse order.
//
// The browser needs no pump and no sub-process stage here: Qt WebEngine runs
// Chromium's work inside Qt's own event loop and its renderers in Qt's own
// helper process (QtWebEngineProcess), never in a copy of this program.
// Chromium's sandbox stays as Qt configures it; the program never switches it
// off (tests running as root do so in their own environment).
#include "AppWiring.h"
#include "DownData.h"
#include "DownResources.h"
#include "Display.h"
#include "MainData.h"
#include "MainForm.h"
#include "Paths.h"
#include "RunOnce.h"
#include "SceneBackend.h"
#include "TelnetData.h"
#include "TerminationSignals.h"
#include "WebWindow.h"
#include "WindowDesktopServices.h"
#include "zantFileScheme.h"

#include <QApplication>
#include <QLocale>
#include <QLoggingCategory>
#include <QWebEngineProfile>

#include <cstdio>
#include <memory>

// Creation and destruction of the modules and windows, for whoever wants to
// follow them (QT_LOGGING_RULES="zant.lifecycle.debug=true").
Q_LOGGING_CATEGORY(lcLifecycle, "zant.lifecycle", QtWarningMsg)

namespace {

const char *ApplicationTitle = "zantKova 歌曲下载";

template <typename T>
void Release(std::unique_ptr<T> &Module, const char *Name)
{
    Module.reset();
    qCDebug(lcLifecycle, "destroyed %s", Name);
}

} // namespace

int main(int argc, char **argv)
{
    // Process-wide stages, in this order; released in reverse at the end.
    // 1. The single-instance guard, named after the executable's path.
    auto runOnce = std::make_unique<TRunOnce>(Platform::ExecutableFilePath());
    // 2. The browser: the "local" scheme before the application object,
    //    Chinese as the language of the pages and the browser's own texts.
    RegisterLocalScheme();
    QLocale::setDefault(QLocale(QLocale::Chinese, QLocale::China));
    // 3. The download engine's resources: the song-import plug-in (absent:
    //    songs are not imported), the shared settings store and the options
    //    of system.ini (absent or bad: the defaults).
    InitDownloadResources();

    QString why;
    if (!Platform::DisplayAvailable(&why)) {
        std::fprintf(stderr, "zantKova: %s; the program needs a desktop to show its window.\n",
                     why.toLocal8Bit().constData());
        FreeDownloadResources();
        return 1;
    }

    int exitCode = 0;
    {
        QApplication app(argc, argv);
        QApplication::setApplicationName(QStringLiteral("zantKova"));
        QApplication::setApplicationDisplayName(QString::fromUtf8(ApplicationTitle));
        QApplication::setQuitOnLastWindowClosed(true);

        if (runOnce->AlreadyRunning()) {
            qCDebug(lcLifecycle, "another instance runs; asked it to come forward");
        } else {
            // The task store's check runs beside the start of the browser
            // and the modules; the download data module takes its report.
            TDownDataDM::CheckStoreAhead();
            // 4. The browser profile and the desktop services. The scene
            //    graph's choice comes first: the browser follows it.
            SceneBackend::ChooseForThisMachine();
            QWebEngineProfile *profile = TWebWindowForm::CreateProfile(&app);
            Platform::SetDesktopServices(std::make_shared<TWindowDesktopServices>());

            // 5. The modules, each after those it uses.
            auto mainData = std::make_unique<TMainDataDM>();
            qCDebug(lcLifecycle, "created MainDataDM");
            auto telnetData = std::make_unique<TTelnetDataDM>();
            qCDebug(lcLifecycle, "created TelnetDataDM");
            auto downData = std::make_unique<TDownDataDM>();
            qCDebug(lcLifecycle, "created DownDataDM");
            // 6. The wiring: the modules connected to each other.
            auto wiring = std::make_unique<TAppWiring>(mainData.get(), telnetData.get(), downData.get());
            qCDebug(lcLifecycle, "created AppWiring");
            // 7. The main window, attached to the modules through the wiring,
            //    which then starts the session.
            auto mainForm = std::make_unique<TMainForm>();
            TWebWindowForm::SetMainWindow(mainForm.get());
            qCDebug(lcLifecycle, "created MainForm");
            wiring->AttachWindow(mainForm.get());
            mainForm->show();
            // SIGTERM, SIGINT and SIGHUP end the program as a confirmed close
            // does, without the question; until here they end it at once.
            Platform::TTerminationSignals endSignals;
            endSignals.OnSignal = [](int Signal) {
                qCDebug(lcLifecycle, "signal %d: closing", Signal);
                if (MainForm)
                    MainForm->CloseWithoutQuestion();
                else
                    QCoreApplication::quit();
            };

            exitCode = app.exec();

            // 7 to 4 in reverse: the window detached, then gone first.
            wiring->DetachWindow();
            Release(mainForm, "MainForm");
            Release(wiring, "AppWiring");
            Release(downData, "DownDataDM");
            Release(telnetData, "TelnetDataDM");
            Release(mainData, "MainDataDM");
            Platform::SetDesktopServices(nullptr);
            delete profile;
        }
    }
    FreeDownloadResources();
    runOnce.reset();
    return exitCode;
}
