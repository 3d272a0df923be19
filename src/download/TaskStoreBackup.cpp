#include "TaskStoreBackup.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimeZone>

#include <SQLiteCpp/Backup.h>
#include <SQLiteCpp/SQLiteCpp.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>

namespace {

// Pages per step of the copy: small enough that a step is a few milliseconds.
constexpr int StepPages = 64;
// A store written to all the time restarts the stepped copy again and again;
// after this many steps beyond the file's size the rest goes in one step
// (which, on a write-ahead log, still blocks no writer).
constexpr int ExtraSteps = 200;
constexpr int BusyTimeoutMs = 5000;

const QString TimeFormat = QStringLiteral("yyyyMMdd-HHmmss");

QString LocalTimeText(const QDateTime &Utc)
{
    return Utc.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QString CountsText(const TStoreCounts &Counts)
{
    return QStringLiteral("下载中 %1、已下载 %2、回收站 %3")
        .arg(Counts.Downloading)
        .arg(Counts.Downloaded)
        .arg(Counts.Recycled);
}

// The generations' names: the time and an optional sequence number.
QRegularExpression GenerationPattern(const QString &BaseName)
{
    return QRegularExpression(u'^' + QRegularExpression::escape(BaseName)
                              + QStringLiteral("\\.bak-(\\d{8}-\\d{6})(?:-(\\d{1,4}))?$"));
}

// A file and the two SQLite may keep beside it.
const char *const Companions[] = {"", "-wal", "-shm", "-journal"};

bool MoveWithCompanions(const QString &From, const QString &To)
{
    if (!QFile::rename(From, To))
        return false;
    for (const char *suffix : Companions) {
        if (*suffix && QFileInfo::exists(From + QLatin1String(suffix)))
            QFile::rename(From + QLatin1String(suffix), To + QLatin1String(suffix));
    }
    return true;
}

} // namespace

// ------------------------------------------------------------ report

QString TStoreStartReport::Message() const
{
    switch (Kind) {
    case srNothing:
        break;
    case srRepaired:
        return QStringLiteral("任务列表文件已损坏，已从 %1 的备份恢复（%2）。损坏的文件已保留为 %3。")
            .arg(LocalTimeText(Taken), CountsText(Counts), SetAside);
    case srNotRepaired:
        return QStringLiteral("任务列表文件已损坏，且没有可用的备份，任务列表从空开始。损坏的文件已保留为 %1。")
            .arg(SetAside);
    case srRestored:
        return QStringLiteral("已按设置从 %1 的备份恢复任务列表（%2）。原来的文件已保留为 %3。")
            .arg(LocalTimeText(Taken), CountsText(Counts), SetAside);
    case srRestoreFailed:
        return QStringLiteral("未能从 %1 的备份恢复任务列表：该备份不存在或已损坏。任务列表保持原样。")
            .arg(Taken.isValid() ? LocalTimeText(Taken) : Generation);
    }
    return QString();
}

// ------------------------------------------------------------ TTaskStoreBackup

TTaskStoreBackup::TTaskStoreBackup(const QString &StoreFile)
    : FStoreFile(QDir::cleanPath(StoreFile))
{
}

QString TTaskStoreBackup::Folder() const
{
    return QFileInfo(FStoreFile).absolutePath();
}

QString TTaskStoreBackup::BaseName() const
{
    return QFileInfo(FStoreFile).fileName();
}

QString TTaskStoreBackup::MarkerFile() const
{
    return FStoreFile + QStringLiteral(".restore");
}

QDateTime TTaskStoreBackup::GenerationTime(const QString &FileName) const
{
    const QRegularExpressionMatch match = GenerationPattern(BaseName()).match(FileName);
    if (!match.hasMatch())
        return QDateTime();
    QDateTime time = QDateTime::fromString(match.captured(1), TimeFormat);
    if (!time.isValid())
        return QDateTime();
    time.setTimeZone(QTimeZone::utc());
    return time;
}

bool TTaskStoreBackup::CheckStore(const QString &Path, TStoreCounts *Counts)
{
    if (!QFileInfo(Path).isFile())
        return false;
    try {
        // Read-only: a check must leave a damaged store and its log as they
        // are (a read-write connection that closes last removes the log). A
        // store in write-ahead-log mode is still read together with its log.
        SQLite::Database db(Path.toStdString(), SQLite::OPEN_READONLY, BusyTimeoutMs);
        {
            SQLite::Statement check(db, "pragma quick_check");
            if (!check.executeStep() || check.getColumn(0).getString() != "ok")
                return false;
        }
        // Without counts to answer one row shows the task table is there and
        // readable; the check above has gone through all of it already.
        SQLite::Statement counts(db, Counts ? "select ifnull(sum(Completed=0 and Recycled=0),0), "
                                              "ifnull(sum(Completed<>0 and Recycled=0),0), "
                                              "ifnull(sum(Recycled<>0),0) from MyTaskList"
                                            : "select Completed, Recycled from MyTaskList limit 1");
        if (!counts.executeStep() && Counts)
            return false;
        if (Counts) {
            Counts->Downloading = counts.getColumn(0).getInt();
            Counts->Downloaded = counts.getColumn(1).getInt();
            Counts->Recycled = counts.getColumn(2).getInt();
        }
        return true;
    } catch (const std::exception &) {
        return false;
    }
}

QList<TStoreGeneration> TTaskStoreBackup::Generations() const
{
    struct TEntry
    {
        QString Name;
        QString Key;
    };
    QList<TEntry> entries;
    const QRegularExpression pattern = GenerationPattern(BaseName());
    const QStringList names = QDir(Folder()).entryList({BaseName() + QStringLiteral(".bak-*")}, QDir::Files);
    for (const QString &name : names) {
        const QRegularExpressionMatch match = pattern.match(name);
        if (!match.hasMatch())
            continue;
        // Sorted by time, then by the sequence number as a number.
        entries.append({name, match.captured(1) + QStringLiteral("-%1").arg(match.captured(2).toInt(), 4, 10, QLatin1Char('0'))});
    }
    std::sort(entries.begin(), entries.end(), [](const TEntry &A, const TEntry &B) { return A.Key > B.Key; });
    QList<TStoreGeneration> result;
    for (const TEntry &entry : entries) {
        TStoreGeneration generation;
        generation.FileName = entry.Name;
        generation.Taken = GenerationTime(entry.Name);
        // Counting without quick_check: listing stays quick; a restore checks.
        try {
            SQLite::Database db(QDir(Folder()).filePath(entry.Name).toStdString(), SQLite::OPEN_READONLY,
                                BusyTimeoutMs);
            SQLite::Statement counts(db,
                                     "select ifnull(sum(Completed=0 and Recycled=0),0), "
                                     "ifnull(sum(Completed<>0 and Recycled=0),0), ifnull(sum(Recycled<>0),0) "
                                     "from MyTaskList");
            if (counts.executeStep()) {
                generation.Counts = {counts.getColumn(0).getInt(), counts.getColumn(1).getInt(),
                                     counts.getColumn(2).getInt()};
                generation.Good = true;
            }
        } catch (const std::exception &) {
        }
        result.append(generation);
    }
    return result;
}

QString TTaskStoreBackup::FreeName(const QString &Kind) const
{
    const QString stamp = QDateTime::currentDateTimeUtc().toString(TimeFormat);
    const QString base = FStoreFile + u'.' + Kind + u'-' + stamp;
    const auto taken = [](const QString &Path) {
        for (const char *suffix : Companions) {
            if (QFileInfo::exists(Path + QLatin1String(suffix)) || QFileInfo::exists(Path + QLatin1String(suffix) + QStringLiteral(".part")))
                return true;
        }
        return false;
    };
    // Numbers above every one the second already has, so that names keep
    // their order even after the rotation removed the first of them.
    int highest = taken(base) ? 1 : 0;
    const QRegularExpression numbered(u'^' + QRegularExpression::escape(QFileInfo(base).fileName())
                                      + QStringLiteral("-(\\d{1,4})(?:-wal|-shm|-journal)?(?:\\.part)?$"));
    for (const QString &name : QDir(Folder()).entryList({QFileInfo(base).fileName() + QStringLiteral("-*")}, QDir::Files)) {
        const QRegularExpressionMatch match = numbered.match(name);
        if (match.hasMatch())
            highest = std::max(highest, match.captured(1).toInt());
    }
    if (highest == 0)
        return base;
    if (highest >= 9999)
        return QString();
    return base + QStringLiteral("-%1").arg(highest + 1);
}

QString TTaskStoreBackup::SetAside(const QString &Kind)
{
    const QString target = FreeName(Kind);
    if (target.isEmpty() || !MoveWithCompanions(FStoreFile, target))
        return QString();
    return QFileInfo(target).fileName();
}

bool TTaskStoreBackup::CopyIn(const QString &Generation, const QString &Kind, QString &SetAsideName)
{
    // The copy is made whole beside the store before the store is moved, so
    // that a stop at any moment leaves either the old store or the new one
    // under its name, never none (which the next start would take for a
    // first start with empty lists).
    const QString part = FStoreFile + QStringLiteral(".part");
    QFile::remove(part);
    if (!QFile::copy(QDir(Folder()).filePath(Generation), part))
        return false;
    // A copy keeps the generation's read-only bits, if any; the store is written.
    QFile(part).setPermissions(QFile(part).permissions() | QFile::WriteOwner | QFile::ReadOwner);
    if (QFileInfo::exists(FStoreFile)) {
        SetAsideName = SetAside(Kind);
        if (SetAsideName.isEmpty()) {
            QFile::remove(part);
            return false;
        }
    }
    if (!QFile::rename(part, FStoreFile)) {
        QFile::remove(part);
        return false;
    }
    return true;
}

TStoreStartReport TTaskStoreBackup::PrepareAtStart()
{
    TStoreStartReport report;

    // A restore the operator asked for. The marker goes first, so that a
    // restore that fails is not tried at every start.
    const QString marker = MarkerFile();
    if (QFileInfo::exists(marker)) {
        QString asked;
        {
            QFile file(marker);
            if (file.open(QIODevice::ReadOnly))
                asked = QString::fromUtf8(file.read(4096)).trimmed();
        }
        QFile::remove(marker);
        report.Generation = asked;
        report.Taken = GenerationTime(asked);
        const QString path = QDir(Folder()).filePath(asked);
        // Only a generation of this store, by its name: the marker is a file
        // anyone may write, and its text must not reach another file.
        if (!report.Taken.isValid() || !CheckStore(path, &report.Counts)) {
            report.Kind = TStoreStartReport::srRestoreFailed;
            return report;
        }
        report.Kind = CopyIn(asked, QStringLiteral("replaced"), report.SetAside)
            ? TStoreStartReport::srRestored : TStoreStartReport::srRestoreFailed;
        return report;
    }

    if (!QFileInfo::exists(FStoreFile) || CheckStore(FStoreFile))
        return report;

    for (const TStoreGeneration &generation : Generations()) {
        TStoreCounts counts;
        if (!CheckStore(QDir(Folder()).filePath(generation.FileName), &counts))
            continue;
        if (!CopyIn(generation.FileName, QStringLiteral("damaged"), report.SetAside)) {
            if (QFileInfo::exists(FStoreFile))
                continue;
            // Set aside, but the good copy could not take its place.
            break;
        }
        report.Kind = TStoreStartReport::srRepaired;
        report.Generation = generation.FileName;
        report.Taken = generation.Taken;
        report.Counts = counts;
        return report;
    }
    if (QFileInfo::exists(FStoreFile)) {
        report.SetAside = SetAside(QStringLiteral("damaged"));
        if (report.SetAside.isEmpty()) {
            // The damaged file cannot be moved: leave it, the store will
            // report its failures as it always has.
            return report;
        }
    }
    report.Kind = TStoreStartReport::srNotRepaired;
    return report;
}

QString TTaskStoreBackup::TakeGeneration(const std::atomic<bool> *Stop)
{
    const auto stopped = [Stop] { return Stop && Stop->load(); };
    if (!QFileInfo(FStoreFile).isFile())
        return QString();
    const QString target = FreeName(QStringLiteral("bak"));
    if (target.isEmpty())
        return QString();
    const QString part = target + QStringLiteral(".part");
    bool done = false;
    try {
        SQLite::Database source(FStoreFile.toStdString(), SQLite::OPEN_READWRITE, BusyTimeoutMs);
        QFile::remove(part);
        SQLite::Database copy(part.toStdString(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE, BusyTimeoutMs);
        {
            SQLite::Backup backup(copy, source);
            int steps = 0;
            int limit = -1;
            for (;;) {
                if (stopped())
                    break;
                const int rc = backup.executeStep(limit >= 0 && steps > limit ? -1 : StepPages);
                if (rc == SQLITE_DONE) {
                    done = true;
                    break;
                }
                if (limit < 0 && backup.getTotalPageCount() > 0)
                    limit = backup.getTotalPageCount() / StepPages + ExtraSteps;
                ++steps;
                if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // The copy stands alone: no log beside it to be lost on the way.
        if (done)
            copy.exec("pragma journal_mode=DELETE");
    } catch (const std::exception &) {
        done = false;
    }
    if (!done || !CheckStore(part) || !QFile::rename(part, target)) {
        for (const char *suffix : Companions)
            QFile::remove(part + QLatin1String(suffix));
        return QString();
    }
    Rotate();
    return QFileInfo(target).fileName();
}

void TTaskStoreBackup::Rotate()
{
    const QList<TStoreGeneration> generations = Generations();
    for (qsizetype i = Keep; i < generations.size(); ++i)
        QFile::remove(QDir(Folder()).filePath(generations[i].FileName));
}

bool TTaskStoreBackup::RequestRestore(const QString &FileName)
{
    if (!GenerationTime(FileName).isValid() || !QFileInfo(QDir(Folder()).filePath(FileName)).isFile())
        return false;
    QFile file(MarkerFile());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    const QByteArray text = FileName.toUtf8();
    return file.write(text) == text.size() && file.flush();
}

QString TTaskStoreBackup::RequestedRestore() const
{
    QFile file(MarkerFile());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    const QString asked = QString::fromUtf8(file.read(4096)).trimmed();
    return GenerationTime(asked).isValid() ? asked : QString();
}

bool TTaskStoreBackup::CancelRestore()
{
    return !QFileInfo::exists(MarkerFile()) || QFile::remove(MarkerFile());
}

// ------------------------------------------------------------ TTaskStoreBackupThread

TTaskStoreBackupThread::TTaskStoreBackupThread(const QString &StoreFile, int IntervalMs)
    : FBackup(StoreFile),
      FIntervalMs(std::max(IntervalMs, 10))
{
    FThread = std::thread([this] { Run(); });
}

TTaskStoreBackupThread::~TTaskStoreBackupThread()
{
    {
        std::lock_guard lock(FLock);
        FStop = true;
    }
    FWake.notify_all();
    FThread.join();
}

QString TTaskStoreBackupThread::StoreStamp() const
{
    // Size and modification time of the store and its log: a write changes
    // one of them. Compared as a whole, not against a clock, so that a write
    // in the same millisecond as a copy's start is not taken for a later one.
    QString stamp;
    for (const QString &path : QStringList{FBackup.StoreFile(), FBackup.StoreFile() + QStringLiteral("-wal")}) {
        const QFileInfo info(path);
        stamp += info.exists() ? QStringLiteral("%1:%2;").arg(info.size()).arg(
                                     info.lastModified().toMSecsSinceEpoch())
                               : QStringLiteral("-;");
    }
    return stamp;
}

void TTaskStoreBackupThread::Run()
{
    // On the backup thread. The first generation at once (the start's); later
    // ones only when the store or its log was written since the last began.
    QString last;
    std::unique_lock lock(FLock);
    bool first = true;
    while (!FStop) {
        if (first || StoreStamp() != last) {
            lock.unlock();
            const QString before = StoreStamp();
            if (!FBackup.TakeGeneration(&FStop).isEmpty()) {
                ++FTaken;
                last = before;
            }
            lock.lock();
            first = false;
        }
        FWake.wait_for(lock, std::chrono::milliseconds(FIntervalMs), [this] { return FStop.load(); });
    }
}
