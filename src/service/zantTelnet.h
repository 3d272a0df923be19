#pragma once
// The command client of the online service (protocol version 6.0): one method
// per command. Each turns its request record into the lines "VER=6.0",
// "CMD=<name>" and "PARAMS=<request JSON>", posts them with failover through
// the portal list built from Lanemap, and reads the answer into the result
// record.
//
// A direct command runs on the calling thread and returns 1 when a portal
// answered (the record then holds what could be read of the answer, which may
// be partial: check the record's own status members too), else the failure
// code of TPortalList (-100, -400, -500, -600, -700) with the caller's record
// untouched. Direct commands may run on several threads at once.
//
// A threaded command returns at once; its worker thread runs the direct
// command and the matching On... event fires on the main thread afterwards
// (none for NOTIFY_MYACTION). A command started from inside such an event runs
// on a thread of its own. Destroying the client first lets the commands
// already started go out, for at most PortalTuning().CloseGraceMs, then cuts
// short what still runs; it waits for its worker threads, whose events then do
// not fire. Do not destroy the client from inside one of its own events.
//
// Requests may hold secrets (the login password): they are never logged.
#include "Event.h"
#include "zantGlobal_Protocol.h"
#include "zantGlobal_Song_V3.h"
#include "zantPortalLists.h"

#include <QString>
#include <QStringList>
#include <QThread>

#include <condition_variable>
#include <mutex>

class TPortals;

using TFinishedGetAppConfigEvent = TEvent<int, const TAppConfigResult &>;
using TFinishedGetMyInfoEvent = TEvent<int, const TMyInfoResult &>;
// The sign-in's result, its answer and the ticket it was asked with.
using TFinishedDoLoginThrdEvent = TEvent<int, const TLoginResult &, int>;
// The status report's result, its answer and the report it answers.
using TFinishedNotifyStatusThrdEvent = TEvent<int, const TNotifyMyStatusResult &, const TNotifyMyStatusInfo &>;

// ------------------------------------------------------------ worker threads
// Each holds its own copy of the request; run() executes on the worker thread.

class TGetAppConfigThrd : public QThread
{
public:
    TGetAppConfigThrd(TPortals *APortals, const TAppConfigRequest &ARequest);
    const TAppConfigResult &GetResult() const { return FGetResult; }
    int TelnetResult() const { return FTelnetResult; }

protected:
    void run() override;

private:
    TPortals *FPortals;
    TAppConfigRequest FRequest;
    TAppConfigResult FGetResult;
    int FTelnetResult = 0;
};

class TGetMyInfoThrd : public QThread
{
public:
    TGetMyInfoThrd(TPortals *APortals, const TMyInfoRequest &ARequest);
    const TMyInfoResult &GetResult() const { return FGetResult; }
    int TelnetResult() const { return FTelnetResult; }

protected:
    void run() override;

private:
    TPortals *FPortals;
    TMyInfoRequest FRequest;
    TMyInfoResult FGetResult;
    int FTelnetResult = 0;
};

class TDoLoginThrd : public QThread
{
public:
    TDoLoginThrd(TPortals *APortals, const TLoginRequest &ARequest, int ATicket);
    const TLoginResult &LoginResult() const { return FLoginResult; }
    int TelnetResult() const { return FTelnetResult; }
    int Ticket() const { return FTicket; }

protected:
    void run() override;

private:
    TPortals *FPortals;
    TLoginRequest FRequest;
    TLoginResult FLoginResult;
    int FTelnetResult = 0;
    int FTicket = 0;
};

class TNotifyMyStatusThrd : public QThread
{
public:
    TNotifyMyStatusThrd(TPortals *APortals, const TNotifyMyStatusInfo &AMyInfo);
    const TNotifyMyStatusResult &NotifyResult() const { return FNotifyResult; }
    const TNotifyMyStatusInfo &MyInfo() const { return FMyInfo; }
    int TelnetResult() const { return FTelnetResult; }

protected:
    void run() override;

private:
    TPortals *FPortals;
    TNotifyMyStatusInfo FMyInfo;
    TNotifyMyStatusResult FNotifyResult;
    int FTelnetResult = 0;
};

class TNotifyMyActionThrd : public QThread
{
public:
    TNotifyMyActionThrd(TPortals *APortals, const TNotifyMyActionInfo &AMyInfo);

protected:
    void run() override;

private:
    TPortals *FPortals;
    TNotifyMyActionInfo FMyInfo;
};

// ------------------------------------------------------------ the client

class TPortals : public TPortalList
{
public:
    // One portal per address of Lanemap's protocol URLs, in their order.
    TPortals();
    ~TPortals() override;

    // Key of the encrypted FTP account members (from GET_APPCONFIG's "AppFor").
    QString DesKey() const;
    void SetDesKey(const QString &Value);

    int GetAppConfig(const TAppConfigRequest &Request, TAppConfigResult &_Result);
    int GetMyInfo(const TMyInfoRequest &Request, TMyInfoResult &_Result);
    int GetSongFileInfo(const TSongFileInfoRequest &Request, TZantSongFile &_Result);
    int GetDownSongAddr(const TDownSongAddrRequest &Request, TDownSongAddr &_Result);
    int DoLogin(const TLoginRequest &Request, TLoginResult &_Result);
    int NotifyMyStatus(const TNotifyMyStatusInfo &MyInfo, TNotifyMyStatusResult &_Result);
    int NotifyMyAction(const TNotifyMyActionInfo &MyInfo);
    int NotifyMyError(const TNotifyMyErrorInfo &MyInfo);

    void GetAppConfigInThread(const TAppConfigRequest &Request);
    void GetMyInfoInThread(const TMyInfoRequest &Request);
    // Ticket comes back with the result, so that the caller can tell a
    // sign-in it gave up on from the one it waits for.
    void DoLoginInThread(const TLoginRequest &Request, int Ticket = 0);
    void NotifyMyStatusInThread(const TNotifyMyStatusInfo &MyInfo);
    void NotifyMyActionInThread(const TNotifyMyActionInfo &MyInfo);

    TFinishedGetAppConfigEvent OnFinishedGetAppConfig;
    TFinishedGetMyInfoEvent OnFinishedGetMyInfo;
    TFinishedDoLoginThrdEvent OnFinishedDoLogin;
    TFinishedNotifyStatusThrdEvent OnFinishedNotifyStatus;

    // The lines of one command: "VER=6.0", "CMD=" + Command, "PARAMS=" + Params.
    static QStringList CommandLines(const QString &Command, const QString &Params);

private:
    // One command through the portal list; Decode reads a successful answer.
    // Refused (ErrClassifyFailed) once the client is being freed.
    template <typename Decode>
    int Command(const QString &Name, const QString &Params, Decode &&DecodeAnswer);
    void StartThread(QThread *Thread);
    // On the main thread, after a worker thread has ended.
    void DoThreadTerminate(QThread *Thread);

    mutable std::mutex FLock;
    QString FDesKey;
    TOwnedThreads FWorkers;

    // Commands in progress, from any thread (download workers call in
    // directly): the destructor waits for them.
    std::mutex FCallLock;
    std::condition_variable FCallsDone;
    int FCalls = 0;
    bool FClosing = false;
};
