// JSON forms of the service records of zantGlobal_Protocol.h.
//
// Encoders (request records; the page's forms of the results it is shown are
// written above the engine, in webui/ServicePageJson.h):
//   QString Params = ToJson(Request);
// They write one compact object, members in field order, every scalar as a JSON
// string (integers as decimal text, Booleans as "1"/"0"), nested records as
// objects, non-ASCII characters as themselves. They do not fail.
//
// Decoders (result records):
//   TLoginResult R;
//   bool Complete = FromJson(Body, R);
// The record is cleared first and then filled member by member. A member the
// service may leave out, or whose value does not convert, keeps its cleared
// value. A member that must be there but is missing ends the reading of the
// nearest enclosing optional member (or of the whole record): what was read
// before it stays. The result is false when the text is not a JSON object (the
// record stays cleared) or a required member ended the reading of the whole
// record; callers keep whatever was read either way. Decoders never throw and
// never crash on any input (deep nesting, huge or truncated text, bad UTF-8).
//
// Values are read as text: a string's content, a number's literal text, "true"
// or "false"; null, objects and arrays read as empty text where text is wanted.
// Integers are plain decimal with an optional sign ("007" is 7; "12.5", "",
// "1e3", " 7" and values outside 32 bits do not convert).
//
// FromJsonUtf8 takes the raw UTF-8 bytes of an answer body instead of a QString.
#pragma once

#include "zantGlobal_Protocol.h"

#include <QByteArray>
#include <QString>
#include <QStringView>

#include <rapidjson/fwd.h>

// Requests.
QString ToJson(const TExeInfo &Record);
QString ToJson(const TAppConfigRequest &Record);
QString ToJson(const TMyInfoRequest &Record);
QString ToJson(const TSongFileInfoRequest &Record);
QString ToJson(const TDownSongAddrRequest &Record);
QString ToJson(const TLoginRequest &Record);
QString ToJson(const TNotifyMyStatusInfo &Record);
QString ToJson(const TNotifyMyActionInfo &Record);
QString ToJson(const TNotifyMyErrorInfo &Record);

// Results.
bool FromJson(const QString &Json, TAppConfigResult &Result);
bool FromJson(const QString &Json, TMyInfoResult &Result);
bool FromJson(const QString &Json, TLoginResult &Result);
bool FromJson(const QString &Json, TNotifyMyStatusResult &Result);
bool FromJson(const QString &Json, TDetectorResult &Result);
// The encrypted account members are decrypted with DesKey (see EncDES.h); a
// member that fails to decrypt stays empty / 0 and the others are still read.
bool FromJson(const QString &Json, TDownSongAddr &Result, const QString &DesKey);

bool FromJsonUtf8(const QByteArray &Json, TAppConfigResult &Result);
bool FromJsonUtf8(const QByteArray &Json, TMyInfoResult &Result);
bool FromJsonUtf8(const QByteArray &Json, TLoginResult &Result);
bool FromJsonUtf8(const QByteArray &Json, TNotifyMyStatusResult &Result);
bool FromJsonUtf8(const QByteArray &Json, TDetectorResult &Result);
bool FromJsonUtf8(const QByteArray &Json, TDownSongAddr &Result, const QString &DesKey);

// Writes Text as a JSON string (RFC 8259 escaping, non-ASCII as itself); shared
// by every JSON writer of the program.
void AppendJsonString(QString &Out, const QString &Text);

// A real number as text: general format, up to 15 significant digits, no
// trailing zeros, "." as decimal separator whatever the locale ("45.67",
// "100", "0"; -0 is "0"; "NAN", "INF", "-INF").
QString JsonRealText(double Value);

// Writing helpers shared by the JSON writers of the program.
namespace ZantJsonWrite {
// One compact object, members in the order they are added, every scalar a
// JSON string. What was added stays when a later value cannot be formed (the
// caller stops adding).
class TObjectWriter
{
public:
    TObjectWriter &Add(const QString &Key, const QString &Text);
    TObjectWriter &Add(const char *Key, const QString &Text);
    TObjectWriter &Add(const char *Key, qint32 Number);          // decimal text
    TObjectWriter &Add(const char *Key, qint64 Number);          // decimal text
    TObjectWriter &Add(const char *Key, bool Flag);              // "1" / "0"
    TObjectWriter &AddReal(const char *Key, double Number);      // JsonRealText
    // A nested object or array, already written.
    TObjectWriter &AddRaw(const char *Key, const QString &Json);
    QString Finish() const;

private:
    void Next(const QString &Key);
    QString FOut;
};

// A JSON array of already written elements; empty elements are left out.
class TArrayWriter
{
public:
    void Add(const QString &Json);
    QString Finish() const;

private:
    QString FOut;
    int FCount = 0;
};
} // namespace ZantJsonWrite

// Reading helpers shared by the JSON modules of the program; not for callers.
namespace ZantJsonRead {
// Parses UTF-8 JSON text (numbers kept as their literal text, nesting without
// recursion). False when the text is not well-formed JSON.
bool Parse(const QByteArray &Utf8, rapidjson::Document &Doc);
// The same of a text that must be one JSON object: false for anything else.
bool ParseObject(const QString &Json, rapidjson::Document &Doc);
// The member Key of Object, or null when Object is not an object or has none.
const rapidjson::Value *Member(const rapidjson::Value &Object, const char *Key);
// A value as text (see above).
QString Text(const rapidjson::Value &Value);
// Decimal integer with optional sign, nothing else.
bool TextToInt(QStringView Text, qint32 &Result);
// A date in the short date format, as a day count since 1899-12-30.
bool TextToDate(QStringView Text, double &Result);

// Optional members: a missing member or a value that does not convert leaves the
// field as it is.
void OptText(const rapidjson::Value &Object, const char *Key, QString &Field);
void OptInt(const rapidjson::Value &Object, const char *Key, qint32 &Field);
void OptDate(const rapidjson::Value &Object, const char *Key, double &Field);
// Required text member: false when missing.
bool ReqText(const rapidjson::Value &Object, const char *Key, QString &Field);
} // namespace ZantJsonRead
