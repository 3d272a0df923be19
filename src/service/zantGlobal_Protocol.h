// Records exchanged with the online song service.
//
// Every request the program posts and every result it reads back is one of these
// plain value records; copying a record copies its texts and arrays. A default-
// constructed record is the cleared state (texts empty, numbers 0, arrays empty),
// which is also what a decoder starts from.
//
// Their JSON forms live in zantGlobal_Protocol_Json.h:
//   QString Params = ToJson(TLoginRequest{...});      // request -> JSON text
//   TLoginResult R; FromJson(Body, R);                 // JSON text -> result
// The song records (TZantSongInfo, TZantSongFile) are in zantGlobal_Song_V3.h.
//
// Field names and their order are the wire contract: the encoders write the
// members in field order and the JSON keys equal the field names unless a
// comment says otherwise (keep the misspellings: they cross the wire).
#pragma once

#include <QList>
#include <QString>
#include <QtGlobal>

// Answer of the detect address: is the service switched on?
enum TDetectResultStatus : int { drtNone, drtDisbled, drtEnabled };

// State of the trial speed-up offered through the status heartbeat.
enum TTasteDownStatus : int { tdsNone, tdsReady, tdsTasting, tdsRetGood, tdsRetPoor };

// ---------------------------------------------------------------- requests

struct TExeInfo {
    QString FileName;     // the program's file name
    QString FileVersion;  // the program's version

    bool operator==(const TExeInfo &) const = default;
};

struct TAppConfigRequest {  // GET_APPCONFIG
    TExeInfo ExeInfo;

    bool operator==(const TAppConfigRequest &) const = default;
};

struct TMyInfoRequest {  // GET_MYINFO
    qint32 UserId = 0;

    bool operator==(const TMyInfoRequest &) const = default;
};

struct TSongFileInfoRequest {  // GET_SONGINFO_A
    QString FileNumber;

    bool operator==(const TSongFileInfoRequest &) const = default;
};

struct TDownSongAddrRequest {  // GET_DOWNSONGADDR
    QString FileNumber;
    qint32 UserId = 0;

    bool operator==(const TDownSongAddrRequest &) const = default;
};

struct TLoginRequest {  // DO_LOGIN
    QString UserName;
    QString Password;
    QString ExeName;   // file name of the running program
    QString VerInfo;   // the program's version description
    qint32 ReferId = 0;
    qint32 UnionId = 0;

    bool operator==(const TLoginRequest &) const = default;
};

struct TNotifyMyStatusInfo {  // NOTIFY_MYSTATUS
    qint32 UserId = 0;
    bool IsOnlne = false;     // sic: the service's key is "IsOnlne"
    qint32 OnlSecond = 0;     // online seconds in this period
    qint32 VipSecond = 0;     // seconds as VIP in this period
    qint32 IdleSecond = 0;    // idle seconds in this period
    qint32 ActualSpeed = 0;   // current total download speed, bytes per second
    QString Traffic;          // traffic summary
    qint32 Request = 0;       // bit set of checks asked of the service

    bool operator==(const TNotifyMyStatusInfo &) const = default;
};

struct TNotifyMyActionInfo {  // NOTIFY_MYACTION
    qint32 UserId = 0;
    qint32 Action = 0;  // action code
    QString ObjectId;   // what the action concerns

    bool operator==(const TNotifyMyActionInfo &) const = default;
};

struct TNotifyMyErrorInfo {  // NOTIFY_MYERROR
    qint32 UserId = 0;
    QString FileNumber;
    qint32 ServerNumber = 0;
    QString ErrCode;
    QString ErrDescription;

    bool operator==(const TNotifyMyErrorInfo &) const = default;
};

// ----------------------------------------------------------------- results

// One named address for the page: a member of the "AppUrls" object.
struct TAppUrl {
    QString UrlName;
    QString UrlValue;

    bool operator==(const TAppUrl &) const = default;
};
using TAppUrls = QList<TAppUrl>;

// Heartbeat schedule.
struct TAppFrequency {
    qint32 Interval = 0;       // milliseconds between heartbeats
    qint32 OfflineDetect = 0;  // every how many heartbeats each check is asked for
    qint32 SpeedDetect = 0;
    qint32 MailDetect = 0;
    qint32 RepeatHit = 0;

    bool operator==(const TAppFrequency &) const = default;
};

struct TUpgradeInfo {
    qint32 Necessary = 0;  // 0 none, 1 offered, 2 required
    QString Url;           // what the upgrader is started with

    bool operator==(const TUpgradeInfo &) const = default;
};

struct TAppConfigResult {  // GET_APPCONFIG
    QString AppFor;  // key text for the encrypted FTP account fields
    TAppUrls AppUrls;
    TAppFrequency AppFrequency;
    TUpgradeInfo UpgradeInfo;

    bool operator==(const TAppConfigResult &) const = default;
};

struct TMyInfoResult {  // GET_MYINFO
    qint32 UserId = 0;
    QString UserName;
    qint32 VipId = 0;
    QString VipIds;
    QString VipName;
    qint32 TotalDownSpeed = 0;

    bool operator==(const TMyInfoResult &) const = default;
};

struct TDwonloadRights {  // sic
    qint32 Code = 0;  // negative: the download is refused
    QString Reason;   // shown when refused

    bool operator==(const TDwonloadRights &) const = default;
};

// FTP server and account. ServerName, ServerIP, Port, UserName and Passwd arrive
// DES-encrypted; the decoder stores them decrypted. Never log or show them.
struct TFtpAccount {
    qint32 ServerNumber = 0;
    QString ServerName;
    QString ServerIP;  // JSON key "ServerIp"
    qint32 Port = 0;
    QString UserName;
    QString Passwd;
    qint32 Pasvd = 0;  // passive-mode flag of the account
    qint32 ConnectType = 0;

    bool operator==(const TFtpAccount &) const = default;
};

struct TDownSongAddr {  // GET_DOWNSONGADDR
    TDwonloadRights Rights;
    TFtpAccount DownAccount;
    QString FileUrl;  // path of the file on that server
    qint32 SpecialDownSpeed = 0;

    bool operator==(const TDownSongAddr &) const = default;
};

// The signed-in user; UserId 0 means nobody is signed in.
struct TZantUser {
    qint32 UserId = 0;
    QString UserName;
    qint32 VipId = 0;
    QString VipIds;
    QString VipName;

    bool operator==(const TZantUser &) const = default;
};

struct TZantUnion {
    qint32 UnionId = 0;
    QString UnionName;
    QString RealName;
    QString BrandName;

    bool operator==(const TZantUnion &) const = default;
};

struct TLoginResult {  // DO_LOGIN
    qint32 Code = 0;  // > 0: the login succeeded
    QString Reason;
    TZantUser UserInfo;
    TZantUnion UnionInfo;
    qint32 TotalDownSpeed = 0;  // the user's rated total download speed
    QString AppKey;             // handed on to the page

    bool operator==(const TLoginResult &) const = default;
};

struct TTasteDown {
    qint32 Enabled = 0;       // 1 offers a trial speed-up
    qint32 PermitSpeed = 0;   // the trial speed, bytes per second
    qint32 PermitSecond = 0;  // the trial length in seconds

    bool operator==(const TTasteDown &) const = default;
};

struct TNotifyMyStatusResult {  // NOTIFY_MYSTATUS
    bool DisableOnline = false;  // signed in elsewhere: go offline
    qint32 TotalDownSpeed = 0;
    qint32 VipId = 0;
    QString VipIds;
    QString MailIds;
    TTasteDown TasteDown;

    bool operator==(const TNotifyMyStatusResult &) const = default;
};

struct TPortalRunInfo {
    QString PortalName;
    qint32 Status = 0;
    QString Reason;

    bool operator==(const TPortalRunInfo &) const = default;
};
using TPortalRunInfos = QList<TPortalRunInfo>;

struct TDetectorResult {  // answer of the detect address
    TDetectResultStatus Status = drtNone;
    QString Notice;
    TPortalRunInfos Portals;

    bool operator==(const TDetectorResult &) const = default;
};
