// The main of the window tests: the test display, the browser's "local"
// scheme and profile, and a QApplication, as the program sets them up.
#include "WebWindow.h"
#include "zantFileScheme.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QWebEngineProfile>

#include <cstdlib>

int main(int argc, char **argv)
{
    // The display of the window tests' fixture, unless one is given.
    if (const char *dir = std::getenv("ZANT_DISPLAY_DIR")) {
        QFile file(QString::fromLocal8Bit(dir) + QStringLiteral("/display"));
        if (file.open(QIODevice::ReadOnly))
            qputenv("DISPLAY", file.readAll().trimmed());
    }
    qunsetenv("WAYLAND_DISPLAY");
    qputenv("QT_QPA_PLATFORM", "xcb");
    // Tests run as root: only they switch the browser's sandbox off.
    qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", "--disable-gpu");
    QTemporaryDir data;
    qputenv("LOCALAPPDATA", QFile::encodeName(data.path()));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(data.path() + QStringLiteral("/cache")));

    ::testing::InitGoogleTest(&argc, argv);
    RegisterLocalScheme();
    QApplication app(argc, argv);
    QApplication::setApplicationDisplayName(QStringLiteral("zantKova 测试"));
    QApplication::setQuitOnLastWindowClosed(false);
    QWebEngineProfile *profile = TWebWindowForm::CreateProfile(&app);
    const int result = RUN_ALL_TESTS();
    delete profile;
    return result;
}
