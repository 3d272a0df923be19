#include "WebWindow.h"

#include "DesktopServices.h"
#include "ExtensionJs.h"
#include "Paths.h"
#include "ScriptBridge.h"
#include "zantFileScheme.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QPointer>
#include <QUrl>
#include <QVBoxLayout>
#include <QWebEngineNewWindowRequest>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineView>

Q_LOGGING_CATEGORY(lcCalls, "zant.calls")

namespace {

QPointer<QWebEngineProfile> GProfile;
QPointer<TWebWindowForm> GMainWindow;

bool IsProgramPage(const QUrl &Url)
{
    return Url.scheme() == LocalSchemeName && Url.host() == LocalSchemeHost;
}

// The page of a program window: its main frame stays on the program's own
// pages; a link elsewhere goes to the desktop's browser instead.
class TWebPage : public QWebEnginePage
{
public:
    using QWebEnginePage::QWebEnginePage;

protected:
    bool acceptNavigationRequest(const QUrl &Url, NavigationType Type, bool IsMainFrame) override
    {
        if (!IsMainFrame || IsProgramPage(Url) || Url == QUrl(QStringLiteral("about:blank")))
            return true;
        if (Type == NavigationTypeLinkClicked)
            TWebWindowForm::OpenHyperlink(Url.toString(QUrl::FullyEncoded));
        return false;
    }
};

} // namespace

void TSerialCallQueue::Run(const TKovaFunction &Call, const TRunner &Runner)
{
    FWaiting.append(Call);
    if (FRunning)
        return;
    // Cleared however the loop is left.
    struct TRunningScope
    {
        bool &Flag;
        explicit TRunningScope(bool &Value) : Flag(Value) { Flag = true; }
        ~TRunningScope() { Flag = false; }
    } running(FRunning);
    while (!FWaiting.isEmpty()) {
        const TKovaFunction next = FWaiting.takeFirst();
        try {
            Runner(next);
        } catch (const std::exception &Error) {
            qCWarning(lcCalls, "%s.%s failed: %s", qUtf8Printable(next.ClassName), qUtf8Printable(next.FuncName),
                      Error.what());
        } catch (...) {
            qCWarning(lcCalls, "%s.%s failed", qUtf8Printable(next.ClassName), qUtf8Printable(next.FuncName));
        }
    }
}

TWebWindowForm::TWebWindowForm(const QString &WindowName, QWidget *Parent)
    : QWidget(Parent, Qt::Window | Qt::FramelessWindowHint),
      FWindowName(WindowName.isEmpty() ? QStringLiteral("index") : WindowName)
{
    crm = new QWebEngineView(this);
    auto *page = GProfile ? new TWebPage(GProfile, crm) : new TWebPage(crm);
    crm->setPage(page);
    // The page draws everything itself; the browser's own menu never opens.
    crm->setContextMenuPolicy(Qt::NoContextMenu);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(crm);

    // A new window is never opened inside the program: a link a person
    // clicked goes to the desktop's browser, a script's window.open goes
    // nowhere.
    connect(page, &QWebEnginePage::newWindowRequested, this, [](QWebEngineNewWindowRequest &Request) {
        if (Request.isUserInitiated())
            OpenHyperlink(Request.requestedUrl().toString(QUrl::FullyEncoded));
    });
    connect(page, &QWebEnginePage::loadFinished, this, [this](bool Ok) { crmLoadEnd(Ok); });

    ScriptBridge::AttachWindow(this);
    crm->load(QUrl(PageAddress(FWindowName)));
}

TWebWindowForm::~TWebWindowForm()
{
    ScriptBridge::DetachWindow(this);
    if (GMainWindow == this)
        GMainWindow = nullptr;
}

QWebEnginePage *TWebWindowForm::Page() const
{
    return crm->page();
}

QString TWebWindowForm::PageAddress(const QString &WindowName)
{
    const QString base = LocalSchemeName + QStringLiteral("://") + LocalSchemeHost + QStringLiteral("/ui/");
    const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(WindowName));
    if (QFileInfo(Platform::ProgramFile(QStringLiteral("ui/") + WindowName + QStringLiteral(".g8"))).isFile())
        return base + encoded + QStringLiteral(".g8");
    return base + encoded + QStringLiteral(".html");
}

QWebEngineProfile *TWebWindowForm::CreateProfile(QObject *Owner)
{
    // A named profile keeps the catalogue's cookies and storage across runs,
    // in the user's folders: an installed program folder is read-only.
    auto *profile = new QWebEngineProfile(QStringLiteral("zantKova"), Owner);
    profile->setPersistentStoragePath(Platform::UserDataFolder() + QStringLiteral("/browser"));
    profile->setCachePath(Platform::UserCacheFolder() + QStringLiteral("/browser"));
    profile->setHttpAcceptLanguage(QStringLiteral("zh-CN,zh;q=0.9"));
    profile->installUrlSchemeHandler(LocalSchemeName.toLatin1(), new TZantSchemeHandler(profile));
    GProfile = profile;
    return profile;
}

TWebWindowForm *TWebWindowForm::MainWindow()
{
    return GMainWindow.data();
}

void TWebWindowForm::SetMainWindow(TWebWindowForm *Window)
{
    GMainWindow = Window;
}

bool TWebWindowForm::OpenHyperlink(const QString &Href)
{
    const QUrl url(Href.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid())
        return false;
    if (scheme == QLatin1String("http") || scheme == QLatin1String("https")) {
        if (url.host().isEmpty())
            return false;
    } else if (scheme != QLatin1String("mailto")) {
        return false;
    }
    return Platform::DesktopServices()->OpenUrl(url.toString(QUrl::FullyEncoded));
}

QVariant TWebWindowForm::ReceiveCall(const TScriptFunction &Function, const QVariantList &Args)
{
    if (Function.Kind == sckDeferred) {
        DeferCall(Function.ClassName(), Function.Name, Args.isEmpty() ? QString() : Args.first().toString());
        return {};
    }
    QVariant result;
    if (!ExecuteCall(Function, Args, result))
        qCDebug(lcCalls, "%s: not answered by this window", qUtf8Printable(Function.CallName()));
    return result;
}

bool TWebWindowForm::ExecuteCall(const TScriptFunction &Function, const QVariantList &Args, QVariant &Result)
{
    if (const auto *run = std::get_if<TWindowFunction>(&Function.Handler)) {
        Result = (*run)(*this, Args);
        return true;
    }
    // The lists, settings and session read alike from every window's page.
    if (const auto *run = std::get_if<TMainFunction>(&Function.Handler); run && Function.Kind == sckQuery) {
        Result = (*run)(Args);
        return true;
    }
    return false;
}

void TWebWindowForm::DeferCall(const QString &ClassName, const QString &FuncName, const QString &Param)
{
    // A queued call is an event in this window's queue: it runs after the
    // current event, in post order, and never after the window is gone.
    const TKovaFunction call{ClassName, FuncName, Param};
    QMetaObject::invokeMethod(this, [this, call] { WMDeferredCall(call); }, Qt::QueuedConnection);
}

void TWebWindowForm::WMDeferredCall(const TKovaFunction &Call)
{
    const TScriptFunction *function = FindScriptFunction(Call.ClassName, Call.FuncName);
    if (!function || function->Kind != sckDeferred)
        return;
    QVariant ignored;
    if (!ExecuteCall(*function, DeferredArguments(*function, Call.Param), ignored))
        qCDebug(lcCalls, "%s: not answered by this window", qUtf8Printable(function->CallName()));
}

void TWebWindowForm::crmLoadEnd(bool Ok)
{
    // The link hook runs in every frame as part of the bridge's script.
    Q_UNUSED(Ok);
}

void TWebWindowForm::ExecuteScript(const QString &Code)
{
    if (crm && crm->page())
        crm->page()->runJavaScript(Code);
}
