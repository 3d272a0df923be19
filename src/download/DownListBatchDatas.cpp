#include "DownListBatchDatas.h"

#include "DesktopServices.h"
#include "DownSongTasks.h"
#include "MainData.h"
#include "SongOutcome.h"
#include "zantTelnet.h"
#include "zantGlobal_Protocol_Json.h"
#include "zantGlobal_Song_V3_Json.h"
#include "zantLiteAppData.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QHash>
#include <QSet>

namespace {

// One part of a selection and the task it selects (null: none).
struct TSelected
{
    QString Number;
    TDownSongTask *Task = nullptr;
};

// The selection FileNumbers of List in selection order: for "*" every task in
// list order; otherwise one entry per comma-separated part, empty parts and
// unknown numbers included (with no task). A task selected twice is given
// once, at its first place. The pointers stay valid on the UI thread until
// it frees tasks itself: only the UI thread frees tasks of these lists.
QList<TSelected> Select(const TDownSongTaskList &List, const QString &FileNumbers)
{
    TDownSongTaskList::TLocker hold(List);
    const QList<TDownSongTask *> tasks = List.Tasks();
    QList<TSelected> selected;
    if (FileNumbers == QLatin1String("*")) {
        selected.reserve(tasks.size());
        for (TDownSongTask *task : tasks)
            selected.append({task->TaskNumber(), task});
        return selected;
    }
    // The first task of each number, as FindTask would find it.
    QHash<QString, TDownSongTask *> byNumber;
    byNumber.reserve(tasks.size());
    for (auto it = tasks.crbegin(); it != tasks.crend(); ++it)
        byNumber.insert((*it)->TaskNumber(), *it);

    QSet<TDownSongTask *> seen;
    for (const QString &part : FileNumbers.split(u',')) {
        TDownSongTask *task = part.isEmpty() ? nullptr : byNumber.value(part);
        if (task && seen.contains(task))
            task = nullptr;
        if (task)
            seen.insert(task);
        selected.append({part, task});
    }
    return selected;
}

// Asks the delete or clean question; the answer.
int Confirm(const TTaskQuestion &Question)
{
    try {
        return Platform::DesktopServices()->ConfirmCheckedDlg(Question.Msg, DeleteFilesCheckText,
                                                              Question.CheckedMsg, QString());
    } catch (...) {
        return Platform::drCancel;
    }
}

// The song's name as the rows show it: the song name, else the task's.
QString ShownName(const TDownSongTask &Task)
{
    const QString song = Task.SongFileInfo().SongInfo.SongName;
    if (!song.isEmpty())
        return song;
    return Task.TaskName().isEmpty() ? Task.TaskNumber() : Task.TaskName();
}

// The question about the tasks of Selected at Place (Running counted for the
// downloading list only); Count set to the tasks found.
TTaskQuestion QuestionFor(TDeletePlace Place, const QList<TSelected> &Selected, int &Count)
{
    QStringList names;
    int running = 0;
    Count = 0;
    for (const TSelected &one : Selected) {
        if (!one.Task)
            continue;
        ++Count;
        if (names.size() < 3)
            names << ShownName(*one.Task);
        const TDownTaskState state = one.Task->State();
        if (Place == dpDownloading && (state == dksDownloading || state == dksPreparing))
            ++running;
    }
    return DeleteQuestion(Place, names, Count, running);
}

bool Accepted(int Answer)
{
    return Answer == Platform::drYes || Answer == Platform::drYesChecked;
}

// The common part of the three deletes, after the question was accepted:
// each selected task through Act inside the update bracket, then one
// AfterTaskDelete.
template <typename TList, typename TAct>
void DeleteSelected(TList *List, const QString &FileNumbers, const QList<TSelected> &Selected, TAct Act)
{
    QStringList taken;
    List->BeginUpdate();
    for (const TSelected &selected : Selected) {
        if (!selected.Task)
            continue;
        try {
            Act(selected.Task);
            taken.append(selected.Number);
        } catch (...) {
        }
    }
    List->EndUpdate();
    if (List->AfterTaskDelete.Assigned()) {
        const QString numbers = FileNumbers == QLatin1String("*") ? taken.join(u',') : FileNumbers;
        List->AfterTaskDelete.FireQuietly(List, numbers);
    }
}

// The end of a batch: one AfterTaskAdd with the new tasks still in the list
// (the UI thread may have dropped some meanwhile), fired while the list is
// held so that none can be freed under the handler; then a new allotment.
void AnnounceAdded(TDownloadingDataList *List, const QList<TDownSongTask *> &Added)
{
    if (List->AfterTaskAdd.Assigned()) {
        TDownSongTaskList::TLocker hold(*List);
        const QList<TDownSongTask *> tasks = List->Tasks();
        const QSet<TDownSongTask *> listed(tasks.cbegin(), tasks.cend());
        QList<TDownSongTask *> announced;
        for (TDownSongTask *task : Added) {
            if (listed.contains(task))
                announced.append(task);
        }
        List->AfterTaskAdd.FireQuietly(List, announced);
    }
    List->ReallotRatedSpeed();
}

// Runs Thrd, which frees itself when it ends (its deletion belongs to the UI
// thread). Without an application object there is no loop to free it: the
// routine runs here.
template <typename TThread>
void StartFreeing(TThread *Thrd)
{
    QCoreApplication *app = QCoreApplication::instance();
    if (!app) {
        Thrd->Execute();
        delete Thrd;
        return;
    }
    if (Thrd->thread() != app->thread())
        Thrd->moveToThread(app->thread());
    QObject::connect(Thrd, &QThread::finished, Thrd, &QObject::deleteLater);
    Thrd->start();
}

} // namespace

// ------------------------------------------------------------- finding

TDownSongTask *FindTaskAnywhere(TDownloadingDataList *Downloading, const QString &Number, int *Where)
{
    if (Where)
        *Where = tpNowhere;
    if (!Downloading)
        return nullptr;
    struct TPlace
    {
        TDownSongTaskList *List;
        TTaskPlace Place;
    };
    const TPlace places[] = {
        {Downloading->RecycledDataList(), tpRecycled},
        {Downloading->DownloadedDataList(), tpDownloaded},
        {Downloading, tpDownloading},
    };
    for (const TPlace &place : places) {
        if (!place.List)
            continue;
        if (TDownSongTask *task = place.List->FindTask(Number)) {
            if (Where)
                *Where = place.Place;
            return task;
        }
    }
    return nullptr;
}

// ------------------------------------------------------------- deleting

QString TaskCountText(const QStringList &Names, int Count)
{
    QStringList quoted;
    for (const QString &name : Names.mid(0, 3))
        quoted << u'《' + name + u'》';
    QString text = QStringLiteral("%1 个任务").arg(Count);
    if (!quoted.isEmpty())
        text += u'：' + quoted.join(u'、') + (Count > quoted.size() ? QStringLiteral("等") : QString());
    return text;
}

TTaskQuestion DeleteQuestion(TDeletePlace Place, const QStringList &Names, int Count, int Running)
{
    const QString which = TaskCountText(Names, Count);
    const QString forGood = QStringLiteral("将永久删除任务和文件，不进回收站，无法还原。");
    switch (Place) {
    case dpDownloading: {
        QString head = DeleteTasksQuestion + u'\n' + which + u'\n';
        if (Running > 0)
            head += QStringLiteral("其中 %1 个正在下载，将停止下载。").arg(Running);
        return {head + QStringLiteral("任务移到回收站，已下载的部分保留，可在回收站还原。"),
                head + QStringLiteral("将永久删除任务和文件（含已下载的部分），不进回收站，无法还原。")};
    }
    case dpDownloaded: {
        const QString head = DeleteTasksQuestion + u'\n' + which + u'\n';
        return {head + QStringLiteral("歌曲文件留在下载目录，任务移到回收站，可在回收站还原。"), head + forGood};
    }
    case dpRecycled: {
        const QString head = DeleteTasksQuestion + u'\n' + which + u'\n' + QStringLiteral("永久删除，无法还原。");
        return {head + QStringLiteral("文件留在下载目录。"), head + QStringLiteral("任务和歌曲文件都将删除。")};
    }
    case dpCleanBin: {
        const QString head = CleanTasksQuestion + u'\n' + QStringLiteral("回收站中的 ") + which + u'\n' +
                             QStringLiteral("永久删除，无法还原。");
        return {head + QStringLiteral("未下载完的部分文件一并删除，已下载完的歌曲文件保留。"),
                head + QStringLiteral("任务和歌曲文件都将删除。")};
    }
    }
    return {};
}

int DeleteTasks(TDownloadingDataList *List, const QString &FileNumbers)
{
    if (!List)
        return 0;
    int count = 0;
    const TTaskQuestion question = QuestionFor(dpDownloading, Select(*List, FileNumbers), count);
    if (count == 0)
        return 0;
    const int answer = Confirm(question);
    if (!Accepted(answer))
        return 0;
    // Selected again: the list may have changed while the question was open.
    const QList<TSelected> selected = Select(*List, FileNumbers);
    for (const TSelected &one : selected) {
        if (!one.Task)
            continue;
        try {
            one.Task->UnBook();
            one.Task->Pause();
        } catch (...) {
        }
    }
    DeleteSelected(List, FileNumbers, selected, [&](TDownSongTask *Task) {
        if (answer == Platform::drYes)
            List->Recycle(Task);
        else
            List->DeleteWithFile(Task);
    });
    List->ReallotRatedSpeed();
    return 0;
}

int DeleteTasks(TDownloadedDataList *List, const QString &FileNumbers)
{
    if (!List)
        return 0;
    int count = 0;
    const TTaskQuestion question = QuestionFor(dpDownloaded, Select(*List, FileNumbers), count);
    if (count == 0)
        return 0;
    const int answer = Confirm(question);
    if (!Accepted(answer))
        return 0;
    DeleteSelected(List, FileNumbers, Select(*List, FileNumbers), [&](TDownSongTask *Task) {
        if (answer == Platform::drYes)
            List->Recycle(Task);
        else
            List->DeleteWithFile(Task);
    });
    return 0;
}

bool DeleteTasks(TRecycledDataList *List, const QString &FileNumbers)
{
    if (!List)
        return false;
    int count = 0;
    const TTaskQuestion question = QuestionFor(dpRecycled, Select(*List, FileNumbers), count);
    if (count == 0)
        return false;
    const int answer = Confirm(question);
    if (!Accepted(answer))
        return false;
    DeleteSelected(List, FileNumbers, Select(*List, FileNumbers), [&](TDownSongTask *Task) {
        if (answer == Platform::drYes)
            List->Delete(Task);
        else
            List->DeleteWithFile(Task);
    });
    return true;
}

bool CleanTasks(TRecycledDataList *List)
{
    if (!List)
        return false;
    int count = 0;
    const TTaskQuestion question = QuestionFor(dpCleanBin, Select(*List, QStringLiteral("*")), count);
    if (count == 0)
        return false;
    const int answer = Confirm(question);
    if (answer == Platform::drYes)
        List->ClearTasks();
    else if (answer == Platform::drYesChecked)
        List->ClearWithFile();
    else
        return false;
    return true;
}

bool RestoreTasks(TRecycledDataList *List, const QString &FileNumbers)
{
    if (!List)
        return false;
    for (const TSelected &one : Select(*List, FileNumbers)) {
        if (one.Task)
            List->Restore(one.Task);
    }
    return true;
}

// ------------------------------------------------------------- start and stop

namespace {

// The question before a task whose partial file could not move begins anew.
bool AskStartAnew(const TDownSongTask &Task, const QString &DownloadPath, const QString &Why)
{
    const QString question =
        QStringLiteral("《%1》原来的下载目录不能再用，已下载的部分无法移到当前的下载目录 %2（%3）。\n"
                       "要在当前的下载目录重新下载吗？原目录中已下载的部分不会删除。")
            .arg(ShownName(Task), DownloadPath, Why);
    return Platform::DesktopServices()->ConfirmDlg(question, QString(), QString()) == Platform::drYes;
}

} // namespace

bool StartTasks(TDownloadingDataList *List, const QString &FileNumbers, int UserId, TPortals *Portals, bool StartNow,
                const QString &DownloadPath, int *Started, QStringList *Blocked)
{
    if (Started)
        *Started = 0;
    if (!List)
        return false;
    if (UserId <= 0) {
        List->OnValidate.FireQuietly(1);
        return false;
    }
    const int freeSlots = List->DownThreadCountMax() - List->DownThreadCount();
    int position = 0;
    for (const TSelected &one : Select(*List, FileNumbers)) {
        const int k = position++;
        TDownSongTask *task = one.Task;
        if (!task)
            continue;
        try {
            QString why;
            if (TaskNeedsNewFolder(*task, DownloadPath)) {
                if (task->HasDownloadThrd()) {
                    // Its failed run is still going (it tries again after a
                    // pause, in the old folder): it is asked to end, and its
                    // files must not move under it. StartTasksAnew moves and
                    // starts it once it has ended.
                    task->EndRun();
                    if (Blocked) {
                        Blocked->append(one.Number);
                        if (Started)
                            ++*Started;
                    }
                    continue;
                }
                if (!List->Data()->MoveATask(task, DownloadPath, why)) {
                    if (Blocked)
                        Blocked->append(one.Number);
                    continue;
                }
            }
            task->SetUserID(UserId);
            task->SetPortals(Portals);
            task->Book();
            if (StartNow && k < freeSlots)
                task->Start();
            if (Started && (task->Booked() || task->HasDownloadThrd()))
                ++*Started;
        } catch (...) {
        }
    }
    List->ReallotRatedSpeed();
    return true;
}

int StartTasksAnew(TDownloadingDataList *List, const QStringList &Numbers, const QString &DownloadPath, int UserId,
                   TPortals *Portals, bool StartNow, QStringList *Busy)
{
    if (!List || UserId <= 0)
        return 0;
    int started = 0;
    for (const QString &number : Numbers) {
        try {
            TDownSongTask *task = List->FindTask(number);
            QString why;
            if (!task || !TaskNeedsNewFolder(*task, DownloadPath))
                continue;
            if (task->HasDownloadThrd()) {
                if (Busy)
                    Busy->append(number);
                continue;
            }
            // Tried again first: what held the part back may have gone (the
            // run that still went), and the question names what holds it now.
            if (List->Data()->MoveATask(task, DownloadPath, why)) {
                int one = 0;
                StartTasks(List, number, UserId, Portals, StartNow, DownloadPath, &one);
                started += one;
                continue;
            }
            if (!AskStartAnew(*task, DownloadPath, why))
                continue;
            // Found again: the list may have changed while the question was open.
            task = List->FindTask(number);
            if (!task || !TaskNeedsNewFolder(*task, DownloadPath)
                || !List->Data()->MoveATask(task, DownloadPath, why, true))
                continue;
            int one = 0;
            StartTasks(List, number, UserId, Portals, StartNow, DownloadPath, &one);
            started += one;
        } catch (...) {
        }
    }
    return started;
}

QString FailedTaskNumbers(TDownloadingDataList *List)
{
    if (!List)
        return QString();
    QStringList numbers;
    TDownSongTaskList::TLocker hold(*List);
    for (const TDownSongTask *task : List->Tasks()) {
        if (task->State() == dksError)
            numbers << task->TaskNumber();
    }
    return numbers.join(u',');
}

QString BookedTaskNumbers(TDownloadingDataList *List)
{
    if (!List)
        return QString();
    QStringList numbers;
    TDownSongTaskList::TLocker hold(*List);
    for (const TDownSongTask *task : List->Tasks()) {
        if (task->Booked())
            numbers << task->TaskNumber();
    }
    return numbers.join(u',');
}

bool StopTasks(TDownloadingDataList *List, const QString &FileNumbers)
{
    if (!List)
        return false;
    for (const TSelected &one : Select(*List, FileNumbers)) {
        if (!one.Task)
            continue;
        try {
            one.Task->UnBook();
            one.Task->Pause();
        } catch (...) {
        }
    }
    List->ReallotRatedSpeed();
    return true;
}

// ------------------------------------------------------------- finished files

namespace {

// TargetDir + TargetFile of the task numbered FileNumber; empty when the list
// does not hold it.
QString FinishedFile(TDownloadedDataList *List, const QString &FileNumber)
{
    if (!List)
        return QString();
    TDownSongTaskList::TLocker hold(*List);
    const TDownSongTask *task = List->FindTask(FileNumber);
    return task ? task->TargetDir() + task->TargetFile() : QString();
}

} // namespace

bool PlayTask(TDownloadedDataList *List, const QString &FileNumber)
{
    try {
        const QString path = FinishedFile(List, FileNumber);
        if (path.isEmpty() || !QFileInfo(path).isFile())
            return false;
        return Platform::DesktopServices()->OpenFile(path);
    } catch (...) {
        return false;
    }
}

bool FolderTask(TDownloadedDataList *List, const QString &FileNumber)
{
    try {
        const QString path = FinishedFile(List, FileNumber);
        // A file manager asked to select a file that is gone shows nothing
        // the operator could act on: the page offers to download it again.
        if (path.isEmpty() || !QFileInfo(path).isFile())
            return false;
        return Platform::DesktopServices()->ShowInFolder(path);
    } catch (...) {
        return false;
    }
}

QString MissingFile(TDownloadedDataList *List, const QString &FileNumber)
{
    try {
        const QString path = FinishedFile(List, FileNumber);
        return path.isEmpty() || QFileInfo(path).isFile() ? QString() : path;
    } catch (...) {
        return QString();
    }
}

bool DownloadAgain(TDownloadedDataList *List, TDownloadingDataList *Downloading, const QString &FileNumber,
                   const QString &DownloadPath, int UserId, TPortals *Portals)
{
    if (!List || !Downloading)
        return false;
    try {
        const QString path = MissingFile(List, FileNumber);
        if (path.isEmpty())
            return false;
        QString name;
        {
            TDownSongTaskList::TLocker hold(*List);
            if (const TDownSongTask *task = List->FindTask(FileNumber))
                name = ShownName(*task);
        }
        const QString question = QStringLiteral("文件已不存在：%1\n要重新下载《%2》吗？它将作为新的下载任务加入“正在下载”，"
                                                "保存到当前的下载目录。")
                                     .arg(path, name);
        const int answer = Platform::DesktopServices()->ConfirmDlg(question, QString(), QString());
        if (answer != Platform::drYes)
            return false;
        if (UserId <= 0) {
            Downloading->OnValidate.FireQuietly(1);
            return false;
        }
        // Found again: the list may have changed while the question was open.
        TDownSongTask *task = List->FindTask(FileNumber);
        if (!task)
            return false;
        const TZantSongFile song = task->SongFileInfo();
        // The row goes first: the add skips a number any list still holds.
        List->Delete(task);
        (new TBatchAddTaskThread(Downloading, TZantSongFiles{song}, DownloadPath, UserId, Portals))->Start();
        return true;
    } catch (...) {
        return false;
    }
}

// ------------------------------------------------------------- batch work

namespace {
// The adding part of BatchAddTasks, the list's batch use already granted.
void AddSongFiles(TDownloadingDataList *List, const TZantSongFiles &files, const QString &DownloadPath,
                  TPortals *Portals, int UserId);
} // namespace

namespace {
// Both adds run under the list's batch use and need a signed-in user (without
// one the page is asked to sign in first); false: nothing is to be added.
bool MayAdd(TDownloadingDataList *List, int UserId)
{
    if (UserId <= 0) {
        List->OnValidate.FireQuietly(1);
        return false;
    }
    return true;
}
} // namespace

void BatchAddTasks(TDownloadingDataList *List, const QString &SongFileInfos, const QString &DownloadPath,
                   TPortals *Portals, int UserId)
{
    // The batch thread (or the caller's).
    TDownloadingDataList::TBatchUse use(List);
    if (!use.Granted() || !MayAdd(List, UserId))
        return;
    TZantSongFiles files;
    if (!FromJson(SongFileInfos, files))
        return;
    AddSongFiles(List, files, DownloadPath, Portals, UserId);
}

void BatchAddSongFiles(TDownloadingDataList *List, const TZantSongFiles &Files, const QString &DownloadPath,
                       TPortals *Portals, int UserId)
{
    // The batch thread (or the caller's).
    TDownloadingDataList::TBatchUse use(List);
    if (!use.Granted() || !MayAdd(List, UserId))
        return;
    AddSongFiles(List, Files, DownloadPath, Portals, UserId);
}

namespace {

// The numbers of the songs the service refuses to the user's level, asked
// before any is added (the list is not held while the service answers); the
// operator is told of them and the catalogue that they are not downloading.
// A service that does not answer is not asked again: the workers will find
// out and say so on the rows.
QSet<QString> RefuseForLevel(TDownloadingDataList *List, const TZantSongFiles &Files, TPortals *Portals, int UserId)
{
    QSet<QString> refused;
    if (!Portals)
        return refused;
    QStringList numbers, names;
    QString reason;
    for (const TZantSongFile &file : Files) {
        if (List->Closing())
            break;
        if (file.FileNumber.isEmpty() || refused.contains(file.FileNumber))
            continue;
        try {
            int where = tpNowhere;
            FindTaskAnywhere(List, file.FileNumber, &where);
            if (where != tpNowhere)
                continue;
            TDownSongAddrRequest request;
            request.FileNumber = file.FileNumber;
            request.UserId = UserId;
            TDownSongAddr address;
            if (Portals->GetDownSongAddr(request, address) < 1)
                break;
            if (!IsLevelRefusal(address.Rights))
                continue;
            refused.insert(file.FileNumber);
            numbers.append(file.FileNumber);
            names.append(file.SongInfo.SongName.isEmpty() ? file.FileNumber : file.SongInfo.SongName);
            if (reason.isEmpty())
                reason = address.Rights.Reason;
        } catch (...) {
        }
    }
    if (!refused.isEmpty()) {
        const TZantUser user = TMainDataDM::SignedInUser();
        TSongLevels levels;
        if (user.UserId != 0 && user.UserId == UserId)
            levels.User = TSongLevel{user.VipId, user.VipName};
        List->OnRefuse.FireQuietly(numbers.join(u','), RefusedSongsLine(names, reason, levels));
    }
    return refused;
}

void AddSongFiles(TDownloadingDataList *List, const TZantSongFiles &files, const QString &DownloadPath,
                  TPortals *Portals, int UserId)
{
    const QSet<QString> refused = RefuseForLevel(List, files, Portals, UserId);
    QList<TDownSongTask *> added;
    List->BeginUpdate();
    for (const TZantSongFile &file : std::as_const(files)) {
        if (List->Closing())
            break;
        if (file.FileNumber.isEmpty() || refused.contains(file.FileNumber))
            continue;
        try {
            // A number any list holds is skipped: one downloading is left as it
            // is, and one downloaded or in the recycle bin stays there (taking
            // it back would need the user's word; reporting it as added would
            // announce a task the downloading list does not hold).
            int where = tpNowhere;
            FindTaskAnywhere(List, file.FileNumber, &where);
            if (where != tpNowhere)
                continue;
            auto task = std::make_unique<TDownSongTask>();
            task->SetTaskNumber(file.FileNumber);
            task->SetPortals(Portals);
            task->SetSongFileInfo(file);
            task->Prepare();
            task->SetTargetDir(DownloadPath);
            task->SetUserID(UserId);
            task->Book();
            // Finished before it enters the list: from then on the UI thread
            // may drop it at any moment.
            TDownSongTask *raw = task.get();
            List->AddNew(raw);
            if (List->IndexOf(raw) >= 0) {
                task.release();
                added.append(raw);
            }
        } catch (...) {
        }
    }
    List->EndUpdate();
    AnnounceAdded(List, added);
}

} // namespace

void BatchImportTasks(TDownloadingDataList *List, const QStringList &Files, const QString &DownloadPath,
                      TPortals *Portals, int UserId)
{
    // The batch thread (or the caller's).
    TDownloadingDataList::TBatchUse use(List);
    if (!use.Granted())
        return;
    if (UserId <= 0) {
        List->OnValidate.FireQuietly(1);
        return;
    }
    QList<TDownSongTask *> added;
    List->BeginUpdate();
    for (const QString &file : Files) {
        if (List->Closing())
            break;
        if (file.isEmpty())
            continue;
        try {
            // As in the batch add, a number any list holds is skipped.
            int where = tpNowhere;
            FindTaskAnywhere(List, ReadTaskFileNumber(file), &where);
            if (where != tpNowhere)
                continue;
            TDownSongTask *task = List->Import(file, [&](TDownSongTask *Task) {
                Task->SetTargetDir(DownloadPath);
                Task->SetUserID(UserId);
                Task->SetPortals(Portals);
                Task->Book();
            });
            if (task)
                added.append(task);
        } catch (...) {
        }
    }
    List->EndUpdate();
    AnnounceAdded(List, added);
}

// ------------------------------------------------------------- batch threads

TBatchAddTaskThread::TBatchAddTaskThread(TDownloadingDataList *DownloadingList, const QString &SongFileInfos,
                                         const QString &DownloadPath, int UserId, TPortals *Portals)
    : FDownloadingList(DownloadingList), FSongFileInfos(SongFileInfos), FDownloadPath(DownloadPath),
      FUserId(UserId), FPortals(Portals),
      FUse(std::make_unique<TDownloadingDataList::TBatchUse>(DownloadingList))
{
}

TBatchAddTaskThread::TBatchAddTaskThread(TDownloadingDataList *DownloadingList, const TZantSongFiles &SongFiles,
                                         const QString &DownloadPath, int UserId, TPortals *Portals)
    : FDownloadingList(DownloadingList), FSongFiles(SongFiles), FDownloadPath(DownloadPath), FUserId(UserId),
      FPortals(Portals), FUse(std::make_unique<TDownloadingDataList::TBatchUse>(DownloadingList))
{
}

TBatchAddTaskThread::~TBatchAddTaskThread()
{
    wait();
}

void TBatchAddTaskThread::Start()
{
    StartFreeing(this);
}

void TBatchAddTaskThread::Execute()
{
    if (!FUse || !FUse->Granted())
        return;
    if (FSongFiles)
        BatchAddSongFiles(FDownloadingList, *FSongFiles, FDownloadPath, FPortals, FUserId);
    else
        BatchAddTasks(FDownloadingList, FSongFileInfos, FDownloadPath, FPortals, FUserId);
}

void TBatchAddTaskThread::run()
{
    // The batch thread.
    try {
        Execute();
    } catch (...) {
    }
    // Last touch of the list: it may go right after.
    FUse.reset();
}

TBatchImportTaskThread::TBatchImportTaskThread(TDownloadingDataList *DownloadingList, const QStringList &Files,
                                               const QString &DownloadPath, int UserId, TPortals *Portals)
    : FDownloadingList(DownloadingList), FFiles(Files), FDownloadPath(DownloadPath), FUserId(UserId),
      FPortals(Portals), FUse(std::make_unique<TDownloadingDataList::TBatchUse>(DownloadingList))
{
}

TBatchImportTaskThread::~TBatchImportTaskThread()
{
    wait();
}

void TBatchImportTaskThread::Start()
{
    StartFreeing(this);
}

void TBatchImportTaskThread::Execute()
{
    if (FUse && FUse->Granted())
        BatchImportTasks(FDownloadingList, FFiles, FDownloadPath, FPortals, FUserId);
}

void TBatchImportTaskThread::run()
{
    // The batch thread.
    try {
        Execute();
    } catch (...) {
    }
    FUse.reset();
}

// ------------------------------------------------------------- page actions

void AddTasks(TDownloadingDataList *List, const QString &SongFiles, const QString &DownloadPath, int UserId,
              TPortals *Portals)
{
    if (!List)
        return;
    try {
        (new TBatchAddTaskThread(List, SongFiles, DownloadPath, UserId, Portals))->Start();
    } catch (...) {
    }
}

bool ImportTasks(TDownloadingDataList *List, int UserId, TPortals *Portals, TZantAppData *AppData)
{
    if (!List)
        return false;
    try {
        Platform::TOpenFilesOptions options;
        options.Filter = QStringLiteral("任务配置文件|*.cf");
        options.DefaultExt = QStringLiteral("cf");
        options.MultiSelect = true;
        const QStringList files = Platform::DesktopServices()->OpenFilesDlg(options);
        if (files.isEmpty())
            return false;
        const QString dir = QFileInfo(files.first()).absolutePath() + u'/';
        (new TBatchImportTaskThread(List, files, dir, UserId, Portals))->Start();
        if (AppData)
            AppData->SetImportPath(dir);
        return true;
    } catch (...) {
        return false;
    }
}

// ------------------------------------------------------------- proxy

QString TProxySettings::PortAsString(int Value)
{
    return Value == -1 ? QString() : QString::number(Value);
}

int TProxySettings::PortAsInteger(const QString &Value)
{
    qint32 port = -1;
    return ZantJsonRead::TextToInt(Value.trimmed(), port) ? port : -1;
}

std::optional<TProxySettings> GetProxySetting(TZantAppData *AppData)
{
    if (!AppData)
        return std::nullopt;
    try {
        TProxySettings proxy;
        proxy.Host = AppData->GetSetting(QStringLiteral("Proxy_Host"));
        proxy.Port = TProxySettings::PortAsInteger(AppData->GetSetting(QStringLiteral("Proxy_Port")));
        proxy.UserName = AppData->GetSetting(QStringLiteral("Proxy_UserName"));
        proxy.Password = AppData->GetSetting(QStringLiteral("Proxy_Password"));
        return proxy;
    } catch (...) {
        return std::nullopt;
    }
}

bool SetProxySetting(TZantAppData *AppData, const TProxySettings &Proxy)
{
    if (!AppData)
        return false;
    try {
        return AppData->SetSetting(QStringLiteral("Proxy_Host"), Proxy.Host)
            && AppData->SetSetting(QStringLiteral("Proxy_Port"), TProxySettings::PortAsString(Proxy.Port))
            && AppData->SetSetting(QStringLiteral("Proxy_UserName"), Proxy.UserName)
            && AppData->SetSetting(QStringLiteral("Proxy_Password"), Proxy.Password);
    } catch (...) {
        return false;
    }
}
