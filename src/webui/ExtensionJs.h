#pragma once
// The seven script objects the pages call (Window, Application, Downloading,
// Downloaded, Recycled, Setting, Dialog) as a table: every function with its
// parameters, its result, whether it is a query (answered at once with its
// result) or an action (answered at once with 0 or false, carried out after),
// who may call it and what carries it out. The script injected into every
// frame is made from the same table, and the program finds the handler of a
// call in the row of its name, so the page, the checks and the dispatch agree
// on each call.
#include <QList>
#include <QString>
#include <QVariant>
#include <QVariantList>

#include <variant>

class TWebWindowForm;
class TWebDialogForm;

// How a call is carried out.
enum TScriptCallKind : int {
    sckQuery,     // runs while the page waits; its result goes back
    sckAction,    // answered 0/false at once, run afterwards on the UI thread
    sckDeferred,  // an action that runs from the window's own event queue
    sckAnswered,  // an action whose result goes back: runs while the page waits, like a query
                  // (ahead of actions still posted), but as every action only in the main
                  // window; other windows answer empty
};

// Who may call a function.
enum TScriptAccess : int {
    saProgram,  // the program's own pages only
    saService,  // also pages of the service's own addresses
};

// What carries a function out; its kind says which window answers the call
// (see TWebWindowForm::ExecuteCall):
// - a window function: every window, for itself (the caller);
// - a dialog function: only the message dialog, for itself;
// - a function of the five main objects (Application, Downloading,
//   Downloaded, Recycled, Setting): it works on the program's lists,
//   settings and session; every window answers its queries, only the main
//   window its actions (also the answered ones).
using TWindowFunction = QVariant (*)(TWebWindowForm &Caller, const QVariantList &Args);
using TDialogFunction = QVariant (*)(TWebDialogForm &Dialog, const QVariantList &Args);
using TMainFunction = QVariant (*)(const QVariantList &Args);
using TScriptHandler = std::variant<TWindowFunction, TDialogFunction, TMainFunction>;

struct TScriptFunction
{
    QString Object;      // "Downloading"
    QString Name;        // "GetList"
    QString Params;      // one letter a parameter: s text, i Integer, b Boolean
    char Result;         // 's', 'i' or 'b'
    TScriptCallKind Kind;
    TScriptAccess Access;
    // Reads the arguments by position, already checked against Params. A
    // deferred function has no parameter or one text: it is carried in the
    // deferred call's Param.
    TScriptHandler Handler;

    // "TExtensionJsDownloading.GetList": the name a forwarded call carries.
    QString CallName() const;
    // "TExtensionDownloading": the browser-side class.
    QString ClassName() const;
};

// Every function, object by object in the order Window, Application,
// Downloading, Downloaded, Recycled, Setting, Dialog.
const QList<TScriptFunction> &ScriptFunctions();
// The function of a call name ("TExtensionJsWindow.Move"); null when none.
const TScriptFunction *FindScriptFunction(const QString &CallName);
// The function of a browser-side class and function name, as a deferred call
// names it ("TExtensionDownloading", "DeleteTasks"); null when none.
const TScriptFunction *FindScriptFunction(const QString &ClassName, const QString &FuncName);
// The arguments of a deferred call of Function: Param when the function
// takes its text, none otherwise.
QVariantList DeferredArguments(const TScriptFunction &Function, const QString &Param);

// The script that defines the seven objects in a frame. Token names the
// window for the bridge; Endpoint is the reserved call address.
QString BridgeScript(const QString &Token, const QString &Endpoint);
