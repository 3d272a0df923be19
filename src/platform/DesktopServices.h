#pragma once
// What the engine asks of the desktop: a Yes/No question with a check box, a
// file-open dialog, and opening a file or a folder the way the desktop does.
//
// The engine has no window of its own, so these go through one replaceable
// object. The default one shows nothing: its question is declined (the
// result of a closed dialog) and its file dialog is cancelled; opening a file
// or folder hands the file's URL to the desktop (the file manager over D-Bus,
// else xdg-open, started without a shell). The window plugs in the real
// dialogs with SetDesktopServices, and tests plug in their answers.
//
// Threads. DesktopServices() may be called from any thread and answers the
// object in force at that moment; replacing it while a call runs is safe
// (the running call keeps the old object). The dialogs of a real
// implementation are modal and belong to the UI thread.
#include <QString>
#include <QStringList>

#include <memory>

namespace Platform {

// The results of the question, as the program's message dialog returns them.
enum TDialogResult : int {
    drOk = 1,
    drCancel = 2,        // also: the dialog was closed
    drOkChecked = 3,
    drYes = 6,
    drNo = 7,
    drYesChecked = 8,
    drNoChecked = 9,
};

// What a file-open dialog shows.
struct TOpenFilesOptions
{
    QString Title;
    // Pairs of description and patterns, "|"-separated: "任务配置文件|*.cf".
    QString Filter;
    QString DefaultExt;    // without the dot
    QString InitialDir;    // empty: the dialog's own choice
    bool MultiSelect = false;
};

class TDesktopServices
{
public:
    virtual ~TDesktopServices();

    // A question with the buttons Yes and No and a check box captioned
    // CheckText (none when empty); Title empty means the default title of a
    // confirmation. Answers a TDialogResult. The default declines (drCancel).
    virtual int ConfirmDlg(const QString &Msg, const QString &CheckText, const QString &Title);
    // ConfirmDlg whose message reads CheckedMsg while the box is ticked (the
    // box changes what Yes does, and the question says so as it is ticked).
    // The default asks ConfirmDlg with Msg.
    virtual int ConfirmCheckedDlg(const QString &Msg, const QString &CheckText, const QString &CheckedMsg,
                                  const QString &Title);
    // The files the user picked, full paths; empty when cancelled. The
    // default cancels.
    virtual QStringList OpenFilesDlg(const TOpenFilesOptions &Options);
    // Opens the file with the program the desktop associates with it.
    virtual bool OpenFile(const QString &Path);
    // Shows the file's folder in the file manager with the file selected.
    virtual bool ShowInFolder(const QString &Path);
    // Shows the folder in the file manager.
    virtual bool OpenFolder(const QString &Dir);
    // Opens a web or mail address in the desktop's browser or mail program.
    // The caller decides which addresses may go out; this only hands it on.
    virtual bool OpenUrl(const QString &Url);
    // The folder chooser: Dir preselected, Title its caption, NewFolder
    // offers a button for a new folder. The chosen folder; "" when
    // cancelled. The default cancels.
    virtual QString SelectDirectory(const QString &Dir, const QString &Title, bool NewFolder);
};

// The object in force (the default one until another is set).
std::shared_ptr<TDesktopServices> DesktopServices();
// Puts Services in force; null puts the default back.
void SetDesktopServices(std::shared_ptr<TDesktopServices> Services);

} // namespace Platform
