#pragma once
// The script bridge: the way the pages' calls of the seven script objects
// reach the program.
//
// Every frame of every program window gets, at document creation, the script
// that defines the objects (ExtensionJs). A call goes out as a synchronous
// request to the reserved address local://app/__zant_call__ carrying the
// window's token, the call's name and its JSON arguments (in parts when they
// are large). The scheme handler hands it here, on the UI thread, and the
// window of the token answers it (TWebWindowForm::ReceiveCall): a query runs
// at once and its result is the answer; an action is answered 0 or false at
// once and posted to that window, so actions run after the request, in the
// order the page made them; an answered action runs at once like a query
// (in the main window only, ahead of actions still posted) and its result is
// the answer. Queries therefore run on the UI thread too, like everything
// else that touches the lists and settings.
//
// Who may call is checked against the request's initiator, which the browser
// sets and a page cannot forge: the program's own pages (local://app) may
// call everything; pages of the service's own addresses only what a catalogue
// page needs (ExtensionJs marks those); everyone else nothing. A refused call
// is an error in the page and costs the program nothing.
//
// Threads: UI thread only.
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariant>
#include <QVariantList>

#include <functional>

class QWebEngineUrlRequestJob;
class TWebWindowForm;

namespace ScriptBridge {

// The reserved address of the calls.
QString Endpoint();
bool IsCallRequest(const QUrl &Url);

// Gives the window's page the object script; the window's token lives until
// DetachWindow.
void AttachWindow(TWebWindowForm *Window);
void DetachWindow(TWebWindowForm *Window);

// Answers one call request.
void HandleCall(QWebEngineUrlRequestJob *Job);

// The origins of the service's own pages ("http://host:port"): those of the
// addresses the URL source answers at the time of the check (the program's
// wiring points it at the session's latest configuration, so they follow
// every configuration fetch), and any set here (tests, a fixed home page).
// Without a source only the fixed ones count.
using TServiceUrlSource = std::function<QStringList()>;
void SetServiceUrlSource(TServiceUrlSource Source);
void SetServiceOrigins(const QStringList &Urls);
QStringList ServiceOrigins();
// The http(s) origins of a list of addresses, each once.
QStringList OriginsOf(const QStringList &Urls);

// Who a call comes from.
enum TCaller : int {
    cNobody,   // an origin that gets nothing
    cService,  // one of the service's pages
    cProgram,  // the program's own pages
};
TCaller ClassifyInitiator(const QUrl &Initiator);

// Checks Args (parsed JSON) against the function's parameters and converts
// them (numbers to int, 0/1 to bool); false when they do not fit.
bool ConvertArguments(const QString &Params, const QVariantList &Args, QVariantList &Converted);

} // namespace ScriptBridge
