/*
 * Shows modal dialogs for questions, files and folders and hands the user's answer back to the
 * caller. Each request goes through OnUiThread, so the caller blocks until the dialog closes. The
 * two questions share WebConfirmDlg and differ in the extra CheckedMsg; the two choosers build a
 * QFileDialog over the main window and report a cancel as an empty result.
 */
#include "WindowDesktopServices.h"

#include "MainThread.h"
#include "WebDialog.h"
#include "WebWindow.h"

#include <QFileDialog>

namespace {

template <typename TResult, typename TFn>
TResult OnUiThread(TFn Fn)
{
    if (Platform::IsMainThread())
        return Fn();
    // TResult must be default-constructible and assignable, as the lambda fills this local.
    // Capturing by reference holds because the wait keeps this frame alive until Fn has run.
    TResult result{};
    Platform::RunOnMainThreadAndWait([&] { result = Fn(); });
    return result;
}

} // namespace

int TWindowDesktopServices::ConfirmDlg(const QString &Msg, const QString &CheckText, const QString &Title)
{
    return OnUiThread<int>([&] { return WebConfirmDlg(Msg, CheckText, Title); });
}

int TWindowDesktopServices::ConfirmCheckedDlg(const QString &Msg, const QString &CheckText,
                                              const QString &CheckedMsg, const QString &Title)
{
    return OnUiThread<int>([&] { return WebConfirmDlg(Msg, CheckText, Title, CheckedMsg); });
}

QString TWindowDesktopServices::QtFilter(const QString &Filter)
{
    const QStringList parts = Filter.split(u'|');
    QStringList filters;
    // Takes description and pattern in pairs: "Songs|*.a;*.b" becomes "Songs (*.a *.b)". A last
    // part without a partner is dropped, so an empty Filter gives an empty string.
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2)
        filters << parts[i] + QStringLiteral(" (") + QString(parts[i + 1]).replace(u';', u' ') + u')';
    return filters.join(QStringLiteral(";;"));
}

QStringList TWindowDesktopServices::OpenFilesDlg(const Platform::TOpenFilesOptions &Options)
{
    return OnUiThread<QStringList>([&] {
        QFileDialog dialog(TWebWindowForm::MainWindow(), Options.Title, Options.InitialDir, QtFilter(Options.Filter));
        dialog.setFileMode(Options.MultiSelect ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
        dialog.setAcceptMode(QFileDialog::AcceptOpen);
        dialog.setDefaultSuffix(Options.DefaultExt);
        dialog.setSizeGripEnabled(true);
        if (dialog.exec() != QDialog::Accepted)
            return QStringList();
        return dialog.selectedFiles();
    });
}

QString TWindowDesktopServices::SelectDirectory(const QString &Dir, const QString &Title, bool NewFolder)
{
    return OnUiThread<QString>([&] {
        QFileDialog dialog(TWebWindowForm::MainWindow(), Title, Dir);
        dialog.setFileMode(QFileDialog::Directory);
        QFileDialog::Options options = QFileDialog::ShowDirsOnly;
        // Without the new-folder button the chooser only picks.
        if (!NewFolder)
            options |= QFileDialog::ReadOnly;
        dialog.setOptions(options);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return QString();
        return dialog.selectedFiles().first();
    });
}
