#include "DownSongTasks.h"

#include "DownResources.h"
#include "IniFile.h"
#include "MainData.h"
#include "Paths.h"
#include "SongBroadcast.h"
#include "SongOutcome.h"
#include "SongProbe.h"
#include "zantLiteSongBase.h"
#include "zantPortalLists.h"
#include "zantTelnet.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>
#include <QHashFunctions>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <unordered_map>

#include <dlfcn.h>

namespace {

const QString SystemIniName = QStringLiteral("system.ini");

// Every song task's StartPrepare threads are counted under this lock.
std::mutex GPrepareLock;
std::condition_variable GPrepareDone;

// The rests of the song file records that live, by a hash of their values:
// an equal rest made later shares the block. Entries of blocks that are gone
// are swept out when the table has doubled since the last sweep.
class TSongFileRests
{
public:
    std::shared_ptr<const TZantSongFile> Share(TZantSongFile &&Rest)
    {
        const size_t hash = Hash(Rest);
        std::lock_guard lock(FLock);
        const auto [first, last] = FRests.equal_range(hash);
        for (auto entry = first; entry != last; ++entry) {
            if (auto live = entry->second.lock(); live && *live == Rest)
                return live;
        }
        auto made = std::make_shared<const TZantSongFile>(std::move(Rest));
        if (FRests.size() >= 2 * FSwept + 64) {
            for (auto entry = FRests.begin(); entry != FRests.end();) {
                if (entry->second.expired())
                    entry = FRests.erase(entry);
                else
                    ++entry;
            }
            FSwept = FRests.size();
        }
        FRests.emplace(hash, made);
        return made;
    }

private:
    static size_t Hash(const TZantSongFile &Rest)
    {
        const TZantSongInfo &song = Rest.SongInfo;
        return qHashMulti(0, Rest.MultimediaContainer, Rest.OverallBitRate, Rest.AudioCoded, Rest.VideoCoded,
                          Rest.AudioResolution, Rest.VideoResolution, Rest.AudioBitRate, Rest.VideoBitRate,
                          Rest.AudioCount, Rest.VideoCount, Rest.Sound, Rest.Track, song.Version,
                          song.LanguageName, song.AlbumName, song.Description, song.IsChorus, song.Tag,
                          song.MtvStyle, song.MusicStyle, song.Feeling);
    }

    std::mutex FLock;
    std::unordered_multimap<size_t, std::weak_ptr<const TZantSongFile>> FRests;
    size_t FSwept = 0;
};

TSongFileRests &SongFileRests()
{
    static TSongFileRests rests;
    return rests;
}

// The song information of FileNumber for a record that has none (or when
// IsForce): the song cache first, then the service, whose answer goes into the
// cache. Blocking; touches no task. Failures leave what could be read. Answers
// the service call's result (1 also when none was needed; negative when no
// portal answered or there is no client).
int LookUpSongFile(TPortals *Portals, const QString &FileNumber, bool IsForce, TZantSongFile &SongFile)
{
    if (!SongFile.SongInfo.SongName.isEmpty() && !IsForce)
        return 1;
    try {
        ::GetSongFileInfo(FileNumber, SongFile);
    } catch (...) {
    }
    if (!SongFile.SongInfo.SongName.isEmpty())
        return 1;
    if (!Portals)
        return TPortalList::ErrClassifyFailed;
    int called = TPortalList::ErrClassifyFailed;
    try {
        TSongFileInfoRequest request;
        request.FileNumber = FileNumber;
        called = Portals->GetSongFileInfo(request, SongFile);
        if (called >= 1)
            ::SetSongFileInfo(SongFile);
    } catch (...) {
    }
    return called;
}

// A file name the service gave that names a file inside the target folder.
bool IsPlainFileName(const QString &Name)
{
    return !Name.isEmpty() && Name != QStringLiteral(".") && Name != QStringLiteral("..")
        && !Name.contains(u'/') && !Name.contains(u'\\');
}

// Where each text field of the import record lives.
constexpr TZantText TZantSongInfo_V1::*TextMembers[] = {
    &TZantSongInfo_V1::SongNumber,   &TZantSongInfo_V1::SongName,     &TZantSongInfo_V1::FilePath,
    &TZantSongInfo_V1::SingerName,   &TZantSongInfo_V1::PYCode,       &TZantSongInfo_V1::LanguageName,
    &TZantSongInfo_V1::TypeName,     &TZantSongInfo_V1::SongTag,      &TZantSongInfo_V1::MtvStyle,
    &TZantSongInfo_V1::MusicStyle,   &TZantSongInfo_V1::MediaType,    &TZantSongInfo_V1::Special,
};
static_assert(std::size(TextMembers) == TSongImportRecord::tfCount);

} // namespace

// ---------------------------------------------------------------- naming rule

TNamingRule TNamingRule::Read(const QString &FileName)
{
    const TIniFile ini(FileName);
    const QString section = QStringLiteral("Naming");
    const auto read = [&](const char *Key) { return ini.ReadString(section, QString::fromLatin1(Key), QString()); };
    TNamingRule rule;
    rule.RuleFormula = read("Formula");
    rule.SingerNull = read("ANull");
    rule.LaguageNull = read("LNull");
    rule.TypeNull = read("TNull");
    rule.TrackNull = read("RNull");
    rule.TrackLeft = read("RLeft");
    rule.TrackRight = read("RRight");
    return rule;
}

QString ApplyNamingRule(const TNamingRule &Rule, const TZantSongFile &SongFile)
{
    const TZantSongInfo &song = SongFile.SongInfo;
    if (song.SongName.isEmpty())
        return QString();
    const QString type = song.Tag.isEmpty() ? Rule.TypeNull : song.Tag.section(u',', 0, 0);
    const QString track = SongFile.Track == 1 ? Rule.TrackLeft
        : SongFile.Track == 2                 ? Rule.TrackRight
                                              : Rule.TrackNull;
    // In this order, each over the text the ones before produced: a value that
    // holds a later token has that token replaced too.
    QString name = Rule.RuleFormula;
    name.replace(QStringLiteral("n?"), song.SongName, Qt::CaseInsensitive);
    name.replace(QStringLiteral("a?"), song.SingerName.isEmpty() ? Rule.SingerNull : song.SingerName,
                 Qt::CaseInsensitive);
    name.replace(QStringLiteral("l?"), song.LanguageName.isEmpty() ? Rule.LaguageNull : song.LanguageName,
                 Qt::CaseInsensitive);
    name.replace(QStringLiteral("t?"), type, Qt::CaseInsensitive);
    name.replace(QStringLiteral("r?"), track, Qt::CaseInsensitive);
    return name;
}

// -------------------------------------------------------------- import record

TSongImportRecord::TSongImportRecord()
{
    std::memset(&FRecord, 0, sizeof FRecord);
}

void TSongImportRecord::SetText(TTextField Field, const QString &Value)
{
    FTexts[Field] = Platform::TRefCountedText(Value);
    FRecord.*TextMembers[Field] = FTexts[Field].Data();
}

QString TSongImportRecord::Text(TTextField Field) const
{
    return FTexts[Field].ToString();
}

TSongImportRecord SongFileToInfoV1(const TZantSongFile &SongFile)
{
    const TZantSongInfo &song = SongFile.SongInfo;
    TSongImportRecord result;
    result.SetText(TSongImportRecord::tfSongNumber, song.SongNumber);
    result.SetText(TSongImportRecord::tfSongName, song.SongName);
    result.SetText(TSongImportRecord::tfSingerName, song.SingerName);
    result.SetText(TSongImportRecord::tfPYCode, song.PYCode);
    result.SetText(TSongImportRecord::tfLanguageName, song.LanguageName);
    result.SetText(TSongImportRecord::tfSongTag, song.Tag);
    result.SetText(TSongImportRecord::tfMtvStyle, song.MtvStyle);
    result.SetText(TSongImportRecord::tfMusicStyle, song.MusicStyle);
    result.SetText(TSongImportRecord::tfSpecial, song.AlbumName);
    TZantSongInfo_V1 &numbers = result.Numbers();
    numbers.CharsCount = song.CharsCount;
    numbers.PublishDate = song.PublishDate;
    numbers.Track = SongFile.Track;
    numbers.Sound = SongFile.Sound;
    return result;
}

// ----------------------------------------------------------- TCompactSongFile

TCompactSongFile::TCompactSongFile(const TZantSongFile &File)
    : FQuality(File.Quality), FDuration(File.Duration), FFileSize(File.FileSize),
      FCharsCount(File.SongInfo.CharsCount)
{
    const QString *const parts[ftCount] = {&File.FileNumber,          &File.FileName,
                                           &File.SongInfo.SongNumber, &File.SongInfo.SongName,
                                           &File.SongInfo.SingerName, &File.SongInfo.PYCode};
    qsizetype length = 0;
    for (const QString *part : parts)
        length += part->size();
    // Where the parts end is kept in 32 bits: a record whose texts do not
    // fit (four billion code units) keeps their beginning.
    length = std::min<qsizetype>(length, std::numeric_limits<quint32>::max());
    FTexts.reserve(length);
    for (int i = 0; i < ftCount; ++i) {
        FTexts += parts[i]->left(length - FTexts.size());
        if (i < ftCount - 1)
            FEnds[i] = quint32(FTexts.size());
    }
    FTexts.squeeze();

    TZantSongFile rest = File;
    rest.FileNumber.clear();
    rest.FileName.clear();
    rest.SongInfo.SongNumber.clear();
    rest.SongInfo.SongName.clear();
    rest.SongInfo.SingerName.clear();
    rest.SongInfo.PYCode.clear();
    rest.Quality = 0;
    rest.Duration = 0;
    rest.FileSize = 0;
    rest.SongInfo.CharsCount = 0;
    if (!(rest == TZantSongFile()))
        FRest = SongFileRests().Share(std::move(rest));
}

QString TCompactSongFile::Part(int Field) const
{
    const qsizetype begin = Field == 0 ? 0 : FEnds[Field - 1];
    const qsizetype end = Field == ftCount - 1 ? FTexts.size() : FEnds[Field];
    return end > begin ? FTexts.mid(begin, end - begin) : QString();
}

TZantSongFile TCompactSongFile::SongFile() const
{
    TZantSongFile file = FRest ? *FRest : TZantSongFile();
    file.FileNumber = Part(ftFileNumber);
    file.FileName = Part(ftFileName);
    file.SongInfo.SongNumber = Part(ftSongNumber);
    file.SongInfo.SongName = Part(ftSongName);
    file.SongInfo.SingerName = Part(ftSingerName);
    file.SongInfo.PYCode = Part(ftPYCode);
    file.Quality = FQuality;
    file.Duration = FDuration;
    file.FileSize = FFileSize;
    file.SongInfo.CharsCount = FCharsCount;
    return file;
}

// -------------------------------------------------------------- TDownSongTask

TDownSongTask::TDownSongTask() = default;

TDownSongTask::~TDownSongTask()
{
    // The worker must not see a half-destroyed song task.
    DetachDownloadThrd();
    {
        QMutexLocker lock(&FLock);
        FDownSongThrd = nullptr;
    }
    std::unique_lock lock(GPrepareLock);
    GPrepareDone.wait(lock, [this] { return FPrepareThreads == 0; });
}

int TDownSongTask::UserID() const
{
    QMutexLocker lock(&FLock);
    return FUserID;
}

void TDownSongTask::SetUserID(int Value)
{
    QMutexLocker lock(&FLock);
    FUserID = Value;
}

TPortals *TDownSongTask::Portals() const
{
    QMutexLocker lock(&FLock);
    return FPortals;
}

void TDownSongTask::SetPortals(TPortals *Value)
{
    QMutexLocker lock(&FLock);
    FPortals = Value;
}

QString TDownSongTask::TaskNumber() const
{
    QMutexLocker lock(&FLock);
    return FTaskNumber;
}

void TDownSongTask::SetTaskNumber(const QString &Value)
{
    QMutexLocker lock(&FLock);
    FTaskNumber = Value;
    // A task without a name is known by its number; that is no change the page
    // or the store must hear of, and no file names follow from it yet.
    if (TaskName().isEmpty())
        SetTaskNameQuietly(Value);
}

bool TDownSongTask::Recycled() const
{
    QMutexLocker lock(&FLock);
    return FRecycled;
}

void TDownSongTask::SetRecycled(bool Value)
{
    QMutexLocker lock(&FLock);
    FRecycled = Value;
}

QString TDownSongTask::FileSha256() const
{
    QMutexLocker lock(&FLock);
    if (FSha256Binary)
        return QString::fromLatin1(FFileSha256.toHex());
    return QString(reinterpret_cast<const QChar *>(FFileSha256.constData()), FFileSha256.size() / 2);
}

void TDownSongTask::SetFileSha256(const QString &Value)
{
    const bool digest = Value.size() == 64 && std::all_of(Value.cbegin(), Value.cend(), [](QChar C) {
        return (C >= u'0' && C <= u'9') || (C >= u'a' && C <= u'f');
    });
    const QByteArray bytes = digest ? QByteArray::fromHex(Value.toLatin1())
                                    : QByteArray(reinterpret_cast<const char *>(Value.utf16()), Value.size() * 2);
    QMutexLocker lock(&FLock);
    FSha256Binary = digest;
    FFileSha256 = bytes;
}

TZantSongFile TDownSongTask::SongFileInfo() const
{
    QMutexLocker lock(&FLock);
    return FSongFileInfo.SongFile();
}

void TDownSongTask::SetSongFileInfo(const TZantSongFile &Value)
{
    // Split outside the task's lock: sharing the rest takes a lock of its own.
    TCompactSongFile compact(Value);
    QMutexLocker lock(&FLock);
    FSongFileInfo = std::move(compact);
}

TDownSongThrd *TDownSongTask::DownSongThrd() const
{
    QMutexLocker lock(&FLock);
    return FDownSongThrd;
}

void TDownSongTask::GetSongFileInfo(bool IsForce)
{
    LookUpInfo(IsForce);
}

int TDownSongTask::LookUpInfo(bool IsForce)
{
    TZantSongFile info;
    QString number;
    TPortals *portals = nullptr;
    {
        QMutexLocker lock(&FLock);
        info = FSongFileInfo.SongFile();
        number = FTaskNumber;
        portals = FPortals;
    }
    if (!info.SongInfo.SongName.isEmpty() && !IsForce)
        return 1;
    const int called = LookUpSongFile(portals, number, IsForce, info);
    SetSongFileInfo(info);
    return called;
}

QString TDownSongTask::QualityLabel(int Quality)
{
    switch (Quality) {
    case 1:
        return QStringLiteral("一般");
    case 2:
        return QStringLiteral("标清");
    case 3:
        return QStringLiteral("高清");
    case 4:
        return QStringLiteral("超清");
    case 5:
        return QStringLiteral("蓝光");
    default:
        return QString();
    }
}

QString TDownSongTask::SongTaskName(const TZantSongFile &SongFile)
{
    const TZantSongInfo &song = SongFile.SongInfo;
    QString name = song.SongName;
    // Blank-only texts add nothing; the others are appended as they stand.
    if (!TrimBlanks(song.SingerName).isEmpty())
        name += u'_' + song.SingerName;
    if (!TrimBlanks(song.LanguageName).isEmpty())
        name += u'_' + song.LanguageName;
    const QString quality = QualityLabel(SongFile.Quality);
    if (!quality.isEmpty())
        name += u'[' + quality + u']';
    return CleanFileName(name);
}

bool TDownSongTask::Prepare()
{
    return PrepareWith([this] { return LookUpInfo(false); });
}

bool TDownSongTask::PrepareWith(const std::function<int()> &FetchInfo)
{
    SetPreparing(true);
    Changed(QStringLiteral("State"));
    int called = 1;
    try {
        called = FetchInfo();
    } catch (const EDownTaskDetached &) {
        throw;  // the task is gone: nothing more may touch it
    } catch (...) {
    }
    const TZantSongFile info = SongFileInfo();
    if (info.SongInfo.SongName.isEmpty()) {
        // Also when the same text is already there (then the setter changes nothing).
        SetPreparing(false);
        const TSongOutcome outcome = MapSongInfoFailure(called, TaskNumber());
        SetError(outcome.TaskText, outcome.Class, outcome.Hint);
        return false;
    }
    try {
        SetTaskName(SongTaskName(info));
    } catch (...) {
    }
    try {
        SetFileSize(info.FileSize);
    } catch (...) {
    }
    TDownloadTask::Prepare();
    SetPreparing(false);
    Changed(QStringLiteral("State,Prepared"));
    return Prepared();
}

void TDownSongTask::StartPrepare()
{
    {
        std::lock_guard lock(GPrepareLock);
        ++FPrepareThreads;
    }
    const auto done = [this] {
        // Notified under the lock: the destructor may free the task right after.
        std::lock_guard lock(GPrepareLock);
        --FPrepareThreads;
        GPrepareDone.notify_all();
    };
    try {
        QThread *thread = QThread::create([this, done] {
            // The preparing thread.
            try {
                Prepare();
            } catch (...) {
            }
            done();
        });
        if (QCoreApplication *app = QCoreApplication::instance()) {
            // Deleted on the UI thread, whichever thread started it.
            thread->moveToThread(app->thread());
            QObject::connect(thread, &QThread::finished, thread, &QObject::deleteLater, Qt::QueuedConnection);
        }
        thread->start();
    } catch (...) {
        done();
    }
}

void TDownSongTask::Start()
{
    ClearError();
    TDownloadTask::Start();
}

TDownloadThrd *TDownSongTask::CreateDownloadThrd()
{
    // FLock is held by Start.
    auto *thrd = new TDownSongThrd(this);
    FDownSongThrd = thrd;
    return thrd;
}

void TDownSongTask::DownloadThrdTerminated(TDownloadThrd *Thrd)
{
    // UI thread.
    TPortals *portals = nullptr;
    TNotifyMyActionInfo action;
    {
        QMutexLocker lock(&FLock);
        if (FDownSongThrd == Thrd)
            FDownSongThrd = nullptr;
        portals = FPortals;
        action.UserId = FUserID;
        action.Action = 32;
        action.ObjectId = FTaskNumber;
    }
    // From a thread of the command client: an exchange with a service that is
    // down must not hold the UI thread. The worker sent 31 and 33 before it
    // ended, so 32 still comes last.
    if (portals) {
        try {
            portals->NotifyMyActionInThread(action);
        } catch (...) {
        }
    }
    TDownloadTask::DownloadThrdTerminated(Thrd);
}

// -------------------------------------------------------------- TDownSongThrd

TDownSongThrd::TDownSongThrd(TDownSongTask *ATask) : TDownloadThrd(ATask)
{
}

TDownSongTask *TDownSongThrd::DownSongTask() const
{
    return static_cast<TDownSongTask *>(DownloadTask());
}

QString TDownSongThrd::StepLabel(TDownThreadStep DoneStep)
{
    switch (DoneStep) {
    case dtpDoPrepare:
        return QStringLiteral("DOBEGIN");
    case dtpDoBegin:
        return QStringLiteral("DOWNLOAD");
    case dtpDoDownload:
        return QStringLiteral("DOEND");
    case dtpDoIndex:
        return QStringLiteral("DOINDEX");
    default:
        return QString();
    }
}

// Worker thread, attached.
void TDownSongThrd::Execute()
{
    TDownSongTask *task = DownSongTask();
    try {
        if (!task->Prepared()) {
            task->PrepareWith([this] { return FetchSongFileInfo(false); });
            if (!task->Prepared())
                return;
        }
        task->SetDoneStep(dtpDoPrepare);
    } catch (const EDownTaskDetached &) {
        throw;
    } catch (...) {
        // The run goes on; DoneStep stays as it was.
    }
    if (!FetchDownAddress())
        return;
    task->SetDoneStep(dtpDoBegin);
    if (!Download())
        return;
    task->SetDoneStep(dtpDoDownload);
    if (!VerifySong())
        return;
    if (FinishSong()) {
        task->SetDoneStep(dtpDoEnd);
        const QString dataFile = task->DownDataFile();
        const QString targetFile = task->TargetDir() + task->TargetFile();
        task->SetCompleted(true);
        // Reported now, so that the store says Completed before the data file's
        // name goes; the end handler's report comes only after this thread ends,
        // and a run cut short in between would find neither the completion nor
        // the data file, and fetch the song again beside the finished copy.
        task->Changed(QStringLiteral("Completed"));
        RemoveSpareName(dataFile, targetFile);
    }
}

int TDownSongThrd::FetchSongFileInfo(bool IsForce)
{
    TDownSongTask *task = DownSongTask();
    TZantSongFile info;
    QString number;
    TPortals *portals = nullptr;
    {
        QMutexLocker lock(&task->FLock);
        info = task->FSongFileInfo.SongFile();
        number = task->FTaskNumber;
        portals = task->FPortals;
    }
    if (!info.SongInfo.SongName.isEmpty() && !IsForce)
        return 1;
    int called = 1;
    WithTaskReleased([&] { called = LookUpSongFile(portals, number, IsForce, info); });
    task->SetSongFileInfo(info);
    return called;
}

void TDownSongThrd::NotifyAction(int Action)
{
    TDownSongTask *task = DownSongTask();
    TPortals *portals = task->Portals();
    if (!portals)
        return;
    TNotifyMyActionInfo info;
    info.UserId = task->UserID();
    info.Action = Action;
    info.ObjectId = task->TaskNumber();
    WithTaskReleased([&] {
        try {
            portals->NotifyMyAction(info);
        } catch (...) {
        }
    });
}

bool TDownSongThrd::FetchDownAddress()
{
    TDownSongTask *task = DownSongTask();
    if (!CheckTarget())
        return false;

    TDownSongAddrRequest request;
    request.FileNumber = task->TaskNumber();
    request.UserId = task->UserID();
    TPortals *portals = task->Portals();
    TDownSongAddr address;
    // No client counts as a service that cannot be reached.
    int called = TPortalList::ErrClassifyFailed;
    WithTaskReleased([&] {
        if (!portals)
            return;
        try {
            called = portals->GetDownSongAddr(request, address);
        } catch (...) {
            called = TPortalList::ErrClassifyFailed;
            address = TDownSongAddr();
        }
    });
    // Paused or shut down while the service answered: no error to show.
    if (Terminated())
        return false;

    const TZantUser user = TMainDataDM::SignedInUser();
    TSongLevels levels;
    if (user.UserId != 0 && user.UserId == task->UserID())
        levels.User = TSongLevel{user.VipId, user.VipName};
    const TSongOutcome outcome = MapSongAddress(called, address, levels);
    if (outcome.Failure) {
        task->SetError(outcome.TaskText, outcome.Class, outcome.Hint);
        return false;
    }
    task->SetFtpAccount(address.DownAccount);
    task->SetFileURL(address.FileUrl);
    // The name comes from the service and becomes a local file name: one that
    // would leave the target folder counts as none.
    const QString fileName = FtpFileName(address.FileUrl);
    if (!IsPlainFileName(fileName)) {
        task->SetTargetFile(QString());
        const TSongOutcome bad = MapSongFileName(address.FileUrl);
        task->SetError(bad.TaskText, bad.Class, bad.Hint);
        return false;
    }
    task->SetTargetFile(fileName);
    task->SetSpecialSpeed(address.SpecialDownSpeed);
    if (task->SpecialSpeed() != 0)
        task->Changed(QStringLiteral("SpecialSpeed"));
    return true;
}

bool TDownSongThrd::DownloadOnce()
{
    // The fetch again after a failed check is part of the same run: 31 went already.
    if (RepeatTimes() <= 1 && !FRefetching)
        NotifyAction(31);
    return TDownloadThrd::DownloadOnce();
}

bool TDownSongThrd::HandleError(int ErrorCode, const QString &ErrorMsg, const QString &ErrorDetail)
{
    const bool success = TDownloadThrd::HandleError(ErrorCode, ErrorMsg, ErrorDetail);
    if (success || RepeatTimes() != 3)
        return success;
    TDownSongTask *task = DownSongTask();
    TPortals *portals = task->Portals();
    if (!portals)
        return success;
    TNotifyMyErrorInfo info;
    info.UserId = task->UserID();
    info.FileNumber = task->TaskNumber();
    info.ServerNumber = task->FtpAccount().ServerNumber;
    info.ErrCode = QString::number(ErrorCode);
    // "[STEP](45.67%)message:detail"; one pass of arg(), so a "%1" in the
    // texts stays as it is.
    info.ErrDescription = QStringLiteral("[%1](%2%)%3:%4")
                              .arg(StepLabel(task->DoneStep()), QString::asprintf("%.2f", task->Progress()),
                                   ErrorMsg, ErrorDetail);
    WithTaskReleased([&] {
        try {
            portals->NotifyMyError(info);
        } catch (...) {
        }
    });
    return success;
}

bool TDownSongThrd::VerifySong()
{
    TDownSongTask *task = DownSongTask();
    for (int round = 1;; ++round) {
        const QString dataFile = task->DownDataFile();
        const QFileInfo data(dataFile);
        const qint64 have = data.exists() ? data.size() : -1;
        const qint64 serverSize = task->ServerFileSize() >= 0 ? task->ServerFileSize() : task->FileSize();
        // Not complete by the server's count: no verdict yet; the move refuses
        // it and the next run resumes it.
        if (have < 0 || (serverSize >= 0 && have < serverSize))
            return true;
        // The service's size of the song when it gave one; else the server's.
        const qint64 catalogueSize = task->SongFileInfo().FileSize;
        const qint64 expected = catalogueSize > 0 ? catalogueSize : serverSize;
        const QString known = FDigest.Bytes() == have ? FDigest.HexDigest() : QString();
        TSongCheck check;
        WithTaskReleased([&] { check = VerifySongFile(dataFile, expected, known); });
        task->AppendInfomation(check.Note);
        if (check.Passed) {
            task->SetFileSha256(check.Sha256);
            return true;
        }
        if (Terminated())
            return false;
        if (round >= 2) {
            task->SetErrorText(QStringLiteral("文件已损坏：") + check.Reason);
            return false;
        }
        // Fetched once more from its first byte: a damaged file's head may be
        // what is wrong, so nothing of it is resumed.
        task->AppendInfomation(QStringLiteral("文件校验未通过，重新从头下载."));
        QFile::resize(dataFile, 0);
        task->SetWorkSize(0);
        FRefetching = true;
        if (!Download())
            return false;
    }
}

bool TDownSongThrd::FinishSong()
{
    TDownSongTask *task = DownSongTask();
    if (!MoveToTarget())
        return false;

    const QString iniFile = Platform::ProgramFile(SystemIniName);
    try {
        const TIniFile ini(iniFile);
        if (ini.ReadInteger(QStringLiteral("Function"), QStringLiteral("Rename"), 0) != 0) {
            if (task->SongFileInfo().SongInfo.SongName.isEmpty())
                FetchSongFileInfo(false);
            const TNamingRule rule = TNamingRule::Read(iniFile);
            const QString name = CleanFileName(ApplyNamingRule(rule, task->SongFileInfo()));
            if (!name.isEmpty()) {
                const QString folder = task->TargetDir();
                const QString current = folder + task->TargetFile();
                const QString candidate = GiveFreeName(current, folder, name, ExtractFileExt(current));
                if (!candidate.isEmpty() && candidate != current) {
                    task->SetTargetFile(QFileInfo(candidate).fileName());
                    // The new name is stored before the old one goes: a run
                    // cut short in between still finds the file.
                    task->Changed(QStringLiteral("TargetFile"));
                    RemoveSpareName(current, candidate);
                }
            }
        }
    } catch (const EDownTaskDetached &) {
        throw;
    } catch (...) {
    }

    if (PluginHandle) {
        qint32 result = 0;
        const QString number = task->TaskNumber();
        QString filePath = task->TargetDir() + task->TargetFile();
        try {
            const auto import = reinterpret_cast<TImportSongProc>(::dlsym(PluginHandle, "ImportSong"));
            if (import) {
                FetchSongFileInfo(true);
                TSongImportRecord record = SongFileToInfoV1(task->SongFileInfo());
                record.SetText(TSongImportRecord::tfFilePath, filePath);
                // The record and its texts belong to this frame and outlive the call.
                WithTaskReleased([&] {
                    try {
                        result = import(record.Record());
                    } catch (...) {
                    }
                });
            }
        } catch (const EDownTaskDetached &) {
            throw;
        } catch (...) {
        }
        WithTaskReleased([&] { Platform::BroadcastSongImported(result, number, filePath); });
    }

    NotifyAction(33);
    return true;
}
