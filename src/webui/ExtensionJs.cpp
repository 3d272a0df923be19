/*
 * Keeps one table of the calls a web page may make into the program and derives the rest from it.
 * The table is built on first use and does not change afterwards, so the two lookup maps can hold
 * plain pointers to its rows. One map finds a row by the name a page's call carries, the other by
 * class and function name for a deferred call, whose single text is then turned back into an
 * argument list. The injected script is generated from the same rows, so a new row reaches the
 * pages and both lookups without further edits.
 */
#include "ExtensionJs.h"

#include "ExtensionClasses.h"
#include "KovaJson.h"

#include <QHash>
#include <QStringList>

// For the row Window, Move this gives "TExtensionJsWindow.Move". The injected script does not
// receive this text but builds it again from the object and function name, and cuts the same
// prefix off its error messages, so a change of the prefix has to be made in both places.
QString TScriptFunction::CallName() const
{
    return QStringLiteral("TExtensionJs") + Object + u'.' + Name;
}

// Differs from the prefix in CallName by the missing "Js", so the keys of the two lookup maps
// cannot stand in for each other: "TExtensionWindow.Move" is found by class and function only.
QString TScriptFunction::ClassName() const
{
    return QStringLiteral("TExtension") + Object;
}

// Hands out a reference to the one list, not a copy. Callers may keep the address of a row,
// because the list is const and lives until the program ends.
const QList<TScriptFunction> &ScriptFunctions()
{
    using namespace ScriptApi;
    // The columns follow the field order of TScriptFunction. The parameter text sets both the
    // number and the types of the arguments: "ssb" for SelectDirection means two texts and then a
    // Boolean, and "" means that the call takes none. The signature of the function in the last
    // column selects which kind of handler the variant holds, so no separate mark for window,
    // dialog or main functions is needed. Rows of one object must stay together, because
    // BridgeScript starts a new group whenever the object changes.
    static const QList<TScriptFunction> Functions = {
        // Window
        {"Window", "Move", "", 'i', sckAction, saProgram, &WindowMove},
        {"Window", "Resize", "s", 'i', sckAction, saProgram, &WindowResize},
        {"Window", "Maximized", "", 'i', sckAction, saProgram, &WindowMaximized},
        {"Window", "Minimized", "", 'i', sckAction, saProgram, &WindowMinimized},
        {"Window", "Close", "", 'i', sckDeferred, saProgram, &WindowClose},
        {"Window", "DoHyperlink", "s", 'i', sckQuery, saService, &WindowDoHyperlink},
        {"Window", "OpenFolder", "s", 'b', sckQuery, saProgram, &WindowOpenFolder},
        {"Window", "SelectDirection", "ssb", 's', sckQuery, saProgram, &WindowSelectDirection},
        // Application
        {"Application", "GetAppUrls", "", 's', sckQuery, saService, &ApplicationGetAppUrls},
        {"Application", "GetAppKey", "", 's', sckQuery, saService, &ApplicationGetAppKey},
        {"Application", "StartLogIn", "ss", 'i', sckQuery, saService, &ApplicationStartLogIn},
        {"Application", "CancelLogIn", "", 'i', sckQuery, saProgram, &ApplicationCancelLogIn},
        {"Application", "StartLogOut", "", 'i', sckQuery, saService, &ApplicationStartLogOut},
        {"Application", "AddCount", "is", 'i', sckQuery, saService, &ApplicationAddCount},
        {"Application", "LoadMyInfo", "", 'i', sckQuery, saService, &ApplicationLoadMyInfo},
        {"Application", "GetListCounts", "", 's', sckQuery, saProgram, &ApplicationGetListCounts},
        {"Application", "GetListView", "sssii", 's', sckQuery, saProgram, &ApplicationGetListView},
        // Downloading
        {"Downloading", "GetAllTaskNumbers", "", 's', sckQuery, saService, &DownloadingGetAllTaskNumbers},
        {"Downloading", "GetListCount", "", 'i', sckQuery, saService, &DownloadingGetListCount},
        {"Downloading", "GetList", "ssii", 's', sckQuery, saProgram, &DownloadingGetList},
        {"Downloading", "ImportTasks", "", 'b', sckAction, saProgram, &DownloadingImportTasks},
        {"Downloading", "AddTasks", "s", 'i', sckDeferred, saService, &DownloadingAddTasks},
        {"Downloading", "DeleteTasks", "s", 'i', sckDeferred, saProgram, &DownloadingDeleteTasks},
        {"Downloading", "StartTasks", "s", 'i', sckQuery, saProgram, &DownloadingStartTasks},
        {"Downloading", "RetryTasks", "", 'i', sckQuery, saProgram, &DownloadingRetryTasks},
        {"Downloading", "StopTasks", "s", 'b', sckAction, saProgram, &DownloadingStopTasks},
        {"Downloading", "StartTaste", "", 'i', sckAction, saProgram, &DownloadingStartTaste},
        {"Downloading", "GetTaste", "", 's', sckQuery, saProgram, &DownloadingGetTaste},
        {"Downloading", "GetSpeedLimit", "", 's', sckQuery, saProgram, &DownloadingGetSpeedLimit},
        {"Downloading", "AcceptTlsKey", "s", 'b', sckDeferred, saProgram, &DownloadingAcceptTlsKey},
        {"Downloading", "GetErrorCount", "", 'i', sckQuery, saProgram, &DownloadingGetErrorCount},
        {"Downloading", "GetErrorList", "ssii", 's', sckQuery, saProgram, &DownloadingGetErrorList},
        // Downloaded
        {"Downloaded", "GetAllTaskNumbers", "", 's', sckQuery, saService, &DownloadedGetAllTaskNumbers},
        {"Downloaded", "GetListCount", "", 'i', sckQuery, saService, &DownloadedGetListCount},
        {"Downloaded", "GetList", "ssii", 's', sckQuery, saProgram, &DownloadedGetList},
        {"Downloaded", "DeleteTasks", "s", 'i', sckDeferred, saProgram, &DownloadedDeleteTasks},
        {"Downloaded", "PlayTask", "s", 's', sckAnswered, saProgram, &DownloadedPlayTask},
        {"Downloaded", "FolderTask", "s", 's', sckAnswered, saProgram, &DownloadedFolderTask},
        {"Downloaded", "CheckTasks", "s", 'b', sckAction, saProgram, &DownloadedCheckTasks},
        {"Downloaded", "CancelCheck", "", 'b', sckAction, saProgram, &DownloadedCancelCheck},
        {"Downloaded", "GetCheck", "", 's', sckQuery, saProgram, &DownloadedGetCheck},
        {"Downloaded", "FetchAgain", "s", 'b', sckAction, saProgram, &DownloadedFetchAgain},
        {"Downloaded", "MissingFile", "s", 's', sckQuery, saProgram, &DownloadedMissingFile},
        {"Downloaded", "DownloadAgain", "s", 'b', sckDeferred, saProgram, &DownloadedDownloadAgain},
        // Recycled
        {"Recycled", "GetListCount", "", 'i', sckQuery, saService, &RecycledGetListCount},
        {"Recycled", "GetList", "ssii", 's', sckQuery, saProgram, &RecycledGetList},
        {"Recycled", "DeleteTasks", "s", 'b', sckDeferred, saProgram, &RecycledDeleteTasks},
        {"Recycled", "RestoreTasks", "s", 'b', sckAction, saProgram, &RecycledRestoreTasks},
        {"Recycled", "CleanTasks", "", 'b', sckDeferred, saProgram, &RecycledCleanTasks},
        // Setting
        {"Setting", "GetDownloadPath", "", 's', sckQuery, saProgram, &SettingGetDownloadPath},
        {"Setting", "SetDownloadPath", "s", 'b', sckQuery, saProgram, &SettingSetDownloadPath},
        {"Setting", "GetSetting", "s", 's', sckQuery, saProgram, &SettingGetSetting},
        {"Setting", "SetSetting", "ss", 'b', sckQuery, saProgram, &SettingSetSetting},
        {"Setting", "GetProxySetting", "", 's', sckQuery, saProgram, &SettingGetProxySetting},
        {"Setting", "SetProxySetting", "s", 'b', sckQuery, saProgram, &SettingSetProxySetting},
        {"Setting", "GetStoreReport", "", 's', sckQuery, saProgram, &SettingGetStoreReport},
        {"Setting", "GetStoreGenerations", "", 's', sckQuery, saProgram, &SettingGetStoreGenerations},
        {"Setting", "RestoreStoreGeneration", "s", 'b', sckQuery, saProgram, &SettingRestoreStoreGeneration},
        {"Setting", "ExportTaskLists", "", 's', sckQuery, saProgram, &SettingExportTaskLists},
        {"Setting", "ImportTaskLists", "", 's', sckQuery, saProgram, &SettingImportTaskLists},
        {"Setting", "GetTlsPins", "", 's', sckQuery, saProgram, &SettingGetTlsPins},
        {"Setting", "AcceptTlsKey", "s", 'b', sckDeferred, saProgram, &SettingAcceptTlsKey},
        {"Setting", "ForgetTlsPin", "s", 'b', sckDeferred, saProgram, &SettingForgetTlsPin},
        {"Setting", "CheckDownloadPath", "s", 's', sckQuery, saProgram, &SettingCheckDownloadPath},
        {"Setting", "GetSettingsView", "s", 's', sckQuery, saProgram, &SettingGetSettingsView},
        // Dialog
        {"Dialog", "SetSize", "iiii", 'b', sckAction, saProgram, &DialogSetSize},
        {"Dialog", "DoOk", "b", 'b', sckAction, saProgram, &DialogDoOk},
        {"Dialog", "DoCancel", "", 'b', sckAction, saProgram, &DialogDoCancel},
        {"Dialog", "DoYes", "b", 'b', sckAction, saProgram, &DialogDoYes},
        {"Dialog", "DoNo", "", 'b', sckAction, saProgram, &DialogDoNo},
        {"Dialog", "DoClose", "", 'b', sckAction, saProgram, &DialogDoClose},
    };
    return Functions;
}

// Matches the whole name, letter case included. A name that is not in the table gives null, so the
// result has to be tested before its handler is used.
const TScriptFunction *FindScriptFunction(const QString &CallName)
{
    // Filled once, by the first call; the language makes other threads wait until the lambda has
    // finished. After that the map is only read.
    static const QHash<QString, const TScriptFunction *> ByName = [] {
        QHash<QString, const TScriptFunction *> map;
        // The loop variable must remain a reference: its address goes into the map, and the
        // address of a copy would be invalid after the loop step. Two rows with equal names would
        // leave only the later one reachable, since insert replaces the earlier entry.
        for (const TScriptFunction &function : ScriptFunctions())
            map.insert(function.CallName(), &function);
        return map;
    }();
    return ByName.value(CallName, nullptr);
}

const TScriptFunction *FindScriptFunction(const QString &ClassName, const QString &FuncName)
{
    // A second map rather than a search through the table, with the class and the function name
    // joined by a dot as the key. The argument below is joined in the same way, so
    // ("TExtensionDownloading", "DeleteTasks") looks for "TExtensionDownloading.DeleteTasks".
    static const QHash<QString, const TScriptFunction *> ByClass = [] {
        QHash<QString, const TScriptFunction *> map;
        for (const TScriptFunction &function : ScriptFunctions())
            map.insert(function.ClassName() + u'.' + function.Name, &function);
        return map;
    }();
    return ByClass.value(ClassName + u'.' + FuncName, nullptr);
}

QVariantList DeferredArguments(const TScriptFunction &Function, const QString &Param)
{
    // An empty Param still gives a list with one element, so a handler that takes a text can read
    // its first argument without checking the length.
    if (Function.Params == QLatin1String("s"))
        return {Param};
    // This is right only for functions without parameters. The deferred rows of the table have
    // either "" or "s"; one with "ss" would end up here and its handler would find no arguments at
    // all.
    return {};
}

// Two steps: the rows are grouped by object into a script literal, then that literal, the token
// and the endpoint are put into the fixed script. In the page a marker property makes a second run
// in the same document return at once. The script then asks for access and defines nothing if this
// is refused or fails. Each generated function checks the number and types of its arguments before
// sending. Long text is cut without splitting a percent escape: if character 524288 of a part is
// '%', the part ends one character earlier.
QString BridgeScript(const QString &Token, const QString &Endpoint)
{
    // The table as script: {"Window":[["Move","","i"],...],...}
    QStringList objects;
    // The object whose rows are being collected; empty only before the first row.
    QString current;
    QStringList functions;
    // Closes the group collected so far. The call made for the very first row finds no current
    // object and adds nothing, so the loop needs no special case for its start.
    auto flush = [&] {
        if (!current.isEmpty())
            objects << JsonString(current) + u':' + u'[' + functions.join(u',') + u']';
        functions.clear();
    };
    for (const TScriptFunction &function : ScriptFunctions()) {
        // Compares only with the row before. If the rows of an object were split by those of
        // another, its name would appear twice in the literal, and in script the later group would
        // replace the earlier one, losing its functions.
        if (function.Object != current) {
            flush();
            current = function.Object;
        }
        // The three entries are read by position in the script, name first and parameter letters
        // second, so their order is part of the agreement with the define function there. The
        // result letter is a single char and is made into a string first because JsonString takes
        // text.
        functions << u'[' + JsonString(function.Name) + u',' + JsonString(function.Params) + u',' +
                         JsonString(QString(QChar::fromLatin1(function.Result))) + u']';
    }
    // The loop closes a group only when another object follows, so the last object has to be
    // closed here or it would be missing from the page.
    flush();
    const QString table = u'{' + objects.join(u',') + u'}';

    // The calls go out as synchronous requests, so a query's answer is there
    // when the function returns and calls of one frame arrive in order.
    // Large arguments travel in several requests of at most 512 KB each.
    static const char *Script = R"JS(
(function () {
  'use strict';
  if (window.__zantBridgeReady) return;
  Object.defineProperty(window, '__zantBridgeReady', { value: true });
  var TOKEN = %1, ENDPOINT = %2, TABLE = %3, PART = 512 * 1024;
  var XHR = XMLHttpRequest, encode = encodeURIComponent, stringify = JSON.stringify, parse = JSON.parse;
  var seq = 0;
  function request(query) {
    var x = new XHR();
    x.open('GET', ENDPOINT + '?' + query, false);
    x.send();
    if (x.status !== 200) throw new Error('程序没有应答');
    return parse(x.responseText);
  }
  function send(callName, args) {
    var text = encode(stringify(args));
    var id = (++seq) + '.' + Math.floor(Math.random() * 1e9);
    var parts = [];
    for (var at = 0; at < text.length || parts.length === 0;) {
      var end = Math.min(text.length, at + PART);
      if (end < text.length) {
        if (text.charAt(end - 1) === '%') end -= 1;
        else if (text.charAt(end - 2) === '%') end -= 2;
      }
      parts.push(text.substring(at, end));
      at = end;
    }
    var answer;
    for (var i = 0; i < parts.length; i++) {
      answer = request('t=' + TOKEN + '&n=' + encode(callName) + '&id=' + id + '&i=' + i + '&of=' +
                       parts.length + '&a=' + parts[i]);
      if (!answer.ok) break;
    }
    if (!answer.ok) throw new Error(callName.replace('TExtensionJs', '') + ': ' + answer.e);
    return answer.r;
  }
  function fits(type, value) {
    if (type === 's') return typeof value === 'string';
    if (type === 'i') return typeof value === 'number' && Math.floor(value) === value &&
                             value >= -2147483648 && value <= 2147483647;
    return typeof value === 'boolean' || value === 0 || value === 1;
  }
  function define(object, entry) {
    var name = entry[0], params = entry[1], callName = 'TExtensionJs' + object + '.' + name;
    return function () {
      if (arguments.length !== params.length)
        throw new TypeError(object + '.' + name + ': 需要 ' + params.length + ' 个参数，得到 ' + arguments.length + ' 个');
      var args = [];
      for (var i = 0; i < params.length; i++) {
        var value = arguments[i];
        if (!fits(params[i], value))
          throw new TypeError(object + '.' + name + ': 第 ' + (i + 1) + ' 个参数类型不符');
        args.push(params[i] === 'b' ? (value === true || value === 1) : value);
      }
      return send(callName, args);
    };
  }
  // A document of another site gets no object at all: the program tells each
  // new document whether it may call (its own pages and the service's may).
  var access;
  try { access = request('t=' + TOKEN + '&n=__access'); } catch (e) { return; }
  if (!access.ok) return;
  Object.keys(TABLE).forEach(function (object) {
    var target = {};
    TABLE[object].forEach(function (entry) { target[entry[0]] = define(object, entry); });
    Object.freeze(target);
    Object.defineProperty(window, object, { value: target, enumerable: true });
  });
  // Links that ask for a new window leave the program through Window.DoHyperlink.
  document.addEventListener('DOMContentLoaded', function () {
    var $ = window.jQuery;
    if (!$) return;
    $(function () {
      $(document).on('click', 'a[target="_blank"]', function () {
        try { window.Window.DoHyperlink(String($(this).attr('href') || '')); } catch (e) {}
        return false;
      });
    });
  });
})();
)JS";
    // All three values go into one arg call, which replaces the markers in a single pass; with
    // chained calls, a "%2" inside the token would be taken for a marker. Token and endpoint
    // become quoted literals through JsonString, while the table is already script and goes in as
    // it is. A '%' in the script text must not be followed by a digit, or it would count as a
    // marker too. The script is read as UTF-8 because its error messages are not plain ASCII.
    return QString::fromUtf8(Script).arg(JsonString(Token), JsonString(Endpoint), table);
}
