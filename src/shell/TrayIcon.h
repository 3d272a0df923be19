#pragma once
// The program's icon in the desktop's tray (the StatusNotifierItem host or
// the X tray, whichever Qt finds): its tooltip carries the total speed and
// the limit in force, its menu the four verbs show window, pause all, resume
// all and quit; a click on the icon shows the window too.
//
// The menu's actions exist whether or not the desktop has a tray, so the
// owner's wiring (and its tests) work the same everywhere; only the icon is
// missing then.
//
// Threads. Create, use and destroy on the UI thread; the handlers run there.
#include <QObject>
#include <QString>

#include <functional>

class QAction;
class QMenu;
class QSystemTrayIcon;

class TTrayIcon : public QObject
{
    Q_OBJECT

public:
    enum TVerb { tvShow, tvPauseAll, tvResumeAll, tvQuit };

    explicit TTrayIcon(QObject *Parent = nullptr);
    ~TTrayIcon() override;

    // Whether the icon is on screen (the desktop has a tray).
    bool Available() const;
    void SetToolTip(const QString &Text);
    QString ToolTip() const { return FToolTip; }
    QAction *Action(TVerb Verb) const;
    // Tests on a display without a tray: behave as if the icon were shown.
    void SetAvailableForTest(bool Value) { FAvailableForTest = Value; }

    // What each verb does; an unset one does nothing.
    std::function<void()> OnShow, OnPauseAll, OnResumeAll, OnQuit;

private:
    QMenu *FMenu = nullptr;
    QSystemTrayIcon *FIcon = nullptr;
    QAction *FActions[4] = {};
    QString FToolTip;
    bool FAvailableForTest = false;
};
