#pragma once
// The seven script objects the pages call (Window, Application, Downloading,
// Downloaded, Recycled, Setting, Dialog) as a table: every function with its
// parameters, its result, whether it is a query (answered at once with its
// result) or an action (answered at once with 0 or false, carried out after),
// and who may call it. The script injected into every frame is made from the
// same table, so the page and the program agree on each call.
#include <QList>
#include <QString>

// How a call is carried out.
enum TScriptCallKind : int {
    sckQuery,     // runs while the page waits; its result goes back
    sckAction,    // answered 0/false at once, run afterwards on the UI thread
    sckDeferred,  // an action that runs from the window's own event queue
};

// Who may call a function.
enum TScriptAccess : int {
    saProgram,  // the program's own pages only
    saService,  // also pages of the service's own addresses
};

struct TScriptFunction
{
    QString Object;      // "Downloading"
    QString Name;        // "GetList"
    QString Params;      // one letter a parameter: s text, i Integer, b Boolean
    char Result;         // 's', 'i' or 'b'
    TScriptCallKind Kind;
    TScriptAccess Access;

    // "TExtensionJsDownloading.GetList": the name a forwarded call carries.
    QString CallName() const;
    // "TExtensionDownloading": the browser-side class.
    QString ClassName() const;
};

// All 51 functions, object by object in the order Window, Application,
// Downloading, Downloaded, Recycled, Setting, Dialog.
const QList<TScriptFunction> &ScriptFunctions();
// The function of a call name ("TExtensionJsWindow.Move"); null when none.
const TScriptFunction *FindScriptFunction(const QString &CallName);

// The script that defines the seven objects in a frame. Token names the
// window for the bridge; Endpoint is the reserved call address.
QString BridgeScript(const QString &Token, const QString &Endpoint);
