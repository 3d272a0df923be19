#pragma once
// Runs zant_engine_host in a sandboxed program folder against the service
// simulator: the folder holds the song-import plug-in with vodbridge, a
// system.ini with a naming formula and the simulator's lanemap.ini.
#include "ChildProcess.h"
#include "ServiceSimFixture.h"

#include <QJsonObject>
#include <QStringList>

#include <memory>

class EngineHostTest : public ServiceSimTest
{
protected:
    void SetUp() override;

    // Writes Sim.SongFilesJson(Numbers) to a file; its path.
    QString WriteSongFiles(const QStringList &Numbers) const;
    // Starts the host (not waiting); the report goes to ReportFile.
    std::unique_ptr<TChildProcess> StartHost(const QStringList &Arguments, const QString &ReportFile) const;
    // Runs the host to its end; its exit code (-1 when it did not end in
    // TimeoutMs or crashed) and its report in Report.
    int RunHost(const QStringList &Arguments, QJsonObject &Report, int TimeoutMs = 180000) const;
    // Prints what the host wrote to standard output and error for ReportFile.
    static void PrintHostLog(const QString &ReportFile);
    // The SHA-256 (lower-case hex) of a file, "" when it cannot be read.
    static QString FileSha256(const QString &File);
    // What the simulator says the whole file's SHA-256 is.
    QString MediaSha256(const QString &Number) const;
    // Every file below the songs folder, relative, sorted.
    QStringList SongFolderFiles() const;
    // The task numbers of one list of a report, in list order.
    static QStringList Numbers(const QJsonObject &Report, const QString &List);

    QString Songs;  // the download folder
    int ReportCount = 0;
};
