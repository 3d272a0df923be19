#include "WebUi.h"

#include "DownSongTasks.h"
#include "KovaJson.h"
#include "MainThread.h"
#include "ServicePageJson.h"

#include <QAction>
#include <QStringList>
#include <QTimer>
#include <QWebEngineHistory>
#include <QWebEnginePage>

TWebUiForm::TWebUiForm(const QString &WindowName, QWidget *Parent)
    : TWebWindowForm(WindowName, Parent), FGate(std::make_shared<TGate>())
{
    FGate->Form = this;
    FHeldTimer = new QTimer(this);
    FHeldTimer->setSingleShot(true);
    FHeldTimer->setInterval(HeldProgressMs);
    connect(FHeldTimer, &QTimer::timeout, this, [this] {
        FBatch += TakeHeldCalls();
        SendBatch();
    });
    FBatchTimer = new QTimer(this);
    FBatchTimer->setSingleShot(true);
    FBatchTimer->setInterval(0);
    connect(FBatchTimer, &QTimer::timeout, this, &TWebUiForm::SendBatch);
    // The history also changes without a load end of the main frame: a frame
    // of the page (the catalogue) follows its own links, and its back and
    // forward buttons walk those entries. The browser keeps these two
    // actions in step with every navigation of any frame.
    if (QWebEnginePage *page = Page()) {
        for (QWebEnginePage::WebAction action : {QWebEnginePage::Back, QWebEnginePage::Forward})
            connect(page->action(action), &QAction::changed, this, [this] { SendNavigationState(false); });
    }
}

TWebUiForm::~TWebUiForm()
{
    // Calls still queued for this window find the gate closed.
    FGate->Form = nullptr;
}

QString TWebUiForm::ScriptString(const QString &Text)
{
    // JSON's string form is a script string literal with the same value. The
    // two line separators are legal in both since ES2019, but older engines
    // and tools end a line there: escape them as well.
    QString literal = JsonString(Text);
    literal.replace(QChar(0x2028), QLatin1String("\\u2028"));
    literal.replace(QChar(0x2029), QLatin1String("\\u2029"));
    return literal;
}

void TWebUiForm::RunPageCall(const QString &Code)
{
    if (Platform::IsMainThread()) {
        if (FPageReady)
            ExecutePageCall(Code);
        return;
    }
    // Worker thread: the text is built; the call itself goes to the UI
    // thread's queue, behind the calls this thread made before.
    std::shared_ptr<TGate> gate = FGate;
    Platform::RunOnMainThread([gate, Code] {
        if (TWebUiForm *form = gate->Form; form && form->FPageReady)
            form->ExecutePageCall(Code);
    });
}

void TWebUiForm::RunProgressCall(const QString &Key, const QString &Code)
{
    if (Platform::IsMainThread()) {
        if (FPageReady)
            HoldProgressCall(Key, Code);
        return;
    }
    // Through the same queue as the thread's other calls, so that it is held
    // behind the ones made before and sent before the ones made after.
    std::shared_ptr<TGate> gate = FGate;
    Platform::RunOnMainThread([gate, Key, Code] {
        if (TWebUiForm *form = gate->Form; form && form->FPageReady)
            form->HoldProgressCall(Key, Code);
    });
}

void TWebUiForm::HoldProgressCall(const QString &Key, const QString &Code)
{
    for (auto &held : FHeld) {
        if (held.first == Key) {
            // Nothing went between the two (it would have sent the held
            // one): the newer item stands for both, in the older one's place.
            held.second = Code;
            return;
        }
    }
    FHeld.append({Key, Code});
    if (!FHeldTimer->isActive())
        FHeldTimer->start();
}

QString TWebUiForm::Guarded(const QString &Code)
{
    // Calls share a script: one that throws must not keep the others from
    // running, and its error still reaches the page's error handling.
    return QStringLiteral("try{") + Code + QStringLiteral("}catch(e){setTimeout(function(){throw e;});}\n");
}

QString TWebUiForm::TakeHeldCalls()
{
    FHeldTimer->stop();
    QString script;
    for (const auto &held : std::as_const(FHeld))
        script += Guarded(held.second);
    FHeld.clear();
    return script;
}

void TWebUiForm::ExecutePageCall(const QString &Code)
{
    FBatch += TakeHeldCalls() + Guarded(Code);
    if (!FBatchTimer->isActive())
        FBatchTimer->start();
}

void TWebUiForm::SendBatch()
{
    FBatchTimer->stop();
    if (FBatch.isEmpty())
        return;
    QString script;
    script.swap(FBatch);
    if (FPageReady)
        ExecuteScript(script);
}

void TWebUiForm::crmLoadEnd(bool Ok)
{
    TWebWindowForm::crmLoadEnd(Ok);
    if (Ok)
        FPageReady = true;
    // A page that (re)loaded knows no limit we sent before.
    FSentLimit.clear();
    SendNavigationState(true);
    if (FPageReady && !FLastHintCall.isEmpty())
        ExecutePageCall(FLastHintCall);
}

void TWebUiForm::SendNavigationState(bool Always)
{
    QWebEngineHistory *history = Page() ? Page()->history() : nullptr;
    const bool back = history && history->canGoBack();
    const bool forward = history && history->canGoForward();
    // Between load ends only a change is worth a call.
    if (!Always && FSentNavigation && back == FSentBack && forward == FSentForward)
        return;
    if (!FPageReady)
        return;
    FSentNavigation = true;
    FSentBack = back;
    FSentForward = forward;
    RunPageCall(QStringLiteral("SetEnabled(\"GoBack\",%1)").arg(back ? 1 : 0));
    RunPageCall(QStringLiteral("SetEnabled(\"GoForward\",%1)").arg(forward ? 1 : 0));
}

void TWebUiForm::InitWeb()
{
    RunPageCall(QStringLiteral("InitWeb()"));
}

void TWebUiForm::ShowLoginBox()
{
    RunPageCall(QStringLiteral("ShowLoginBox()"));
}

void TWebUiForm::ShowDebugHint(const QString &HintText, qint64 RetryAt)
{
    const QString code = QStringLiteral("ShowDebugHint(") + ScriptString(HintText) +
                         (RetryAt > 0 ? u',' + QString::number(RetryAt) : QString()) + u')';
    // The status line is a state, not an event: the latest one is kept for a
    // page that loads after it (the first connection check often answers
    // before the page is up, and the next may be 20 s away).
    if (Platform::IsMainThread()) {
        FLastHintCall = code;
        if (FPageReady)
            ExecutePageCall(code);
        return;
    }
    std::shared_ptr<TGate> gate = FGate;
    Platform::RunOnMainThread([gate, code] {
        if (TWebUiForm *form = gate->Form) {
            form->FLastHintCall = code;
            if (form->FPageReady)
                form->ExecutePageCall(code);
        }
    });
}

void TWebUiForm::DoLogInResult(const TLoginResult &LoginResult)
{
    RunPageCall(QStringLiteral("DoLogInResult(") + ToJson(LoginResult) + u')');
}

void TWebUiForm::UpdateTotalSpeed(const QString &SpeedText)
{
    RunPageCall(QStringLiteral("UpdateTotalSpeed(") + ScriptString(SpeedText) + u')');
}

void TWebUiForm::UpdateSpeedLimit(const QString &LimitJson)
{
    if (LimitJson.isEmpty() || LimitJson == FSentLimit || !FPageReady)
        return;
    FSentLimit = LimitJson;
    RunPageCall(QStringLiteral("UpdateSpeedLimit(") + LimitJson + u')');
}

void TWebUiForm::UpdateMyVip(int VipId)
{
    RunPageCall(QStringLiteral("UpdateMyVip(%1)").arg(VipId));
}

bool TWebUiForm::PageShowsChange(const QString &ChangedFields)
{
    // The status log ("Infomation") grows by a line at every step of a
    // transfer (resolving, connecting, the server's replies) and no cell of
    // the page shows it: a call for it alone would only make the page parse
    // the whole task again. Any other field, or none named, goes.
    const QStringList names = ChangedFields.split(u',', Qt::SkipEmptyParts);
    for (const QString &name : names) {
        if (name.trimmed() != QLatin1String("Infomation"))
            return true;
    }
    return names.isEmpty();
}

bool TWebUiForm::IsProgressOnly(const QString &ChangedFields)
{
    const QStringList names = ChangedFields.split(u',', Qt::SkipEmptyParts);
    for (const QString &name : names) {
        const QString field = name.trimmed();
        if (field != QLatin1String("Progress") && field != QLatin1String("UsedTime") &&
            field != QLatin1String("Speed"))
            return false;
    }
    return !names.isEmpty();
}

void TWebUiForm::UpdateTaskItem(const QString &ListName, const TDownSongTask *Task, const QString &ChangedFields)
{
    if (!PageShowsChange(ChangedFields))
        return;
    const QString item = TaskToJson(Task);
    if (item.isEmpty())
        return;
    const QString code = QStringLiteral("UpdateTaskItem(") + ScriptString(ListName) + u',' + item + u',' +
                         ScriptString(ChangedFields) + u')';
    if (IsProgressOnly(ChangedFields))
        RunProgressCall(ListName + u'/' + Task->TaskNumber(), code);
    else
        RunPageCall(code);
}

void TWebUiForm::AddTaskItems(const QString &ListName, const QList<TDownSongTask *> &Tasks)
{
    RunPageCall(QStringLiteral("AddTaskItems(") + ScriptString(ListName) + u',' + TaskListToJson(Tasks) + u')');
}

void TWebUiForm::DeleteTaskItems(const QString &ListName, const QString &TaskNumbers)
{
    RunPageCall(QStringLiteral("DeleteTaskItems(") + ScriptString(ListName) + u',' + ScriptString(TaskNumbers) +
                u')');
}

void TWebUiForm::ClearTaskItems(const QString &ListName)
{
    RunPageCall(QStringLiteral("ClearTaskItems(") + ScriptString(ListName) + u')');
}

void TWebUiForm::UpdateSongItem(const QString &TaskNumbers, int State)
{
    RunPageCall(QStringLiteral("UpdateSongItem(") + ScriptString(TaskNumbers) + u',' + QString::number(State) +
                u')');
}

void TWebUiForm::UpdateSongItems(const QList<TDownSongTask *> &Tasks, int State)
{
    QStringList numbers;
    numbers.reserve(Tasks.size());
    for (const TDownSongTask *task : Tasks) {
        if (task)
            numbers.append(task->TaskNumber());
    }
    UpdateSongItem(numbers.join(u','), State);
}

void TWebUiForm::RefuseSongItems(const QString &TaskNumbers, const QString &Text)
{
    RunPageCall(QStringLiteral("RefuseSongItems(") + ScriptString(TaskNumbers) + u',' + ScriptString(Text) + u')');
}

void TWebUiForm::UpdateTaste(int State, const QString &Hint)
{
    RunPageCall(QStringLiteral("UpdateTaste(") + QString::number(State) + u',' + ScriptString(Hint) + u')');
}

void TWebUiForm::UpdateTlsPins()
{
    RunPageCall(QStringLiteral("UpdateTlsPins()"));
}
