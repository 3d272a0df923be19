#pragma once
// Song download tasks: one music-video file of the service, fetched by its file
// number (TaskNumber).
//
// TDownSongTask names itself after the song (song information from the local
// song cache, else from the service) and starts a TDownSongThrd. The worker
// asks the service for the user's right to the file, the FTP account and the
// file's path, downloads it with the machinery of TDownloadThrd, verifies it
// (size, media, SHA-256: VerifySongFile; a file that fails is fetched once
// more from zero, and failing again ends the task with "文件已损坏：..."),
// renames the finished file by the naming formula of system.ini ([Function] Rename,
// [Naming] ...), hands the song to the import plug-in (Plugin/XELD.so,
// "ImportSong"), broadcasts "WM_SONGINFO_IMPORTED" and reports to the service:
// action 31 when the first attempt starts, 33 when the song is finished, the
// error report after a third failed attempt, and 32 when the worker has ended
// (sent from a thread of the command client, never from the UI thread, and
// always after 31 and 33 of the same run).
//
// Threads. As for TDownloadTask: every property may be used from any thread.
// Prepare and GetSongFileInfo block the calling thread for the song cache and,
// when the cache does not know the song, one exchange with the service; call
// them from a worker (StartPrepare runs Prepare on a thread of its own). The
// worker makes its service calls and the plug-in call without holding its task,
// so destroying a task never waits for the service.
#include "DownloadWorker.h"
#include "RefCountedText.h"
#include "zantGlobal_Song_V3.h"

#include <zant/SongImport.h>

#include <QByteArray>
#include <QString>

#include <array>
#include <functional>
#include <memory>

class TPortals;
class TDownSongThrd;
class TDownSongTaskList;

// The naming formula of system.ini, section [Naming]; every field a text.
struct TNamingRule
{
    QString RuleFormula;  // Formula
    QString SingerNull;   // ANull: "a?" of a song without a singer
    QString LaguageNull;  // LNull: "l?" of a song without a language (sic)
    QString TypeNull;     // TNull: "t?" of a song without a tag
    QString TrackNull;    // RNull: "r?" when the track is neither 1 nor 2
    QString TrackLeft;    // RLeft: "r?" when the track is 1
    QString TrackRight;   // RRight: "r?" when the track is 2

    // The rule of [Naming] in the ini file FileName; missing keys are empty.
    static TNamingRule Read(const QString &FileName);
};

// The file name (without extension) that Rule gives the song: empty when the
// song has no name; otherwise the formula with every "n?", "a?", "l?", "t?" and
// "r?" (in that order, ignoring letter case) replaced by the song's name,
// singer, language, first tag and track text. Not yet cleaned for the file
// system (CleanFileName).
QString ApplyNamingRule(const TNamingRule &Rule, const TZantSongFile &SongFile);

// The song-import record together with the texts it points to. Record() stays
// valid while this object lives; copies share the texts, so a copy's record
// is as good as the original's.
class TSongImportRecord
{
public:
    // Every number 0, every text null, every filler byte 0.
    TSongImportRecord();

    const TZantSongInfo_V1 &Record() const { return FRecord; }
    // The numbers and the Boolean of the record (texts through SetText only).
    TZantSongInfo_V1 &Numbers() { return FRecord; }

    enum TTextField {
        tfSongNumber, tfSongName, tfFilePath, tfSingerName, tfPYCode, tfLanguageName,
        tfTypeName, tfSongTag, tfMtvStyle, tfMusicStyle, tfMediaType, tfSpecial,
        tfCount
    };
    // Points the record's text field at a reference-counted copy of Value
    // (null for an empty Value).
    void SetText(TTextField Field, const QString &Value);
    QString Text(TTextField Field) const;

private:
    TZantSongInfo_V1 FRecord;
    std::array<Platform::TRefCountedText, tfCount> FTexts;
};

// The import record of a song file, FilePath left empty: song number, name,
// singer, pinyin initials, character count, language, tag, styles, publish
// date, track and sound from the song file; the album as Special; everything
// else 0, empty or false.
TSongImportRecord SongFileToInfoV1(const TZantSongFile &SongFile);

// A song file record as a task keeps it: what differs from song to song
// in place (size, quality, length; the numbers and names in one text), the
// rest (formats, codecs, version, language, album, styles) in one block
// shared by every record whose rest is equal, so that a hundred thousand
// finished songs hold a few dozen such blocks and not a hundred thousand.
// Reads back equal to what it was made of. Copies and blocks may live on any
// thread.
class TCompactSongFile
{
public:
    TCompactSongFile() = default;
    explicit TCompactSongFile(const TZantSongFile &File);
    TZantSongFile SongFile() const;
    // Whether this record and Other share their rest (equal rests made
    // while one of them lives do).
    bool SharesRestWith(const TCompactSongFile &Other) const { return FRest && FRest == Other.FRest; }

private:
    // The texts that differ from song to song, in one block: the file
    // number, file name, song number, song name, singer and pinyin initials
    // one after the other (one allocation and one text's size in the record,
    // not six); FEnds[i] is where the i-th of the first five ends.
    enum { ftFileNumber, ftFileName, ftSongNumber, ftSongName, ftSingerName, ftPYCode, ftCount };
    QString Part(int Field) const;
    QString FTexts;
    std::array<quint32, ftCount - 1> FEnds{};
    qint32 FQuality = 0;
    qint32 FDuration = 0;
    qint32 FFileSize = 0;
    qint32 FCharsCount = 0;
    // A record with the fields above cleared; null: all of it default.
    std::shared_ptr<const TZantSongFile> FRest;
};

class TDownSongTask : public TDownloadTask
{
public:
    TDownSongTask();
    ~TDownSongTask() override;

    // The signed-in user for whom the song is fetched.
    int UserID() const;
    void SetUserID(int Value);
    // The service client of the task and its worker; not owned, must outlive
    // the task's workers (the session controller's client does).
    TPortals *Portals() const;
    void SetPortals(TPortals *Value);
    // The song file number: identifies the task everywhere. Writing it on a
    // task without a name also makes it the name.
    QString TaskNumber() const;
    void SetTaskNumber(const QString &Value);
    // The task lies in the recycle bin.
    bool Recycled() const;
    void SetRecycled(bool Value);
    // The song file information, with the song inside.
    TZantSongFile SongFileInfo() const;
    void SetSongFileInfo(const TZantSongFile &Value);
    // The finished file's SHA-256 (64 lower-case hex digits), taken when it
    // was verified; empty before. Stored with the task.
    QString FileSha256() const;
    void SetFileSha256(const QString &Value);
    // The running song worker (the same object as the base's worker), or null.
    // Only for looking at it while it runs: it frees itself when it ends.
    TDownSongThrd *DownSongThrd() const;

    // Fills SongFileInfo, unless it has a song name and IsForce is false: from
    // the song cache, and when the cache has no song name from the service
    // (GET_SONGINFO_A), whose answer is then stored in the cache. Blocking.
    void GetSongFileInfo(bool IsForce);
    // Fetches the song information (ErrorText "歌曲信息获取失败！" without it),
    // names the task "<song>[_<singer>][_<language>][[<quality>]]" (cleaned
    // for the file system), takes the file size and derives the file names.
    // Notifies "State" first and "State,Prepared" last. Blocking.
    bool Prepare() override;
    // Runs Prepare on a thread of its own; returns at once. A task waits in
    // its destructor for such a thread to end.
    void StartPrepare();
    // Clears the error (notifying it), then starts a song worker as
    // TDownloadTask::Start does.
    void Start() override;

    // The quality label of SongFileInfo.Quality 1..5 ("一般" ... "蓝光");
    // empty for any other value.
    static QString QualityLabel(int Quality);

protected:
    TDownloadThrd *CreateDownloadThrd() override;
    // The song worker's end handler (UI thread): forgets the worker, has the
    // command client send action 32 from its own thread, then does what the
    // base handler does.
    void DownloadThrdTerminated(TDownloadThrd *Thrd) override;

private:
    friend class TDownSongThrd;

    // Prepare, with the song information fetched by FetchInfo (which may run
    // without holding the task when called from the worker).
    // FetchInfo answers the service call's result (1 when none was needed).
    bool PrepareWith(const std::function<int()> &FetchInfo);
    // GetSongFileInfo, answering the service call's result.
    int LookUpInfo(bool IsForce);
    // The name Prepare gives the task, from the song information.
    static QString SongTaskName(const TZantSongFile &SongFile);

    // The list that holds the task, for routing its reports; kept by the
    // lists under their owner lock (DownTaskLists.cpp), never read without it.
    friend class TDownSongTaskList;
    TDownSongTaskList *FListOwner = nullptr;

    int FUserID = 0;
    TPortals *FPortals = nullptr;
    QString FTaskNumber;
    bool FRecycled = false;
    // The digest's 32 bytes when FileSha256 is 64 lower-case hex digits (a
    // third of the text's size, for every finished song of a long list);
    // any other text as its UTF-16 code units.
    bool FSha256Binary = false;
    QByteArray FFileSha256;
    TCompactSongFile FSongFileInfo;
    TDownSongThrd *FDownSongThrd = nullptr;

    // Threads of StartPrepare still running; the destructor waits for them
    // (under a lock all tasks share: a task of its own would cost every task
    // of a long list its size, for a thread that seldom runs).
    int FPrepareThreads = 0;
};

class TDownSongThrd : public TDownloadThrd
{
public:
    // Keeps the task; the thread does not run until Resume().
    explicit TDownSongThrd(TDownSongTask *ATask);

    // The task, for code running on this worker (while the task is attached).
    TDownSongTask *DownSongTask() const;

    // The label of the step after DoneStep in the error report:
    // "DOBEGIN", "DOWNLOAD", "DOEND", "DOINDEX"; empty after the last step.
    static QString StepLabel(TDownThreadStep DoneStep);

protected:
    // Prepare when needed, FetchDownAddress, Download, VerifySong, FinishSong; DoneStep
    // follows the finished steps and the task completes when all succeed.
    void Execute() override;
    // Sends action 31 on the first attempt, then makes the attempt.
    bool DownloadOnce() override;
    // After the third failed attempt also sends the error report.
    bool HandleError(int ErrorCode, const QString &ErrorMsg, const QString &ErrorDetail) override;

private:
    // Target checks, then rights, account, file path and special speed from
    // the service; the first failure writes ErrorText. False without an error
    // text when the worker was asked to end meanwhile.
    bool FetchDownAddress();
    // The finished data file against the service's size, the media probe
    // and (for the store) its SHA-256; a failure fetches it once more from
    // zero, and a second failure writes "文件已损坏：<what failed>". A file
    // that is not complete yet (a transfer ended early) is left to the
    // steps after, as before. False without an error text when asked to end.
    bool VerifySong();
    // Moves the file into place, renames it by the naming formula, hands it
    // to the import plug-in, broadcasts and sends action 33. Only the move
    // can fail.
    bool FinishSong();
    // GetSongFileInfo of the task, with the lookup made without holding the
    // task; answers the service call's result (1 when none was needed).
    int FetchSongFileInfo(bool IsForce);
    // NOTIFY_MYACTION for the task, without holding the task.
    void NotifyAction(int Action);

    // VerifySong is fetching the file once more (worker thread only).
    bool FRefetching = false;
};
