/*
 * Takes a page's call from its URL to a method of the window and back. AttachWindow stores a
 * random token for the window and builds it into the injected script; HandleCall reads the token
 * from each request, checks caller, window, function and form in that order, joins the parts of a
 * long call, converts the arguments and lets the window run it. Windows, half-received calls and
 * origins live in function-local statics without a lock, which holds only while everything stays
 * on one thread. Each path through HandleCall replies to the job once.
 */
#include "ScriptBridge.h"

#include "ExtensionJs.h"
#include "WebWindow.h"
#include "zantFileScheme.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QRandomGenerator>
#include <QUrlQuery>
#include <QWebEnginePage>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineUrlRequestJob>

#include <cmath>

namespace ScriptBridge {

namespace {

const QString CallPath = QStringLiteral("/__zant_call__");
// Not a script function: who the asking document is (see the injected script).
const QString AccessCallName = QStringLiteral("__access");
// Arguments of one call may come in parts; more than this is no page's call.
constexpr qsizetype MaxCallBytes = 64 * 1024 * 1024;
constexpr int MaxParts = 256;

// The QPointer turns null when the window is destroyed, so a late call with its token is refused
// even before DetachWindow has removed the entry.
struct TWindowEntry
{
    QPointer<TWebWindowForm> Window;
};

// A call whose arguments are still arriving.
struct TPendingCall
{
    QString Token;
    QString Name;
    int Parts = 0;
    // Both the number of parts taken so far and the index the next part must have.
    int Received = 0;
    QByteArray Text;
    // Started with part 0 and not restarted by later parts, so the limit in DropStalePending
    // covers the whole call.
    QElapsedTimer Age;
};

QHash<QString, TWindowEntry> &Windows()
{
    static QHash<QString, TWindowEntry> windows;
    return windows;
}

QHash<QString, TPendingCall> &Pending()
{
    static QHash<QString, TPendingCall> pending;
    return pending;
}

QStringList &Origins()
{
    static QStringList origins;
    return origins;
}

TServiceUrlSource &UrlSource()
{
    static TServiceUrlSource source;
    return source;
}

// Four random 32-bit words, each padded to 8 hex digits (0x1f becomes "0000001f"), so a token
// always has 32 characters and needs no escaping in a URL or script.
QString NewToken()
{
    quint32 words[4];
    QRandomGenerator::system()->fillRange(words);
    QString token;
    for (quint32 word : words)
        token += QString::number(word, 16).rightJustified(8, u'0');
    return token;
}

QString OriginOf(const QUrl &Url)
{
    if (!Url.isValid() || Url.host().isEmpty())
        return {};
    QString origin = Url.scheme().toLower() + QStringLiteral("://") + Url.host().toLower();
    if (Url.port() >= 0)
        origin += u':' + QString::number(Url.port());
    return origin;
}

void Answer(QWebEngineUrlRequestJob *Job, const QJsonObject &Object)
{
    // The job is the buffer's parent: the buffer must outlive this function, because the reply is
    // read from it later, and it is freed with the job.
    auto *body = new QBuffer(Job);
    body->setData(QJsonDocument(Object).toJson(QJsonDocument::Compact));
    body->open(QIODevice::ReadOnly);
    Job->reply("application/json", body);
}

void Refuse(QWebEngineUrlRequestJob *Job, const QString &Reason)
{
    Answer(Job, QJsonObject{{"ok", false}, {"e", Reason}});
}

// Type is the function's result letter. An invalid QVariant becomes "", 0 or false here, which is
// how HandleCall makes the immediate answer of a posted action.
QJsonValue ResultValue(const QVariant &Result, char Type)
{
    switch (Type) {
    case 's':
        return Result.toString();
    case 'i':
        return Result.toInt();
    default:
        return Result.toBool();
    }
}

// Runs only when a part of a multi-part call arrives, so an abandoned call stays in memory until
// the next such request after its 60 seconds.
void DropStalePending()
{
    auto &pending = Pending();
    for (auto it = pending.begin(); it != pending.end();) {
        if (it->Age.elapsed() > 60000)
            it = pending.erase(it);
        else
            ++it;
    }
}

} // namespace

QString Endpoint()
{
    return LocalSchemeName + QStringLiteral("://") + LocalSchemeHost + CallPath;
}

bool IsCallRequest(const QUrl &Url)
{
    return Url.scheme() == LocalSchemeName && Url.host() == LocalSchemeHost && Url.path() == CallPath;
}

void AttachWindow(TWebWindowForm *Window)
{
    const QString token = NewToken();
    Windows().insert(token, TWindowEntry{Window});

    QWebEngineScript script;
    script.setName(QStringLiteral("zant-bridge"));
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    // The objects must be in the page's own script world, or the page's scripts could not see
    // them.
    script.setWorldId(QWebEngineScript::MainWorld);
    script.setRunsOnSubFrames(true);
    script.setSourceCode(BridgeScript(token, Endpoint()));
    Window->Page()->scripts().insert(script);
}

// Also sweeps out entries whose window is already gone.
void DetachWindow(TWebWindowForm *Window)
{
    auto &windows = Windows();
    for (auto it = windows.begin(); it != windows.end();) {
        if (it->Window == Window || it->Window.isNull())
            it = windows.erase(it);
        else
            ++it;
    }
}

QStringList OriginsOf(const QStringList &Urls)
{
    QStringList origins;
    for (const QString &url : Urls) {
        const QUrl parsed(url.trimmed());
        const QString scheme = parsed.scheme().toLower();
        if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
            continue;
        const QString origin = OriginOf(parsed);
        if (!origin.isEmpty() && !origins.contains(origin))
            origins << origin;
    }
    return origins;
}

void SetServiceUrlSource(TServiceUrlSource Source)
{
    UrlSource() = std::move(Source);
}

void SetServiceOrigins(const QStringList &Urls)
{
    Origins() = OriginsOf(Urls);
}

QStringList ServiceOrigins()
{
    QStringList urls;
    // Tests whether a source was set; calling an empty std::function would throw.
    if (const TServiceUrlSource &source = UrlSource())
        urls = source();
    QStringList origins = OriginsOf(urls);
    for (const QString &origin : Origins())
        if (!origins.contains(origin))
            origins << origin;
    return origins;
}

TCaller ClassifyInitiator(const QUrl &Initiator)
{
    if (Initiator.scheme() == LocalSchemeName && Initiator.host() == LocalSchemeHost)
        return cProgram;
    const QString origin = OriginOf(Initiator);
    // The empty origin is ruled out first, so an initiator without a host ends as cNobody.
    if (!origin.isEmpty() && ServiceOrigins().contains(origin))
        return cService;
    return cNobody;
}

// Params holds one letter per argument: s for text, i for a whole number, anything else for a
// boolean. With "si", ["a", 3] fits, while ["a", 3.5] and ["a"] do not. On false, Converted may
// already hold the leading arguments, so the caller must not use it.
bool ConvertArguments(const QString &Params, const QVariantList &Args, QVariantList &Converted)
{
    Converted.clear();
    if (Args.size() != Params.size())
        return false;
    for (qsizetype i = 0; i < Params.size(); ++i) {
        const QVariant &value = Args[i];
        const auto type = value.typeId();
        switch (Params[i].unicode()) {
        case u's':
            if (type != QMetaType::QString)
                return false;
            Converted << value;
            break;
        case u'i': {
            if (type != QMetaType::Double && type != QMetaType::Int && type != QMetaType::LongLong)
                return false;
            const double number = value.toDouble();
            // The range is tested before the cast, since converting a double that does not fit an
            // int is undefined.
            if (std::floor(number) != number || number < -2147483648.0 || number > 2147483647.0)
                return false;
            Converted << QVariant(int(number));
            break;
        }
        default:
            if (type == QMetaType::Bool) {
                Converted << value;
            } else if (type == QMetaType::Double || type == QMetaType::Int || type == QMetaType::LongLong) {
                const double number = value.toDouble();
                if (number != 0 && number != 1)
                    return false;
                Converted << QVariant(number == 1);
            } else {
                return false;
            }
        }
    }
    return true;
}

void HandleCall(QWebEngineUrlRequestJob *Job)
{
    const QUrl url = Job->requestUrl();
    const QUrlQuery query(url);
    const QString token = query.queryItemValue(QStringLiteral("t"));
    const QString name = query.queryItemValue(QStringLiteral("n"), QUrl::FullyDecoded);
    const QString id = query.queryItemValue(QStringLiteral("id"));
    const int part = query.queryItemValue(QStringLiteral("i")).toInt();
    const int parts = query.queryItemValue(QStringLiteral("of")).toInt();
    // Still percent-encoded: the parts are joined before decoding.
    const QByteArray chunk = query.queryItemValue(QStringLiteral("a"), QUrl::FullyEncoded).toLatin1();

    const TCaller caller = ClassifyInitiator(Job->initiator());
    // The caller is judged before token and name are looked at, so a foreign page gets the same
    // answer whatever it sends.
    if (caller == cNobody)
        return Refuse(Job, QStringLiteral("此页面无权调用程序"));
    const TWindowEntry entry = Windows().value(token);
    TWebWindowForm *window = entry.Window.data();
    if (!window)
        return Refuse(Job, QStringLiteral("窗口已关闭"));
    // Asked by the injected script of every new document before it defines
    // the objects: pages of other sites (refused above) get none.
    if (name == AccessCallName)
        return Answer(Job, QJsonObject{{"ok", true},
                                       {"r", caller == cProgram ? QStringLiteral("program") : QStringLiteral("service")}});
    const TScriptFunction *function = FindScriptFunction(name);
    if (!function)
        return Refuse(Job, QStringLiteral("没有这个函数"));
    if (caller == cService && function->Access != saService)
        return Refuse(Job, QStringLiteral("此页面无权调用该函数"));
    // A missing or unreadable "of" reads as 0 and is refused here. For of=3 the valid parts are 0,
    // 1 and 2.
    if (parts < 1 || parts > MaxParts || part < 0 || part >= parts)
        return Refuse(Job, QStringLiteral("调用格式不对"));

    QByteArray text;
    if (parts == 1) {
        text = chunk;
    } else {
        DropStalePending();
        auto &pending = Pending();
        // The token is part of the key so that equal ids from two windows do not mix.
        const QString key = token + u'/' + id;
        // Part 0 starts the call afresh, replacing a leftover under the same key. The timer is
        // started on the stored entry, and both steps belong to the if: later parts must not
        // restart it.
        if (part == 0)
            pending.insert(key, TPendingCall{token, name, parts, 0, {}, {}}), pending[key].Age.start();
        auto it = pending.find(key);
        // Parts must come in order: after part 0 of 3, Received is 1, so part 2 is refused and
        // only part 1 continues the call.
        if (it == pending.end() || it->Name != name || it->Parts != parts || it->Received != part)
            return Refuse(Job, QStringLiteral("调用格式不对"));
        it->Text += chunk;
        ++it->Received;
        // Counts the text while still percent-encoded, where one character can take several bytes.
        if (it->Text.size() > MaxCallBytes) {
            pending.erase(it);
            return Refuse(Job, QStringLiteral("参数太长"));
        }
        if (it->Received < parts)
            return Answer(Job, QJsonObject{{"ok", true}, {"r", QJsonValue()}});
        // Taken out before the erase, which makes the iterator invalid.
        text = it->Text;
        pending.erase(it);
    }

    QJsonParseError error;
    // Decoding waits for the whole text because a cut between parts may fall inside a %XX group or
    // between the bytes of one Chinese character.
    const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromPercentEncoding(text), &error);
    QVariantList args;
    if (error.error != QJsonParseError::NoError || !document.isArray() ||
        !ConvertArguments(function->Params, document.array().toVariantList(), args))
        return Refuse(Job, QStringLiteral("参数不符"));

    // The window whose page asked answers: a query (and an answered action)
    // now, another action after this request, in call order (its result never
    // reaches the page).
    if (function->Kind == sckQuery || function->Kind == sckAnswered) {
        const QVariant result = window->ReceiveCall(*function, args);
        return Answer(Job, QJsonObject{{"ok", true}, {"r", ResultValue(result, function->Result)}});
    }
    Answer(Job, QJsonObject{{"ok", true}, {"r", ResultValue(QVariant(), function->Result)}});
    // The window is the context object, so Qt drops the queued call if the window is destroyed
    // first. Arguments are captured by value, but the function only by pointer, so its table entry
    // must outlive the request.
    QMetaObject::invokeMethod(
        window, [window, function, args] { window->ReceiveCall(*function, args); }, Qt::QueuedConnection);
}

} // namespace ScriptBridge
