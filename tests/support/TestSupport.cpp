/*
 * Runs code that depends on Qt's event loop inside a test and gives the test a throwaway folder
 * tree. The two waiting functions pump events in short slices on the calling thread, so timers and
 * queued calls proceed meanwhile. SetUp creates the tree and points the environment at it; the
 * path getters derive from FDir, so they are valid only between SetUp and TearDown.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

bool WaitUntil(const std::function<bool()> &Condition, int TimeoutMs)
{
    QDeadlineTimer deadline(TimeoutMs);
    while (!Condition()) {
        // One last look after the deadline, since the condition may have come true since the check
        // above.
        if (deadline.hasExpired())
            return Condition();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

void SpinFor(int Ms)
{
    QDeadlineTimer deadline(Ms);
    while (!deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
}

void SandboxTest::SetUp()
{
    FDir = std::make_unique<QTemporaryDir>(QDir::tempPath() + QStringLiteral("/zant-test-XXXXXX"));
    ASSERT_TRUE(FDir->isValid());
    QDir().mkpath(ProgramDir());
    QDir().mkpath(LocalAppData());
    QDir().mkpath(Home());
    qputenv("ZANT_PROGRAM_DIR", QFile::encodeName(ProgramDir()));
    qputenv("LOCALAPPDATA", QFile::encodeName(LocalAppData()));
    // Values inherited from the calling shell would otherwise stay visible to the test and point
    // outside the sandbox.
    qunsetenv("APPDATA");
    qunsetenv("XDG_DATA_HOME");
    qputenv("HOME", QFile::encodeName(Home()));
}

void SandboxTest::TearDown()
{
    FDir.reset();
}

QString SandboxTest::Root() const { return FDir->path(); }
QString SandboxTest::ProgramDir() const { return FDir->path() + QStringLiteral("/program"); }
QString SandboxTest::LocalAppData() const { return FDir->path() + QStringLiteral("/localappdata"); }
QString SandboxTest::Home() const { return FDir->path() + QStringLiteral("/home"); }

QString SandboxTest::WriteFile(const QString &RelativePath, const QByteArray &Content) const
{
    const QString path = Root() + u'/' + RelativePath;
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        file.write(Content);
    return path;
}

QString SourceDir() { return QStringLiteral(ZANT_SOURCE_DIR); }
QString BuiltProgramDir() { return QStringLiteral(ZANT_PROGRAM_DIR_BUILT); }

QByteArray FileBytes(const QString &Path)
{
    QFile file(Path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
