/*
 * Works out folders from environment variables first, then from the running executable or the home
 * folder. Nothing is cached, so a changed variable takes effect with the next call. The cache and
 * user data folders end in the executable's base name, so a renamed executable gets folders of its
 * own. StoreFolder chooses between the program folder and the user data folder.
 */
#include "Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <unistd.h>
#include <climits>

namespace Platform {

namespace {

QString EnvValue(const char *Name)
{
    return qEnvironmentVariable(Name);
}

} // namespace

QString ExecutableFilePath()
{
    char buffer[PATH_MAX + 1];
    // readlink adds no terminating zero, so the returned length must go along into the conversion.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, PATH_MAX);
    if (length <= 0)
        return {};
    return QString::fromLocal8Bit(buffer, length);
}

QString ExecutableName()
{
    return QFileInfo(ExecutableFilePath()).fileName();
}

QString ExecutableBaseName()
{
    // Only the last extension goes: "tool.1.bin" gives "tool.1".
    return QFileInfo(ExecutableFilePath()).completeBaseName();
}

QString ProgramFolder()
{
    const QString overridden = EnvValue("ZANT_PROGRAM_DIR");
    if (!overridden.isEmpty())
        return QDir::cleanPath(overridden);
    return QFileInfo(ExecutableFilePath()).absolutePath();
}

QString ProgramFile(const QString &Name)
{
    return ProgramFolder() + u'/' + Name;
}

QString StoreFolder()
{
    const QString program = ProgramFolder();
    // A missing program folder fails this check too and leads to the user data folder.
    if (::access(QFile::encodeName(program).constData(), W_OK) == 0)
        return program;
    return UserDataFolder();
}

QString StoreFile(const QString &Name)
{
    return StoreFolder() + u'/' + Name;
}

QString UserCacheFolder()
{
    QString root = EnvValue("XDG_CACHE_HOME");
    if (root.isEmpty())
        root = HomeFolder() + QStringLiteral("/.cache");
    const QString folder = QDir::cleanPath(root) + u'/' + ExecutableBaseName();
    QDir().mkpath(folder);
    return folder;
}

QString UserDataRoot()
{
    QString root = EnvValue("LOCALAPPDATA");
    if (root.isEmpty())
        root = EnvValue("APPDATA");
    if (root.isEmpty())
        root = EnvValue("XDG_DATA_HOME");
    if (root.isEmpty())
        root = HomeFolder() + QStringLiteral("/.local/share");
    return QDir::cleanPath(root);
}

QString UserDataFolder()
{
    const QString folder = UserDataRoot() + u'/' + ExecutableBaseName();
    QDir().mkpath(folder);
    return folder;
}

QString HomeFolder()
{
    const QString home = EnvValue("HOME");
    return home.isEmpty() ? QDir::homePath() : home;
}

} // namespace Platform
