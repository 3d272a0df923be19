#pragma once
// The desktop services of the program with its window: questions through the
// program's own web dialog, Qt's file and folder choosers; opening files,
// folders and addresses as the engine's default does (the desktop, no shell).
//
// Threads: the dialogs run on the UI thread; a call from another thread
// waits for it there.
#include "DesktopServices.h"

class TWindowDesktopServices : public Platform::TDesktopServices
{
public:
    int ConfirmDlg(const QString &Msg, const QString &CheckText, const QString &Title) override;
    int ConfirmCheckedDlg(const QString &Msg, const QString &CheckText, const QString &CheckedMsg,
                          const QString &Title) override;
    QStringList OpenFilesDlg(const Platform::TOpenFilesOptions &Options) override;
    QString SelectDirectory(const QString &Dir, const QString &Title, bool NewFolder) override;

    // "任务配置文件|*.cf|..." as Qt writes filters: "任务配置文件 (*.cf);;...".
    static QString QtFilter(const QString &Filter);
};
