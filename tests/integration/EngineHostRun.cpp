/*
 * Prepares a program folder and runs the engine host in it as a separate process, then turns what
 * that process leaves behind into values a test can compare. SetUp has to succeed first, since the
 * runs use the plug-in folder and the songs folder it makes. A run leaves a JSON report, a log
 * beside it and the downloaded songs. The remaining helpers read these back or ask the simulator
 * for the expected hash.
 */
#include "EngineHostRun.h"

#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <iostream>

void EngineHostTest::SetUp()
{
    ServiceSimTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this check the
    // setup would go on in a half-made sandbox.
    if (HasFatalFailure())
        return;
    const QString program = ProgramDir();
    QDir().mkpath(program + QStringLiteral("/Plugin"));
    // The libraries are linked but the ini is copied, so a write to the ini stays inside the
    // sandbox.
    ASSERT_TRUE(QFile::link(QStringLiteral(ZANT_XELD_PLUGIN), program + QStringLiteral("/Plugin/XELD.so")));
    ASSERT_TRUE(QFile::copy(QStringLiteral(ZANT_XELD_INI), program + QStringLiteral("/Plugin/XELD.ini")));
    ASSERT_TRUE(QFile::link(QStringLiteral(ZANT_VODBRIDGE_LIB), program + QStringLiteral("/libvodbridge.so")));
    // Named "<singer>-<name>"; no pause between download attempts.
    WriteFile(QStringLiteral("program/system.ini"),
              "[Misc]\r\nRepeatSpace=0\r\n[Function]\r\nRename=1\r\n[Naming]\r\nFormula=a?-n?\r\n");
    Songs = Root() + QStringLiteral("/songs");
    QDir().mkpath(Songs);
}

QString EngineHostTest::WriteSongFiles(const QStringList &Numbers) const
{
    return WriteFile(QStringLiteral("songfiles.json"), Sim.SongFilesJson(Numbers).toUtf8());
}

// A failed start is recorded with ADD_FAILURE because ASSERT macros need a void function; the
// caller still gets a non-null process object.
std::unique_ptr<TChildProcess> EngineHostTest::StartHost(const QStringList &Arguments, const QString &ReportFile) const
{
    auto process = std::make_unique<TChildProcess>();
    // The host loads the import plug-in, which loads the ODBC driver manager and
    // driver; in sanitizer builds their allocations kept until exit would be
    // reported as leaks and fail every run. Leak checking of our own code is
    // done by the unit tests, which run in-process.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    // With ASAN_OPTIONS set to "verbosity=1" this gives "verbosity=1:detect_leaks=0"; ours comes
    // last so that it overrides an earlier detect_leaks.
    const QStringList environment{QStringLiteral("ASAN_OPTIONS=") + (asan.isEmpty() ? QString() : asan + u':')
                                  + QStringLiteral("detect_leaks=0")};
    // Its output is the report file; what it prints goes to a log beside it.
    if (!process->Start(QStringLiteral(ZANT_ENGINE_HOST),
                        QStringList{QStringLiteral("--report"), ReportFile, QStringLiteral("--download-path"), Songs}
                            + Arguments,
                        ReportFile + QStringLiteral(".log"), environment))
        ADD_FAILURE() << "the engine host did not start: " << process->ErrorString().toStdString();
    return process;
}

int EngineHostTest::RunHost(const QStringList &Arguments, QJsonObject &Report, int TimeoutMs) const
{
    // The counter gives each run its own file, report-0.json, then report-1.json, so a run cannot
    // pick up the report of an earlier one.
    const QString reportFile = Root() + QStringLiteral("/report-%1.json").arg(const_cast<EngineHostTest *>(this)->ReportCount++);
    std::unique_ptr<TChildProcess> process = StartHost(Arguments, reportFile);
    if (!process->WaitForFinished(TimeoutMs)) {
        process->Kill();
        process->WaitForFinished(5000);
        return -1;
    }
    QFile file(reportFile);
    // Read before the exit is judged, so a test can print the report of a failed run.
    if (file.open(QIODevice::ReadOnly))
        Report = QJsonDocument::fromJson(file.readAll()).object();
    if (!process->NormalExit()) {
        PrintHostLog(reportFile);
        return -1;
    }
    if (process->ExitCode() != 0)
        PrintHostLog(reportFile);
    return process->ExitCode();
}

void EngineHostTest::PrintHostLog(const QString &ReportFile)
{
    QFile log(ReportFile + QStringLiteral(".log"));
    if (log.open(QIODevice::ReadOnly))
        std::cout << "[ HOST LOG ] " << ReportFile.toStdString() << "\n" << log.readAll().toStdString() << std::endl;
}

QString EngineHostTest::FileSha256(const QString &File)
{
    QFile file(File);
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the device in pieces to its end, so a large song is not loaded whole.
    hash.addData(&file);
    return QString::fromLatin1(hash.result().toHex());
}

QString EngineHostTest::MediaSha256(const QString &Number) const
{
    // Lower case to match the digits toHex gives in FileSha256.
    return Sim.ControlGet(QStringLiteral("/media/") + Number).toObject().value(QStringLiteral("Sha256")).toString().toLower();
}

QStringList EngineHostTest::SongFolderFiles() const
{
    QStringList files;
    // Hidden files count too, so a stray dot file shows up in a comparison.
    QDirIterator it(Songs, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(Songs).relativeFilePath(it.next());
    files.sort();
    return files;
}

QStringList EngineHostTest::Numbers(const QJsonObject &Report, const QString &List)
{
    QStringList numbers;
    // A missing list reads as an empty one, not as an error.
    for (const QJsonValue &task : Report.value(QStringLiteral("lists")).toObject().value(List).toArray())
        numbers << task.toObject().value(QStringLiteral("number")).toString();
    return numbers;
}
