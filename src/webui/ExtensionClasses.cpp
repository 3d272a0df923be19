#include "ExtensionClasses.h"

#include "DesktopServices.h"
#include "WebDialog.h"
#include "WebWindow.h"

#include <QFileInfo>
#include <QWindow>

namespace {

// ------------------------------------------------------------------ Window

int WindowMove(TWebWindowForm *Caller)
{
    if (QWindow *window = Caller->windowHandle())
        window->startSystemMove();
    return 0;
}

int WindowResize(TWebWindowForm *Caller, const QString &Direction)
{
    Qt::Edges edges;
    if (Direction == QLatin1String("x"))
        edges = Qt::RightEdge;
    else if (Direction == QLatin1String("y"))
        edges = Qt::BottomEdge;
    else if (Direction == QLatin1String("xy"))
        edges = Qt::RightEdge | Qt::BottomEdge;
    else
        return 0;
    if (QWindow *window = Caller->windowHandle())
        window->startSystemResize(edges);
    return 0;
}

int WindowMaximized()
{
    if (TWebWindowForm *main = TWebWindowForm::MainWindow()) {
        if (main->isMaximized())
            main->showNormal();
        else
            main->showMaximized();
    }
    return 0;
}

int WindowMinimized()
{
    if (TWebWindowForm *main = TWebWindowForm::MainWindow())
        main->showMinimized();
    return 0;
}

int WindowDoHyperlink(const QString &Href)
{
    // Success is a code above 32, as the page has always compared it.
    return TWebWindowForm::OpenHyperlink(Href) ? 33 : 0;
}

bool WindowOpenFolder(const QString &Dir)
{
    const QFileInfo info(Dir);
    if (Dir.isEmpty() || !info.isAbsolute() || !info.isDir())
        return false;
    return Platform::DesktopServices()->OpenFolder(info.absoluteFilePath());
}

QString WindowSelectDirection(const QString &Dir, const QString &Title, bool NewFolder)
{
    return Platform::DesktopServices()->SelectDirectory(Dir, Title, NewFolder);
}

// ------------------------------------------------------------------ Dialog

bool DialogCall(const QString &Function, const QVariantList &Args)
{
    TWebDialogForm *dialog = WebDialogForm;
    if (!dialog)
        return false;
    if (Function == QLatin1String("SetSize"))
        dialog->SetSize(Args[0].toInt(), Args[1].toInt(), Args[2].toInt(), Args[3].toInt());
    else if (Function == QLatin1String("DoOk"))
        dialog->DoOk(Args[0].toBool());
    else if (Function == QLatin1String("DoCancel"))
        dialog->DoCancel();
    else if (Function == QLatin1String("DoYes"))
        dialog->DoYes(Args[0].toBool());
    else if (Function == QLatin1String("DoNo"))
        dialog->DoNo(false);
    else if (Function == QLatin1String("DoClose"))
        dialog->close();
    else
        return false;
    return true;
}

} // namespace

QVariant ExecuteScriptQuery(TWebWindowForm *Caller, const QString &CallName, const QVariantList &Args)
{
    Q_UNUSED(Caller);
    if (CallName == QLatin1String("TExtensionJsWindow.DoHyperlink"))
        return WindowDoHyperlink(Args.value(0).toString());
    if (CallName == QLatin1String("TExtensionJsWindow.OpenFolder"))
        return WindowOpenFolder(Args.value(0).toString());
    if (CallName == QLatin1String("TExtensionJsWindow.SelectDirection"))
        return WindowSelectDirection(Args.value(0).toString(), Args.value(1).toString(), Args.value(2).toBool());
    return {};
}

bool ExecuteWindowCall(TWebWindowForm *Caller, const QString &CallName, const QVariantList &Args)
{
    static const QString WindowPrefix = QStringLiteral("TExtensionJsWindow.");
    static const QString DialogPrefix = QStringLiteral("TExtensionJsDialog.");
    if (CallName.startsWith(DialogPrefix)) {
        DialogCall(CallName.mid(DialogPrefix.size()), Args);
        return true;
    }
    if (!CallName.startsWith(WindowPrefix))
        return false;
    const QString function = CallName.mid(WindowPrefix.size());
    if (function == QLatin1String("Move"))
        WindowMove(Caller);
    else if (function == QLatin1String("Resize"))
        WindowResize(Caller, Args.value(0).toString());
    else if (function == QLatin1String("Maximized"))
        WindowMaximized();
    else if (function == QLatin1String("Minimized"))
        WindowMinimized();
    else if (function == QLatin1String("Close"))
        Caller->DeferCall(QStringLiteral("TExtensionWindow"), QStringLiteral("Close"), QString());
    else
        return false;
    return true;
}

bool ExecuteWindowDeferredCall(TWebWindowForm *Window, const TKovaFunction &Call)
{
    Q_UNUSED(Window);
    if (Call.ClassName == QLatin1String("TExtensionWindow") && Call.FuncName == QLatin1String("Close")) {
        if (TWebWindowForm *main = TWebWindowForm::MainWindow())
            main->close();
        return true;
    }
    return false;
}

bool ExecuteMainCall(TWebWindowForm *Form, const QString &CallName, const QVariantList &Args)
{
    Q_UNUSED(Form);
    Q_UNUSED(CallName);
    Q_UNUSED(Args);
    return false;
}

bool ExecuteMainDeferredCall(TWebWindowForm *Form, const TKovaFunction &Call)
{
    Q_UNUSED(Form);
    Q_UNUSED(Call);
    return false;
}
