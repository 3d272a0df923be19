#include "zantGlobal_Protocol_Json.h"

#include "EncDES.h"

#include <QDate>
#include <QStringDecoder>

#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <cmath>
#include <limits>

using rapidjson::Value;

// ------------------------------------------------------------ reading helpers

namespace ZantJsonRead {

bool Parse(const QByteArray &Utf8, rapidjson::Document &Doc)
{
    // Numbers stay their literal text, so "15" and 15 read alike and 12.5 never
    // passes as 12. The iterative parser keeps deeply nested input off the call
    // stack; the document's pool allocator frees without recursion too.
    constexpr unsigned Flags = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
    Doc.Parse<Flags>(Utf8.constData(), static_cast<size_t>(Utf8.size()));
    // Text after the root value counts as a parse error as well, so a body with anything but white
    // space behind its object is refused.
    return !Doc.HasParseError();
}

bool ParseObject(const QString &Json, rapidjson::Document &Doc)
{
    return Parse(Json.toUtf8(), Doc) && Doc.IsObject();
}

const Value *Member(const Value &Object, const char *Key)
{
    // FindMember may only be called on an object, so any other kind of value is answered as if the
    // member were missing.
    if (!Object.IsObject())
        return nullptr;
    // Names are compared exactly, letter case included.
    const auto It = Object.FindMember(Key);
    return It == Object.MemberEnd() ? nullptr : &It->value;
}

// Brings every scalar to text, so that the converters need to handle one form only: 15 and "15"
// both give "15", and a bare true gives "true". Null, objects and arrays give an empty text, just
// as an empty string does.
QString Text(const Value &V)
{
    if (V.IsString()) { // strings, and numbers kept as their literal text
        // A text that begins with U+FEFF keeps it: QString::fromUtf8 would take
        // it for a byte-order mark and drop it, changing the value.
        QStringDecoder Decoder(QStringConverter::Utf8, QStringConverter::Flag::ConvertInitialBom);
        return Decoder.decode(QByteArrayView(V.GetString(), static_cast<qsizetype>(V.GetStringLength())));
    }
    if (V.IsTrue())
        return QStringLiteral("true");
    if (V.IsFalse())
        return QStringLiteral("false");
    return QString(); // null, object, array
}

// Accepts an optional sign and decimal digits, nothing else: "12.5", "1e3" and " 7" are refused.
// Result is written only on success, so the caller's default survives a bad text.
bool TextToInt(QStringView Text, qint32 &Result)
{
    qsizetype I = 0;
    bool Negative = false;
    if (I < Text.size() && (Text[I] == u'+' || Text[I] == u'-')) {
        Negative = Text[I] == u'-';
        ++I;
    }
    // Refuses the empty text and a sign standing alone.
    if (I == Text.size())
        return false;
    qint64 Magnitude = 0;
    for (; I < Text.size(); ++I) {
        const char16_t C = Text[I].unicode();
        if (C < u'0' || C > u'9')
            return false;
        Magnitude = Magnitude * 10 + (C - u'0');
        // The limit is one above the largest qint32, because -2147483648 needs that magnitude.
        // Testing after each digit also keeps Magnitude far from overflowing, however long the
        // text is.
        if (Magnitude > qint64(std::numeric_limits<qint32>::max()) + 1)
            return false;
    }
    const qint64 Value = Negative ? -Magnitude : Magnitude;
    // Catches the one value the loop lets through wrongly for a positive number: 2147483648 stops
    // here, while -2147483648 passes.
    if (Value > std::numeric_limits<qint32>::max())
        return false;
    Result = static_cast<qint32>(Value);
    return true;
}

bool TextToDate(QStringView Text, double &Result)
{
    // The service writes dates in the system's short date format. This platform's
    // short date format is ISO 8601, yyyy-mm-dd (month and day may have one digit).
    const auto Parts = Text.split(u'-');
    // "2024-3-5" passes; "24-03-05" fails on the year's length and "2024-03" on the number of
    // parts. The length limits also keep N below within four digits.
    if (Parts.size() != 3 || Parts[0].size() != 4 || Parts[1].isEmpty() || Parts[1].size() > 2
        || Parts[2].isEmpty() || Parts[2].size() > 2)
        return false;
    int Numbers[3];
    for (int I = 0; I < 3; ++I) {
        int N = 0;
        for (QChar C : Parts[I]) {
            if (C < u'0' || C > u'9')
                return false;
            N = N * 10 + (C.unicode() - u'0');
        }
        Numbers[I] = N;
    }
    const QDate Date(Numbers[0], Numbers[1], Numbers[2]);
    // The calendar check refuses days that do not exist, such as 2023-02-30.
    if (!Date.isValid() || Numbers[0] < 1)
        return false;
    // The date is kept as the number of days since 30 December 1899, so 1900-01-01 becomes 2.
    Result = static_cast<double>(QDate(1899, 12, 30).daysTo(Date));
    return true;
}

void OptText(const Value &Object, const char *Key, QString &Field)
{
    // A missing member leaves Field alone, but a null one sets it to the empty text.
    if (const Value *V = Member(Object, Key))
        Field = Text(*V);
}

void OptInt(const Value &Object, const char *Key, qint32 &Field)
{
    // A member that is no whole number in range is treated like a missing one: Field keeps its
    // value and no error is reported.
    if (const Value *V = Member(Object, Key))
        TextToInt(Text(*V), Field);
}

void OptDate(const Value &Object, const char *Key, double &Field)
{
    if (const Value *V = Member(Object, Key))
        TextToDate(Text(*V), Field);
}

bool ReqText(const Value &Object, const char *Key, QString &Field)
{
    // Requires the member to be there, not to hold something: null or an empty string passes and
    // gives an empty text.
    const Value *V = Member(Object, Key);
    if (!V)
        return false;
    Field = Text(*V);
    return true;
}

} // namespace ZantJsonRead

using namespace ZantJsonRead;

// ------------------------------------------------------------------ decoders

namespace {

// Each reader fills its record from an object and answers false when a
// required member is missing: the caller then stops too, unless the record was
// an optional member of it.
bool ReadRecord(const Value &O, TAppFrequency &R)
{
    // No member is required. Those left out stay 0, which FrequencyWithDefaults later replaces by
    // the defaults.
    OptInt(O, "Interval", R.Interval);
    OptInt(O, "OfflineDetect", R.OfflineDetect);
    OptInt(O, "SpeedDetect", R.SpeedDetect);
    OptInt(O, "MailDetect", R.MailDetect);
    OptInt(O, "RepeatHit", R.RepeatHit);
    return true;
}

bool ReadRecord(const Value &O, TUpgradeInfo &R)
{
    OptInt(O, "Necessary", R.Necessary);
    // Url must be present even when Necessary is 0, otherwise the whole configuration fails to
    // decode.
    return ReqText(O, "Url", R.Url);
}

bool ReadRecord(const Value &O, TDwonloadRights &R)
{
    OptInt(O, "Code", R.Code);
    return ReqText(O, "Reason", R.Reason);
}

bool ReadRecord(const Value &O, TZantUser &R)
{
    OptInt(O, "UserId", R.UserId);
    // Stops at the first missing text. UserId has been stored by then and stays in the record.
    if (!ReqText(O, "UserName", R.UserName))
        return false;
    OptInt(O, "VipId", R.VipId);
    return ReqText(O, "VipIds", R.VipIds) && ReqText(O, "VipName", R.VipName);
}

bool ReadRecord(const Value &O, TZantUnion &R)
{
    OptInt(O, "UnionId", R.UnionId);
    return ReqText(O, "UnionName", R.UnionName) && ReqText(O, "RealName", R.RealName)
        && ReqText(O, "BrandName", R.BrandName);
}

bool ReadRecord(const Value &O, TTasteDown &R)
{
    OptInt(O, "Enabled", R.Enabled);
    OptInt(O, "PermitSpeed", R.PermitSpeed);
    OptInt(O, "PermitSecond", R.PermitSecond);
    return true;
}

bool ReadRecord(const Value &O, TPortalRunInfo &R)
{
    if (!ReqText(O, "PortalName", R.PortalName))
        return false;
    OptInt(O, "Status", R.Status);
    return ReqText(O, "Reason", R.Reason);
}

// A nested record that must be there: missing, or not an object, is an error.
template <typename T>
bool ReqObject(const Value &O, const char *Key, T &Field)
{
    const Value *V = Member(O, Key);
    // The readers for nested records must be declared above this template: name lookup by argument
    // type does not search the unnamed namespace, so a reader added further down would not be
    // found.
    return V && V->IsObject() && ReadRecord(*V, Field);
}

// A nested record that may be missing: its own errors end only its reading.
template <typename T>
void OptObject(const Value &O, const char *Key, T &Field)
{
    const Value *V = Member(O, Key);
    // The reader's answer is dropped on purpose. A UserInfo without VipName, for example, keeps
    // its UserId and UserName, and the login result around it still decodes.
    if (V && V->IsObject())
        ReadRecord(*V, Field);
}

bool ReadRecord(const Value &O, TAppConfigResult &R)
{
    if (!ReqText(O, "AppFor", R.AppFor))
        return false;
    const Value *Urls = Member(O, "AppUrls");
    if (!Urls || !Urls->IsObject())
        return false;
    // The names are data here, not fixed keys, so each member becomes one entry, in the order of
    // the text and with repeated names kept.
    for (rapidjson::SizeType I = 0; I < Urls->MemberCount(); ++I) {
        const auto &Url = Urls->MemberBegin()[I];
        R.AppUrls.append(TAppUrl{Text(Url.name), Text(Url.value)});
    }
    // Evaluated from left to right: when AppFrequency is missing, UpgradeInfo is not read at all.
    return ReqObject(O, "AppFrequency", R.AppFrequency) && ReqObject(O, "UpgradeInfo", R.UpgradeInfo);
}

bool ReadRecord(const Value &O, TMyInfoResult &R)
{
    // Every member is optional, so even an empty object decodes successfully and gives a cleared
    // record.
    OptInt(O, "UserId", R.UserId);
    OptText(O, "UserName", R.UserName);
    OptInt(O, "VipId", R.VipId);
    OptText(O, "VipIds", R.VipIds);
    OptText(O, "VipName", R.VipName);
    OptInt(O, "TotalDownSpeed", R.TotalDownSpeed);
    return true;
}

// An encrypted account member: its decrypted text, or false when it is missing
// or cannot be decrypted (the field then stays as it is).
bool EncText(const Value &O, const char *Key, const QString &DesKey, QString &Plain)
{
    const Value *V = Member(O, Key);
    if (!V)
        return false;
    bool Ok = false;
    QString Decrypted = HexDesDecrypt(Text(*V), DesKey, &Ok);
    // The decrypted text is stored only after success, so whatever a failed decryption returned
    // does not reach the record.
    if (Ok)
        Plain = std::move(Decrypted);
    return Ok;
}

void ReadAccount(const Value &O, TFtpAccount &R, const QString &DesKey)
{
    OptInt(O, "ServerNumber", R.ServerNumber);
    // The answers of EncText are not passed on: a member that is missing or cannot be decrypted
    // stays cleared, and the address as a whole still decodes.
    EncText(O, "ServerName", DesKey, R.ServerName);
    EncText(O, "ServerIp", DesKey, R.ServerIP);
    QString PortText;
    // The port is encrypted as text, so it is decrypted first and converted afterwards: a plain
    // text of "21" gives 21. When either step fails, Port stays 0.
    if (EncText(O, "Port", DesKey, PortText))
        TextToInt(PortText, R.Port);
    EncText(O, "UserName", DesKey, R.UserName);
    EncText(O, "Passwd", DesKey, R.Passwd);
    OptInt(O, "Pasvd", R.Pasvd);
    OptInt(O, "ConnectType", R.ConnectType);
}

bool ReadDownSongAddr(const Value &O, TDownSongAddr &R, const QString &DesKey)
{
    // Rights is read first, so its Code and Reason remain available in the result even when the
    // account or FileUrl is missing and the answer is false.
    if (!ReqObject(O, "Rights", R.Rights))
        return false;
    const Value *Account = Member(O, "DownAccount");
    if (!Account || !Account->IsObject())
        return false;
    ReadAccount(*Account, R.DownAccount, DesKey);
    if (!ReqText(O, "FileUrl", R.FileUrl))
        return false;
    OptInt(O, "SpecialDownSpeed", R.SpecialDownSpeed);
    return true;
}

bool ReadRecord(const Value &O, TLoginResult &R)
{
    OptInt(O, "Code", R.Code);
    OptText(O, "Reason", R.Reason);
    // Both nested records may be absent, as Code and Reason alone already make a readable answer.
    OptObject(O, "UserInfo", R.UserInfo);
    OptObject(O, "UnionInfo", R.UnionInfo);
    OptInt(O, "TotalDownSpeed", R.TotalDownSpeed);
    OptText(O, "AppKey", R.AppKey);
    return true;
}

// "true"/"false" in any letter case, or an integer (non-zero is true).
void OptBool(const Value &O, const char *Key, bool &Field)
{
    const Value *V = Member(O, Key);
    if (!V)
        return;
    // Text turns a bare true or false into the word, so the comparisons below cover quoted and
    // bare flags alike. Any other word, and null, leaves Field as it was; 2 counts as true.
    const QString T = Text(*V);
    qint32 N = 0;
    if (T.compare(u"true", Qt::CaseInsensitive) == 0)
        Field = true;
    else if (T.compare(u"false", Qt::CaseInsensitive) == 0)
        Field = false;
    else if (TextToInt(T, N))
        Field = N != 0;
}

bool ReadRecord(const Value &O, TNotifyMyStatusResult &R)
{
    OptBool(O, "DisableOnline", R.DisableOnline);
    OptInt(O, "TotalDownSpeed", R.TotalDownSpeed);
    OptInt(O, "VipId", R.VipId);
    OptText(O, "VipIds", R.VipIds);
    OptText(O, "MailIds", R.MailIds);
    OptObject(O, "TasteDown", R.TasteDown);
    return true;
}

bool ReadRecord(const Value &O, TDetectorResult &R)
{
    // An ordinal outside the enumeration does not convert: the status stays
    // drtNone rather than holding a value no caller knows.
    qint32 Status = 0;
    OptInt(O, "Status", Status);
    // Relies on the enumerators being numbered without gaps from 0 to 2; a 7, for instance, is
    // ignored.
    if (Status >= drtNone && Status <= drtEnabled)
        R.Status = static_cast<TDetectResultStatus>(Status);
    if (!ReqText(O, "Notice", R.Notice))
        return false;
    const Value *Portals = Member(O, "Portals");
    if (!Portals || !Portals->IsArray())
        return false;
    for (const Value &Element : Portals->GetArray()) {
        if (!Element.IsObject())
            return false;
        // The entry is appended before it is filled. If the reading fails, the half-filled entry
        // remains last in the list and the elements after it are not read.
        R.Portals.append(TPortalRunInfo{});
        if (!ReadRecord(Element, R.Portals.last()))
            return false;
    }
    return true;
}

template <typename T, typename Reader>
bool DecodeObject(const QByteArray &Utf8, T &Result, Reader Read)
{
    // Starts from a cleared record, so nothing of an earlier decode is left, and lists to which
    // the readers append do not grow with each call. It also means that text that fails to parse
    // yields a cleared record.
    Result = T{};
    rapidjson::Document Doc;
    if (!Parse(Utf8, Doc) || !Doc.IsObject())
        return false;
    // The readers copy every text into the record, so nothing refers to Doc after it is destroyed
    // here. False may come with a partly filled Result.
    return Read(Doc, Result);
}

template <typename T>
bool DecodeObject(const QByteArray &Utf8, T &Result)
{
    // Overload resolution on T picks the reader, so a new record needs only its ReadRecord above
    // and a FromJsonUtf8 line below.
    return DecodeObject(Utf8, Result, [](const Value &O, T &R) { return ReadRecord(O, R); });
}

} // namespace

bool FromJsonUtf8(const QByteArray &Json, TAppConfigResult &Result) { return DecodeObject(Json, Result); }
bool FromJsonUtf8(const QByteArray &Json, TMyInfoResult &Result) { return DecodeObject(Json, Result); }
bool FromJsonUtf8(const QByteArray &Json, TLoginResult &Result) { return DecodeObject(Json, Result); }
bool FromJsonUtf8(const QByteArray &Json, TNotifyMyStatusResult &Result) { return DecodeObject(Json, Result); }
bool FromJsonUtf8(const QByteArray &Json, TDetectorResult &Result) { return DecodeObject(Json, Result); }

bool FromJsonUtf8(const QByteArray &Json, TDownSongAddr &Result, const QString &DesKey)
{
    // The key has to reach the reader, which the plain DecodeObject cannot do. Capturing it by
    // reference is enough, as the lambda runs only within this call.
    return DecodeObject(Json, Result,
                        [&DesKey](const Value &O, TDownSongAddr &R) { return ReadDownSongAddr(O, R, DesKey); });
}

bool FromJson(const QString &Json, TAppConfigResult &Result) { return FromJsonUtf8(Json.toUtf8(), Result); }
bool FromJson(const QString &Json, TMyInfoResult &Result) { return FromJsonUtf8(Json.toUtf8(), Result); }
bool FromJson(const QString &Json, TLoginResult &Result) { return FromJsonUtf8(Json.toUtf8(), Result); }
bool FromJson(const QString &Json, TNotifyMyStatusResult &Result) { return FromJsonUtf8(Json.toUtf8(), Result); }
bool FromJson(const QString &Json, TDetectorResult &Result) { return FromJsonUtf8(Json.toUtf8(), Result); }

bool FromJson(const QString &Json, TDownSongAddr &Result, const QString &DesKey)
{
    // Works on UTF-8 like the other overloads, so both entry points share one decoder and give the
    // same result.
    return FromJsonUtf8(Json.toUtf8(), Result, DesKey);
}

// ------------------------------------------------------------------ encoders

void AppendJsonString(QString &Out, const QString &Text)
{
    static const char16_t Hex[] = u"0123456789abcdef";
    Out += u'"';
    for (const QChar Ch : Text) {
        const char16_t C = Ch.unicode();
        switch (C) {
        case u'"': Out += u"\\\""; break;
        case u'\\': Out += u"\\\\"; break;
        case u'\b': Out += u"\\b"; break;
        case u'\f': Out += u"\\f"; break;
        case u'\n': Out += u"\\n"; break;
        case u'\r': Out += u"\\r"; break;
        case u'\t': Out += u"\\t"; break;
        default:
            if (C < 0x20) {
                Out += u"\\u00";
                Out += QChar(Hex[C >> 4]);
                Out += QChar(Hex[C & 0xF]);
            } else {
                // Characters outside the 16-bit range arrive as two units, which both pass through
                // here unchanged and so stay a pair.
                Out += Ch; // everything else, Chinese included, as itself
            }
        }
    }
    Out += u'"';
}

QString JsonRealText(double Value)
{
    if (std::isnan(Value))
        return QStringLiteral("NAN");
    if (std::isinf(Value))
        return Value > 0 ? QStringLiteral("INF") : QStringLiteral("-INF");
    if (Value == 0)
        return QStringLiteral("0");  // also -0
    // QString::number always writes "." whatever the user's locale.
    return QString::number(Value, 'g', 15);
}

namespace ZantJsonWrite {

TObjectWriter &TObjectWriter::Add(const QString &Key, const QString &Text)
{
    Next(Key);
    AppendJsonString(FOut, Text);
    return *this;
}

TObjectWriter &TObjectWriter::Add(const char *Key, const QString &Text)
{
    return Add(QString::fromLatin1(Key), Text);
}

TObjectWriter &TObjectWriter::Add(const char *Key, qint32 Number)
{
    return Add(Key, QString::number(Number));
}

TObjectWriter &TObjectWriter::Add(const char *Key, qint64 Number)
{
    return Add(Key, QString::number(Number));
}

TObjectWriter &TObjectWriter::Add(const char *Key, bool Flag)
{
    return Add(Key, Flag ? QStringLiteral("1") : QStringLiteral("0"));
}

TObjectWriter &TObjectWriter::AddReal(const char *Key, double Number)
{
    return Add(Key, JsonRealText(Number));
}

TObjectWriter &TObjectWriter::AddRaw(const char *Key, const QString &Json)
{
    Next(QString::fromLatin1(Key));
    FOut += Json;
    return *this;
}

QString TObjectWriter::Finish() const
{
    return FOut.isEmpty() ? QStringLiteral("{}") : FOut + u'}';
}

void TObjectWriter::Next(const QString &Key)
{
    FOut += FOut.isEmpty() ? u'{' : u',';
    AppendJsonString(FOut, Key);
    FOut += u':';
}

void TArrayWriter::Add(const QString &Json)
{
    if (Json.isEmpty())
        return;
    if (FCount++ > 0)
        FOut += u',';
    FOut += Json;
}

QString TArrayWriter::Finish() const
{
    return u'[' + FOut + u']';
}

} // namespace ZantJsonWrite

using ZantJsonWrite::TObjectWriter;

QString ToJson(const TExeInfo &R)
{
    TObjectWriter W;
    W.Add("FileName", R.FileName).Add("FileVersion", R.FileVersion);
    return W.Finish();
}

QString ToJson(const TAppConfigRequest &R)
{
    TObjectWriter W;
    W.AddRaw("ExeInfo", ToJson(R.ExeInfo));
    return W.Finish();
}

QString ToJson(const TMyInfoRequest &R)
{
    TObjectWriter W;
    // For user 7 this gives {"UserId":"7"}.
    W.Add("UserId", R.UserId);
    return W.Finish();
}

QString ToJson(const TSongFileInfoRequest &R)
{
    TObjectWriter W;
    W.Add("FileNumber", R.FileNumber);
    return W.Finish();
}

QString ToJson(const TDownSongAddrRequest &R)
{
    TObjectWriter W;
    W.Add("FileNumber", R.FileNumber).Add("UserId", R.UserId);
    return W.Finish();
}

QString ToJson(const TLoginRequest &R)
{
    TObjectWriter W;
    W.Add("UserName", R.UserName)
        .Add("Password", R.Password)
        .Add("ExeName", R.ExeName)
        .Add("VerInfo", R.VerInfo)
        .Add("ReferId", R.ReferId)
        .Add("UnionId", R.UnionId);
    return W.Finish();
}

QString ToJson(const TNotifyMyStatusInfo &R)
{
    TObjectWriter W;
    // Members are written even when they are 0 or empty, so a sign-out carries "IsOnlne":"0"
    // followed by zeros for its times.
    W.Add("UserId", R.UserId)
        .Add("IsOnlne", R.IsOnlne)
        .Add("OnlSecond", R.OnlSecond)
        .Add("VipSecond", R.VipSecond)
        .Add("IdleSecond", R.IdleSecond)
        .Add("ActualSpeed", R.ActualSpeed)
        .Add("Traffic", R.Traffic)
        .Add("Request", R.Request);
    return W.Finish();
}

QString ToJson(const TNotifyMyActionInfo &R)
{
    TObjectWriter W;
    W.Add("UserId", R.UserId).Add("Action", R.Action).Add("ObjectId", R.ObjectId);
    return W.Finish();
}

QString ToJson(const TNotifyMyErrorInfo &R)
{
    TObjectWriter W;
    W.Add("UserId", R.UserId)
        .Add("FileNumber", R.FileNumber)
        .Add("ServerNumber", R.ServerNumber)
        .Add("ErrCode", R.ErrCode)
        .Add("ErrDescription", R.ErrDescription);
    return W.Finish();
}
