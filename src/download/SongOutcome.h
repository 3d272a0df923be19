#pragma once
// What the song worker's own failures mean, decided without a service: the
// answer of the download address request (the call's result and the record)
// mapped to the task's text, the failure's class and the operator's line;
// whether the rights answer refuses for the membership level; and which
// classes may pass by themselves (a later attempt can succeed without the
// operator), for those who retry.
//
//   TSongOutcome outcome = MapSongAddress(callResult, address, {user, needed});
//   if (outcome.Failure) task->SetError(outcome.TaskText, outcome.Class, outcome.Hint);
//
// Threads. Plain functions of their arguments: no state, no locks; any thread.
//
// Failures. None of its own: every input gives an outcome. The task's texts
// stay the ones the service, the logs and the reports know ("下载帐号获取失败！",
// the service's own refusal reason, ...); what is new is the class and the line.
#include "FtpOutcome.h"
#include "zantGlobal_Protocol.h"

#include <QString>
#include <QStringList>

// A membership level: the service's number and its name for the user.
struct TSongLevel
{
    int VipId = -1;  // -1: unknown
    QString VipName;
};

struct TSongLevels
{
    TSongLevel User;    // the signed-in user's level
    TSongLevel Needed;  // what the song needs; usually unknown (the service does not say)
};

// "普通用户", "VIP 2", or empty when nothing is known of the level.
QString SongLevelName(const TSongLevel &Level);

struct TSongOutcome
{
    bool Failure = false;  // false: the address is usable
    QString TaskText;      // what the task's ErrorText becomes
    TFailureClass Class = TFailureClass::None;
    QString Hint;          // the operator's line
};

// The rights answer refuses the song for the user's membership level (not for
// the account or the file).
bool IsLevelRefusal(const TDwonloadRights &Rights);

// The operator's line of a level refusal: the level needed (when known) and
// the user's, and the way out; of one song, or of Several.
QString LevelHint(const TSongLevels &Levels, bool Several = false);

// What the operator reads when songs are not added because their level is
// too high for the user: how many, up to three names, the service's reason
// (one of them), the levels and the way out.
QString RefusedSongsLine(const QStringList &SongNames, const QString &Reason, const TSongLevels &Levels);

// CallResult: what the command client's GetDownSongAddr returned (1: a portal
// answered; negative: no portal answered, the code saying why). The record is
// what could be read of the answer. A usable address (rights granted, an
// account with a server and a port, a file path) is no failure; the file name
// check is the caller's (MapSongFileName).
TSongOutcome MapSongAddress(int CallResult, const TDownSongAddr &Address, const TSongLevels &Levels);

// No song information for FileNumber: the service was away (CallResult
// negative) or does not know the song.
TSongOutcome MapSongInfoFailure(int CallResult, const QString &FileNumber);

// The file path the service gave names no file inside the target folder.
TSongOutcome MapSongFileName(const QString &FileUrl);

// Why no portal answered, in the operator's words, from the command client's
// failure code; a general text for any other code.
QString ServiceAwayReason(int CallResult);
