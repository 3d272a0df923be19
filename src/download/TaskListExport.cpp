#include "TaskListExport.h"

#include "DownListDatas.h"
#include "DownSongTasks.h"
#include "DownTaskDatas.h"
#include "DownTaskLists.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>

#include <memory>

namespace {

const QString FormatName = QStringLiteral("zantKova-tasklists");
constexpr int FormatVersion = 1;
// Far above any real list (10 000 tasks take about 8 MB).
constexpr qint64 MaxFileBytes = 256LL * 1024 * 1024;

struct TListKey
{
    const char *Key;
    TDownTaskType Type;
};
const TListKey ListKeys[] = {
    {"downloading", dttDownloading},
    {"downloaded", dttDownloaded},
    {"recycled", dttRecycled},
};

QString Clean(const QString &Folder)
{
    return QDir::cleanPath(QDir::fromNativeSeparators(Folder));
}

// The folder relative to the song folder; false when it lies outside.
bool RelativeFolder(const QString &SongFolder, const QString &Folder, QString &Relative)
{
    const QString root = Clean(SongFolder);
    const QString folder = Clean(Folder);
    if (root.isEmpty() || folder.isEmpty())
        return false;
    if (folder == root) {
        Relative.clear();
        return true;
    }
    const QString prefix = root.endsWith(u'/') ? root : root + u'/';
    if (!folder.startsWith(prefix))
        return false;
    Relative = folder.mid(prefix.size());
    return true;
}

// The folder below the song folder for a relative one from a file; "" when
// it would leave the song folder (absolute, "..", a drive, a backslash path).
QString FolderBelow(const QString &SongFolder, const QString &Relative)
{
    if (Relative.contains(u'\\') || Relative.contains(u':') || Relative.startsWith(u'/'))
        return QString();
    for (const QString &part : Relative.split(u'/', Qt::SkipEmptyParts)) {
        if (part == QLatin1String(".."))
            return QString();
    }
    const QString root = Clean(SongFolder);
    return Relative.isEmpty() ? root : Clean(root + u'/' + Relative);
}

// A name that becomes a file name in a folder: nothing that could reach another folder.
bool IsPlainName(const QString &Name)
{
    return !Name.isEmpty() && Name != QLatin1String(".") && Name != QLatin1String("..") && !Name.contains(u'/')
           && !Name.contains(u'\\') && !Name.contains(QChar(0));
}

QJsonObject SongFileJson(const TZantSongFile &File)
{
    const TZantSongInfo &song = File.SongInfo;
    return QJsonObject{
        {QStringLiteral("Quality"), File.Quality},
        {QStringLiteral("MultimediaContainer"), File.MultimediaContainer},
        {QStringLiteral("AudioCoded"), File.AudioCoded},
        {QStringLiteral("VideoCoded"), File.VideoCoded},
        {QStringLiteral("AudioResolution"), File.AudioResolution},
        {QStringLiteral("VideoResolution"), File.VideoResolution},
        {QStringLiteral("AudioCount"), File.AudioCount},
        {QStringLiteral("Duration"), File.Duration},
        {QStringLiteral("FileSize"), File.FileSize},
        {QStringLiteral("SongNumber"), song.SongNumber},
        {QStringLiteral("SongName"), song.SongName},
        {QStringLiteral("Version"), song.Version},
        {QStringLiteral("SingerName"), song.SingerName},
        {QStringLiteral("LanguageName"), song.LanguageName},
        {QStringLiteral("AlbumName"), song.AlbumName},
        {QStringLiteral("Description"), song.Description},
    };
}

TZantSongFile SongFileFromJson(const QJsonObject &Object, const QString &Number)
{
    TZantSongFile file;
    file.FileNumber = Number;
    file.Quality = Object.value(QStringLiteral("Quality")).toInt();
    file.MultimediaContainer = Object.value(QStringLiteral("MultimediaContainer")).toString();
    file.AudioCoded = Object.value(QStringLiteral("AudioCoded")).toString();
    file.VideoCoded = Object.value(QStringLiteral("VideoCoded")).toString();
    file.AudioResolution = Object.value(QStringLiteral("AudioResolution")).toString();
    file.VideoResolution = Object.value(QStringLiteral("VideoResolution")).toString();
    file.AudioCount = Object.value(QStringLiteral("AudioCount")).toInt();
    file.Duration = Object.value(QStringLiteral("Duration")).toInt();
    file.FileSize = Object.value(QStringLiteral("FileSize")).toInt();
    TZantSongInfo &song = file.SongInfo;
    song.SongNumber = Object.value(QStringLiteral("SongNumber")).toString();
    song.SongName = Object.value(QStringLiteral("SongName")).toString();
    song.Version = Object.value(QStringLiteral("Version")).toString();
    song.SingerName = Object.value(QStringLiteral("SingerName")).toString();
    song.LanguageName = Object.value(QStringLiteral("LanguageName")).toString();
    song.AlbumName = Object.value(QStringLiteral("AlbumName")).toString();
    song.Description = Object.value(QStringLiteral("Description")).toString();
    return file;
}

QJsonObject TaskJson(const TDownSongTask &Task, const QString &Folder)
{
    return QJsonObject{
        {QStringLiteral("TaskNumber"), Task.TaskNumber()},
        {QStringLiteral("TaskName"), Task.TaskName()},
        {QStringLiteral("Folder"), Folder},
        {QStringLiteral("TargetFile"), Task.TargetFile()},
        {QStringLiteral("FileSize"), double(Task.FileSize())},
        {QStringLiteral("WorkSize"), double(Task.WorkSize())},
        {QStringLiteral("UsedTime"), Task.UsedTime()},
        {QStringLiteral("StartTime"), Task.StartTime()},
        {QStringLiteral("EndTime"), Task.EndTime()},
        {QStringLiteral("Completed"), Task.Completed()},
        {QStringLiteral("SongFile"), SongFileJson(Task.SongFileInfo())},
    };
}

} // namespace

TTaskListExportResult ExportTaskLists(TDownTaskData &Store, const QString &SongFolder, const QString &File)
{
    TTaskListExportResult result;
    QJsonObject lists;
    for (const TListKey &list : ListKeys) {
        TDownSongTaskList tasks;
        Store.Load(tasks, list.Type);
        QJsonArray array;
        TDownSongTaskList::TLocker lock(tasks);
        for (int i = 0; i < tasks.Count(); ++i) {
            const TDownSongTask *task = tasks.Items(i);
            QString folder;
            if (!RelativeFolder(SongFolder, task->TargetDir(), folder)) {
                folder.clear();
                ++result.Outside;
            }
            array.append(TaskJson(*task, folder));
        }
        (list.Type == dttDownloading ? result.Downloading
         : list.Type == dttDownloaded ? result.Downloaded
                                      : result.Recycled) = int(array.size());
        lists.insert(QLatin1String(list.Key), array);
    }
    const QJsonObject root{
        {QStringLiteral("format"), FormatName},
        {QStringLiteral("version"), FormatVersion},
        {QStringLiteral("exported"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
        {QStringLiteral("lists"), lists},
    };
    QSaveFile file(File);
    if (!file.open(QIODevice::WriteOnly)) {
        result.Error = QStringLiteral("无法写入文件：") + File;
        return result;
    }
    file.write(QJsonDocument(root).toJson(QJsonDocument::Indented));
    if (!file.commit()) {
        result.Error = QStringLiteral("无法写入文件：") + File;
        return result;
    }
    result.Ok = true;
    return result;
}

TTaskListImportResult ImportTaskLists(const QString &File, const QString &SongFolder, TDownloadingDataList *Downloading,
                                      TDownloadedDataList *Downloaded, TRecycledDataList *Recycled)
{
    TTaskListImportResult result;
    QFile file(File);
    if (!file.open(QIODevice::ReadOnly) || file.size() > MaxFileBytes) {
        result.Error = QStringLiteral("无法读取文件：") + File;
        return result;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(file.readAll(), &error);
    const QJsonObject root = document.object();
    if (error.error != QJsonParseError::NoError || root.value(QStringLiteral("format")).toString() != FormatName
        || root.value(QStringLiteral("version")).toInt() != FormatVersion) {
        result.Error = QStringLiteral("这不是任务列表导出文件：") + File;
        return result;
    }
    if (Clean(SongFolder).isEmpty()) {
        result.Error = QStringLiteral("还没有设置歌曲下载目录");
        return result;
    }
    // Whichever store answers: all three lists share one file.
    TDownTaskData *store = Downloading ? Downloading->Data() : Downloaded ? Downloaded->Data()
                                                             : Recycled ? Recycled->Data()
                                                                        : nullptr;
    const QJsonObject lists = root.value(QStringLiteral("lists")).toObject();
    for (const TListKey &list : ListKeys) {
        const QJsonArray array = lists.value(QLatin1String(list.Key)).toArray();
        // Last first: each insert goes on top, so the list keeps its order.
        for (qsizetype i = array.size() - 1; i >= 0; --i) {
            const QJsonObject item = array.at(i).toObject();
            const QString number = item.value(QStringLiteral("TaskNumber")).toString().trimmed();
            const QString name = item.value(QStringLiteral("TaskName")).toString();
            const QString targetFile = item.value(QStringLiteral("TargetFile")).toString();
            const QString folder = FolderBelow(SongFolder, item.value(QStringLiteral("Folder")).toString());
            const bool completed = item.value(QStringLiteral("Completed")).toBool();
            if (!store || number.isEmpty() || !IsPlainName(name) || folder.isEmpty()
                || (!targetFile.isEmpty() && !IsPlainName(targetFile))
                || (list.Type == dttDownloaded && (!Downloaded || !completed))
                || (list.Type == dttDownloading && !Downloading) || (list.Type == dttRecycled && !Recycled)) {
                ++result.Refused;
                continue;
            }
            if (std::unique_ptr<TDownSongTask> present{store->FindTask(number)}) {
                ++result.Skipped;
                continue;
            }
            auto task = std::make_unique<TDownSongTask>();
            const TZantSongFile songFile = SongFileFromJson(item.value(QStringLiteral("SongFile")).toObject(), number);
            task->SetSongFileInfo(songFile);
            task->SetTaskNumber(number);
            task->SetTaskName(name);
            task->SetFileSize(qint64(item.value(QStringLiteral("FileSize")).toDouble(songFile.FileSize)));
            task->SetTargetDir(folder);
            task->SetTargetFile(targetFile);
            if (list.Type == dttDownloading) {
                Downloading->AddNew(task.release());
                ++result.Added;
                continue;
            }
            TDownSongTaskDataList *target = list.Type == dttDownloaded
                                                ? static_cast<TDownSongTaskDataList *>(Downloaded)
                                                : static_cast<TDownSongTaskDataList *>(Recycled);
            if (target->Data()->InsertATask(task.get()) <= 0) {
                ++result.Refused;
                continue;
            }
            if (completed) {
                task->SetWorkSize(qint64(item.value(QStringLiteral("WorkSize")).toDouble()));
                task->SetUsedTime(item.value(QStringLiteral("UsedTime")).toDouble());
                task->SetStartTime(item.value(QStringLiteral("StartTime")).toDouble());
                task->SetEndTime(item.value(QStringLiteral("EndTime")).toDouble());
                task->SetCompleted(true);
                target->Data()->UpdateATask(task.get());
            }
            if (list.Type == dttRecycled) {
                target->Data()->RecycleATask(task.get());
                task->SetRecycled(true);
            }
            target->Add(task.release());
            ++result.Added;
        }
    }
    result.Ok = true;
    return result;
}
