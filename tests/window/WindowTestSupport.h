#pragma once
// Helpers of the window tests: program windows in this process, under the
// test display, with the recording page or the built pages.
#include "TestSupport.h"

#include <QJsonValue>
#include <QString>

class QWebEnginePage;

// The value of a script expression in the page's main frame, passed through
// JSON.stringify; undefined when the page did not answer within TimeoutMs.
QJsonValue PageEval(QWebEnginePage *Page, const QString &Expression, int TimeoutMs = 10000);

// Puts the recording page (tests/window/pages/Recorder.html) in ProgramDir's
// ui/ as Name.html: it defines every page function and stores each call in
// window.__calls as [name, args...].
void InstallRecorder(const QString &ProgramDir, const QString &Name);
// Copies the built pages (ui/ of the built program folder) into ProgramDir.
void InstallBuiltPages(const QString &ProgramDir);
