#pragma once
// What a download attempt's outcome means, decided without a server: the
// mapping of an FTP client's failure to the error report's code, message and
// tag, the task's text, whether another attempt can help, the failure's class
// and the operator's line; the same for the target folder checks; and where a
// transfer resumes from the data file.
//
//   TFtpFailure failure = FtpFailureOf(ftp.Error(), TFtpStage::Session);
//   TFtpOutcome outcome = MapFtpFailure(failure, place);
//   if (outcome.GiveUp) ...  // no later attempt can do better
//
// Threads. Plain functions of their arguments: no state, no locks; any thread.
//
// Failures. None of its own: every input gives an outcome. A socket failure's
// code is always a Windows socket number (10000 and up), also when the system
// gave no error number or one Windows does not have: the service reads these
// codes as Windows clients send them.
#include "FtpClient.h"

#include <QString>

// What went wrong, in the terms the operator acts on. The worker sets the
// classes it can know; the session's and the rights' classes are set by
// those who ask the service.
enum class TFailureClass : int {
    None,                // no failure
    Other,               // none of the ones below
    ServiceUnreachable,  // the song service cannot be reached
    ServiceRefused,      // the song service answered with an error
    ServerUnreachable,   // the download server cannot be reached
    ServerRefusedLogin,  // the download server refused the account
    NoRights,            // the user has no right to the file
    LevelTooLow,         // the file needs a higher membership level
    DiskFull,            // the target filesystem has too little free space
    FolderNotWritable,   // the target folder is missing, invalid or read-only
    ConnectionCut,       // the transfer was cut; the next attempt resumes
    FileDamaged,         // the file received is not the file on the server
    ServerKeyChanged,    // the download server shows another TLS key than the one remembered
};

// Where in an attempt a failure happened.
enum class TFtpStage : int {
    Session,   // connect, login, change directory, SIZE
    Transfer,  // the data connection of RETR
    DataFile,  // opening the local data file
};

// A failure as the FTP client reported it, with the numbers the mapping needs.
struct TFtpFailure
{
    Platform::TFtpErrorKind Kind = Platform::TFtpErrorKind::None;
    int Code = 0;       // the client's code (TFtpError::Code)
    int CurlCode = 0;   // libcurl's code; 0 when none
    int ReplyCode = 0;  // the server's last reply code; 0 when none
    int OsErrno = 0;    // the system's error number of the socket; 0 when unknown
    QString Name;       // the client's short name of the error
    // KeyChanged: the server as the pin file names it, the remembered key's
    // and the shown key's SHA-256.
    QString KeyServer{};
    QByteArray KeyRemembered{};
    QByteArray KeyShown{};
    TFtpStage Stage = TFtpStage::Session;
};

TFtpFailure FtpFailureOf(const Platform::TFtpError &Error, TFtpStage Stage);

// The thing a failure concerns, named in the operator's line.
struct TFailurePlace
{
    QString ServerName;  // the account's display name; may be empty
    QString ServerHost;  // the address the worker connects to
    QString Folder;      // the target folder
};

// "电信一区（127.0.0.1）", or whichever of the two is known.
QString ServerLabel(const TFailurePlace &Place);

struct TFtpOutcome
{
    bool Failure = false;  // false: no failure of an attempt (none yet, or asked to end)
    int Code = 1;          // the error report's code
    QString Message;       // the report's message; the task's text unless TaskText says otherwise
    QString Tag;           // the tag in the report's detail
    QString TaskText;      // what the task's ErrorText becomes
    bool GiveUp = false;   // no later attempt can do better
    TFailureClass Class = TFailureClass::Other;
    QString Hint;          // the operator's line
};

TFtpOutcome MapFtpFailure(const TFtpFailure &Failure, const TFailurePlace &Place);

// The Windows socket number of a socket failure: the system's error number
// translated, else the nearest number for libcurl's code.
int WindowsSocketNumber(int OsErrno, int CurlCode);

// The operator's line for a class: what happened to which server or folder
// and what to do next. Empty for None.
QString FailureHint(TFailureClass Class, const TFailurePlace &Place);

// The last step of the lines of failures that may pass by themselves: the
// operator's own retry later, or (Resumes) of a cut transfer, which goes on
// where it stopped. The automatic form says that the program retries by
// itself and that the operator need not wait; the task shows it while an
// automatic retry is planned (RetryHint).
QString ManualRetryStep(bool Resumes = false);
QString AutoRetryStep(bool Resumes = false);

// The target folder checks, in the order they run.
enum class TTargetCheck : int { NoFolder, NoDrive, BadFolder, ReadOnly, LowSpace };

struct TTargetOutcome
{
    QString TaskText;
    TFailureClass Class = TFailureClass::FolderNotWritable;
    QString Hint;
};

// Drive: the drive as the operator names it (for NoDrive). FreeBytes and
// WarningMb: for LowSpace.
TTargetOutcome MapTargetFailure(TTargetCheck Check, const TFailurePlace &Place, const QString &Drive,
                                qint64 FreeBytes = -1, qint64 WarningMb = 0);

// Where a transfer begins, from the data file and what is known of the file.
struct TResumeFacts
{
    qint64 DataLength = 0;   // bytes in the data file (0 when there is none)
    qint64 ServiceSize = 0;  // the size the service gave (the task's FileSize)
    qint64 StoredSize = -1;  // the server's size an earlier attempt saw; -1 unknown
    qint64 StoredTime = -1;  // the server's time an earlier attempt saw; -1 unknown
    qint64 ServerSize = -1;  // what SIZE says now; -1 unknown
    qint64 ServerTime = -1;  // what MDTM says now; -1 unknown
};

enum class TResumeAction : int { StartOver, Resume, Complete };

struct TResumeDecision
{
    TResumeAction Action = TResumeAction::StartOver;
    qint64 Offset = 0;      // where the transfer begins
    bool Replaced = false;  // a data file held the head of another file
};

TResumeDecision DecideResume(const TResumeFacts &Facts);
