#pragma once
// What the seven script objects do: the browser side of every function.
//
// Queries run while the page waits and answer a string, int or bool; actions
// run after the call was answered, on the UI thread, in the order the page
// made them, deferred ones from the window's own event queue.
// Window and Dialog calls are carried out by every window; Application,
// Downloading, Downloaded, Recycled and Setting actions only by the main
// window (list actions from the dialog's page are ignored), their queries by
// every window.
//
// Threads: UI thread only. Queries run there too, inside the bridge's
// answer to the page's request, so they read the lists, the settings and the
// session as everything else on the UI thread does, with no lock of their
// own; the page waits for the answer, the UI thread does not wait for the
// page.
#include "WebWindow.h"

#include <QString>
#include <QVariant>
#include <QVariantList>

// Runs a query of any object for the page of Caller (the bridge's query
// runner). An unknown name answers an empty value.
QVariant ExecuteScriptQuery(TWebWindowForm *Caller, const QString &CallName, const QVariantList &Args);

// A Window or Dialog action of Caller's page; false for other names.
bool ExecuteWindowCall(TWebWindowForm *Caller, const QString &CallName, const QVariantList &Args);
// A deferred Window call ("TExtensionWindow", "Close"): closes the window
// whose page asked (a dialog: answered as closed), the main window when its
// own page asked; false for others.
bool ExecuteWindowDeferredCall(TWebWindowForm *Window, const TKovaFunction &Call);

// An action of Application, Downloading, Downloaded, Recycled or Setting for
// the main window Form; false for other names.
bool ExecuteMainCall(TWebWindowForm *Form, const QString &CallName, const QVariantList &Args);
// A deferred call of the main window (the list deletes, the batch add, the
// recycle bin's emptying); false for others. They run one at a time in post
// order, in Form's own queue: one that the queue reaches while another waits
// for its confirmation runs after it; one that fails is logged and the
// queue goes on.
bool ExecuteMainDeferredCall(TWebWindowForm *Form, const TKovaFunction &Call);
